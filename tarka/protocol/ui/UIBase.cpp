#include "tarka/protocol/ui/UIBase.h"

#include "tarka/protocol/ui/UIMessages.h"

namespace Tarka::Protocol::UI
{
using Tarka::Port::DecodeAndHandle;

CUIBase::CUIBase(Tarka::Port::CPortBase* port) : CProtocolBase(port, kVersion) {}

uint32_t CUIBase::GetProtocolId() const { return kProtocolId; }

void CUIBase::Dispatch(CBitStream& stream, const Tarka::Port::MsgHeader& header)
{
    if (header.version != kVersion)
        return;
    switch (header.messageId)
    {
    case CReqBegin::kId:
        DecodeAndHandle<CReqBegin>(this, stream, &CUIBase::OnReqBegin);
        break;
    case CAckBegin::kId:
        DecodeAndHandle<CAckBegin>(this, stream, &CUIBase::OnAckBegin);
        break;
    case CReqEnd::kId:
        DecodeAndHandle<CReqEnd>(this, stream, &CUIBase::OnReqEnd);
        break;
    case CAckEnd::kId:
        DecodeAndHandle<CAckEnd>(this, stream, &CUIBase::OnAckEnd);
        break;
    case CQryInfo::kId:
        DecodeAndHandle<CQryInfo>(this, stream, &CUIBase::OnQryInfo);
        break;
    case CRpyInfo::kId:
        DecodeAndHandle<CRpyInfo>(this, stream, &CUIBase::OnRpyInfo);
        break;
    case CReqText::kId:
        DecodeAndHandle<CReqText>(this, stream, &CUIBase::OnReqText);
        break;
    case CReqProgress::kId:
        DecodeAndHandle<CReqProgress>(this, stream, &CUIBase::OnReqProgress);
        break;
    default:
        break; // beyond the protocol's range: ignored
    }
}
}
