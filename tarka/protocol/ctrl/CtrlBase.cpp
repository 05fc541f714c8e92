/*
 * Turns a control frame into a handler call. Dispatch passes it to Decode, which checks the
 * version and picks the message class by id; DecodeAndHandle then reads the message on the stack
 * and calls the handler if the read succeeded. The message is gone once the handler returns, so a
 * handler must copy what it wants to keep.
 */
#include "tarka/protocol/ctrl/CtrlBase.h"

#include "tarka/protocol/ctrl/CtrlMessages.h"

namespace Tarka::Protocol::Ctrl
{
using Tarka::Port::DecodeAndHandle;

CCtrlBase::CCtrlBase(Tarka::Port::CPortBase* port) : CProtocolBase(port, kVersion) {}

uint32_t CCtrlBase::GetProtocolId() const { return kProtocolId; }

void CCtrlBase::Dispatch(CBitStream& stream, const Tarka::Port::MsgHeader& header)
{
    // The result is dropped: an unknown id or a malformed message is ignored without a report.
    Decode(stream, header);
}

bool CCtrlBase::Decode(CBitStream& stream, const Tarka::Port::MsgHeader& header)
{
    if (header.version != kVersion)
        return false;
    // A message class needs its case here and its entry in MessageName; without the case its
    // frames are dropped.
    switch (header.messageId)
    {
    case CQryVersion::kId:
        return DecodeAndHandle<CQryVersion>(this, stream, &CCtrlBase::OnQryVersion);
    case CRpyVersion::kId:
        return DecodeAndHandle<CRpyVersion>(this, stream, &CCtrlBase::OnRpyVersion);
    case CQryProtocol::kId:
        return DecodeAndHandle<CQryProtocol>(this, stream, &CCtrlBase::OnQryProtocol);
    case CRpyProtocol::kId:
        return DecodeAndHandle<CRpyProtocol>(this, stream, &CCtrlBase::OnRpyProtocol);
    case CReqReboot::kId:
        return DecodeAndHandle<CReqReboot>(this, stream, &CCtrlBase::OnReqReboot);
    case CReqBoot::kId:
        return DecodeAndHandle<CReqBoot>(this, stream, &CCtrlBase::OnReqBoot);
    case CQryVersionSpec::kId:
        return DecodeAndHandle<CQryVersionSpec>(this, stream, &CCtrlBase::OnQryVersionSpec);
    case CRpyVersionSpec::kId:
        return DecodeAndHandle<CRpyVersionSpec>(this, stream, &CCtrlBase::OnRpyVersionSpec);
    case CReqSetSerial::kId:
        return DecodeAndHandle<CReqSetSerial>(this, stream, &CCtrlBase::OnReqSetSerial);
    case CAckSetSerial::kId:
        return DecodeAndHandle<CAckSetSerial>(this, stream, &CCtrlBase::OnAckSetSerial);
    default:
        return false; // beyond the protocol's range: ignored
    }
}

const char* CCtrlBase::MessageName(uint32_t messageId)
{
    return Tarka::Port::MessageName<
        CQryVersion, CRpyVersion, CQryProtocol, CRpyProtocol, CReqReboot, CReqBoot,
        CQryVersionSpec, CRpyVersionSpec, CReqSetSerial, CAckSetSerial>(messageId);
}
}
