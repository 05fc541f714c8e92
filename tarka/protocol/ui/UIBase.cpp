/*
 * Routes an incoming user-interface message to the handler for its class. Dispatch passes the
 * stream and header to Decode, which checks the version, picks the message class by id and gives
 * DecodeAndHandle the matching handler, which a derived class implements.
 */
#include "tarka/protocol/ui/UIBase.h"

#include "tarka/protocol/ui/UIMessages.h"

namespace Tarka::Protocol::UI
{
using Tarka::Port::DecodeAndHandle;

CUIBase::CUIBase(Tarka::Port::CPortBase* port) : CProtocolBase(port, kVersion) {}

uint32_t CUIBase::GetProtocolId() const { return kProtocolId; }

void CUIBase::Dispatch(CBitStream& stream, const Tarka::Port::MsgHeader& header)
{
    // The result is dropped, so the caller of Dispatch cannot tell a refused message from a
    // handled one.
    Decode(stream, header);
}

bool CUIBase::Decode(CBitStream& stream, const Tarka::Port::MsgHeader& header)
{
    // Checked before the id: a header with version 2 is refused without the stream being read.
    if (header.version != kVersion)
        return false;
    switch (header.messageId)
    {
    case CReqBegin::kId:
        return DecodeAndHandle<CReqBegin>(this, stream, &CUIBase::OnReqBegin);
    case CAckBegin::kId:
        return DecodeAndHandle<CAckBegin>(this, stream, &CUIBase::OnAckBegin);
    case CReqEnd::kId:
        return DecodeAndHandle<CReqEnd>(this, stream, &CUIBase::OnReqEnd);
    case CAckEnd::kId:
        return DecodeAndHandle<CAckEnd>(this, stream, &CUIBase::OnAckEnd);
    case CQryInfo::kId:
        return DecodeAndHandle<CQryInfo>(this, stream, &CUIBase::OnQryInfo);
    case CRpyInfo::kId:
        return DecodeAndHandle<CRpyInfo>(this, stream, &CUIBase::OnRpyInfo);
    case CReqText::kId:
        return DecodeAndHandle<CReqText>(this, stream, &CUIBase::OnReqText);
    case CReqProgress::kId:
        return DecodeAndHandle<CReqProgress>(this, stream, &CUIBase::OnReqProgress);
    default:
        return false; // beyond the protocol's range: ignored
    }
}

const char* CUIBase::MessageName(uint32_t messageId)
{
    // A message added to the switch in Decode needs its class in this list too.
    return Tarka::Port::MessageName<
        CReqBegin, CAckBegin, CReqEnd, CAckEnd, CQryInfo, CRpyInfo, CReqText, CReqProgress>(messageId);
}
}
