#include "tarka/protocol/it/ITBase.h"

#include "tarka/protocol/it/ITMessages.h"

namespace Tarka::Protocol::IT
{
using Tarka::Port::DecodeAndHandle;

CITBase::CITBase(Tarka::Port::CPortBase* port, uint32_t version) : CProtocolBase(port, version) {}

uint32_t CITBase::GetProtocolId() const { return kProtocolId; }

void CITBase::Dispatch(CBitStream& stream, const Tarka::Port::MsgHeader& header)
{
    if (header.version != 0 && header.version != 1)
        return;
    switch (header.messageId)
    {
    case CQryInfo::kId:
        DecodeAndHandle<CQryInfo>(this, stream, &CITBase::OnQryInfo);
        break;
    case CRpyInfo::kId:
        DecodeAndHandle<CRpyInfo>(this, stream, &CITBase::OnRpyInfo);
        break;
    case CReqXfrBegin::kId:
        DecodeAndHandle<CReqXfrBegin>(this, stream, &CITBase::OnReqXfrBegin);
        break;
    case CAckXfrBegin::kId:
        DecodeAndHandle<CAckXfrBegin>(this, stream, &CITBase::OnAckXfrBegin);
        break;
    case CReqXfrData::kId:
        DecodeAndHandle<CReqXfrData>(this, stream, &CITBase::OnReqXfrData);
        break;
    case CAckXfrData::kId:
        DecodeAndHandle<CAckXfrData>(this, stream, &CITBase::OnAckXfrData);
        break;
    case CReqXfrEnd::kId:
        DecodeAndHandle<CReqXfrEnd>(this, stream, &CITBase::OnReqXfrEnd);
        break;
    case CAckXfrEnd::kId:
        DecodeAndHandle<CAckXfrEnd>(this, stream, &CITBase::OnAckXfrEnd);
        break;
    case CReqErase::kId:
        DecodeAndHandle<CReqErase>(this, stream, &CITBase::OnReqErase);
        break;
    case CAckErase::kId:
        DecodeAndHandle<CAckErase>(this, stream, &CITBase::OnAckErase);
        break;
    case CReqReset::kId:
        DecodeAndHandle<CReqReset>(this, stream, &CITBase::OnReqReset);
        break;
    case CAckReset::kId:
        DecodeAndHandle<CAckReset>(this, stream, &CITBase::OnAckReset);
        break;
    case CReqChecksum::kId:
        DecodeAndHandle<CReqChecksum>(this, stream, &CITBase::OnReqChecksum);
        break;
    case CRpyChecksum::kId:
        DecodeAndHandle<CRpyChecksum>(this, stream, &CITBase::OnRpyChecksum);
        break;
    case CReqMemDump::kId:
        DecodeAndHandle<CReqMemDump>(this, stream, &CITBase::OnReqMemDump);
        break;
    case CAckMemDump::kId:
        DecodeAndHandle<CAckMemDump>(this, stream, &CITBase::OnAckMemDump);
        break;
    case CReqMemWrite::kId:
        DecodeAndHandle<CReqMemWrite>(this, stream, &CITBase::OnReqMemWrite);
        break;
    case CAckMemWrite::kId:
        DecodeAndHandle<CAckMemWrite>(this, stream, &CITBase::OnAckMemWrite);
        break;
    default:
        break; // beyond the protocol's range: ignored
    }
}
}
