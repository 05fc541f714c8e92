#include "tarka/protocol/ctrl/CtrlBase.h"

#include "tarka/protocol/ctrl/CtrlMessages.h"

namespace Tarka::Protocol::Ctrl
{
using Tarka::Port::DecodeAndHandle;

CCtrlBase::CCtrlBase(Tarka::Port::CPortBase* port) : CProtocolBase(port, kVersion) {}

uint32_t CCtrlBase::GetProtocolId() const { return kProtocolId; }

void CCtrlBase::Dispatch(CBitStream& stream, const Tarka::Port::MsgHeader& header)
{
    if (header.version != kVersion)
        return;
    switch (header.messageId)
    {
    case CQryVersion::kId:
        DecodeAndHandle<CQryVersion>(this, stream, &CCtrlBase::OnQryVersion);
        break;
    case CRpyVersion::kId:
        DecodeAndHandle<CRpyVersion>(this, stream, &CCtrlBase::OnRpyVersion);
        break;
    case CQryProtocol::kId:
        DecodeAndHandle<CQryProtocol>(this, stream, &CCtrlBase::OnQryProtocol);
        break;
    case CRpyProtocol::kId:
        DecodeAndHandle<CRpyProtocol>(this, stream, &CCtrlBase::OnRpyProtocol);
        break;
    case CReqReboot::kId:
        DecodeAndHandle<CReqReboot>(this, stream, &CCtrlBase::OnReqReboot);
        break;
    case CReqBoot::kId:
        DecodeAndHandle<CReqBoot>(this, stream, &CCtrlBase::OnReqBoot);
        break;
    case CQryVersionSpec::kId:
        DecodeAndHandle<CQryVersionSpec>(this, stream, &CCtrlBase::OnQryVersionSpec);
        break;
    case CRpyVersionSpec::kId:
        DecodeAndHandle<CRpyVersionSpec>(this, stream, &CCtrlBase::OnRpyVersionSpec);
        break;
    case CReqSetSerial::kId:
        DecodeAndHandle<CReqSetSerial>(this, stream, &CCtrlBase::OnReqSetSerial);
        break;
    case CAckSetSerial::kId:
        DecodeAndHandle<CAckSetSerial>(this, stream, &CCtrlBase::OnAckSetSerial);
        break;
    default:
        break; // beyond the protocol's range: ignored
    }
}
}
