/*
 * Turns a received image-transfer message into a typed call on the derived class. Dispatch passes
 * the stream and the parsed header to Decode, which checks the version, picks the message class by
 * id and lets DecodeAndHandle read it and call the matching handler. MessageName looks up the same
 * set of classes by id but needs no protocol object.
 */
#include "tarka/protocol/it/ITBase.h"

#include "tarka/protocol/it/ITMessages.h"

namespace Tarka::Protocol::IT
{
using Tarka::Port::DecodeAndHandle;

// The version given here also shapes messages: CReqMemWrite asks its owner for it to decide
// whether the length word travels.
CITBase::CITBase(Tarka::Port::CPortBase* port, uint32_t version) : CProtocolBase(port, version) {}

uint32_t CITBase::GetProtocolId() const { return kProtocolId; }

void CITBase::Dispatch(CBitStream& stream, const Tarka::Port::MsgHeader& header)
{
    // The result is dropped, so a message that Decode turns down ends here without a word to the
    // caller.
    Decode(stream, header);
}

bool CITBase::Decode(CBitStream& stream, const Tarka::Port::MsgHeader& header)
{
    // Tests the version in the received header, not the one this object was built with, so an
    // object built with version 1 still takes version 0 messages.
    if (header.version != 0 && header.version != 1)
        return false;
    // Each even id is a query or request and the next odd id its answer. Both kinds are decoded
    // here, so a derived class must implement the handlers of both directions.
    switch (header.messageId)
    {
    case CQryInfo::kId:
        return DecodeAndHandle<CQryInfo>(this, stream, &CITBase::OnQryInfo);
    case CRpyInfo::kId:
        return DecodeAndHandle<CRpyInfo>(this, stream, &CITBase::OnRpyInfo);
    case CReqXfrBegin::kId:
        return DecodeAndHandle<CReqXfrBegin>(this, stream, &CITBase::OnReqXfrBegin);
    case CAckXfrBegin::kId:
        return DecodeAndHandle<CAckXfrBegin>(this, stream, &CITBase::OnAckXfrBegin);
    case CReqXfrData::kId:
        return DecodeAndHandle<CReqXfrData>(this, stream, &CITBase::OnReqXfrData);
    case CAckXfrData::kId:
        return DecodeAndHandle<CAckXfrData>(this, stream, &CITBase::OnAckXfrData);
    case CReqXfrEnd::kId:
        return DecodeAndHandle<CReqXfrEnd>(this, stream, &CITBase::OnReqXfrEnd);
    case CAckXfrEnd::kId:
        return DecodeAndHandle<CAckXfrEnd>(this, stream, &CITBase::OnAckXfrEnd);
    case CReqErase::kId:
        return DecodeAndHandle<CReqErase>(this, stream, &CITBase::OnReqErase);
    case CAckErase::kId:
        return DecodeAndHandle<CAckErase>(this, stream, &CITBase::OnAckErase);
    case CReqReset::kId:
        return DecodeAndHandle<CReqReset>(this, stream, &CITBase::OnReqReset);
    case CAckReset::kId:
        return DecodeAndHandle<CAckReset>(this, stream, &CITBase::OnAckReset);
    case CReqChecksum::kId:
        return DecodeAndHandle<CReqChecksum>(this, stream, &CITBase::OnReqChecksum);
    case CRpyChecksum::kId:
        return DecodeAndHandle<CRpyChecksum>(this, stream, &CITBase::OnRpyChecksum);
    case CReqMemDump::kId:
        return DecodeAndHandle<CReqMemDump>(this, stream, &CITBase::OnReqMemDump);
    case CAckMemDump::kId:
        return DecodeAndHandle<CAckMemDump>(this, stream, &CITBase::OnAckMemDump);
    case CReqMemWrite::kId:
        return DecodeAndHandle<CReqMemWrite>(this, stream, &CITBase::OnReqMemWrite);
    case CAckMemWrite::kId:
        return DecodeAndHandle<CAckMemWrite>(this, stream, &CITBase::OnAckMemWrite);
    default:
        return false; // beyond the protocol's range: ignored
    }
}

// A new message class must be added to this list as well as to the switch in Decode.
const char* CITBase::MessageName(uint32_t messageId)
{
    return Tarka::Port::MessageName<
        CQryInfo, CRpyInfo, CReqXfrBegin, CAckXfrBegin, CReqXfrData, CAckXfrData, CReqXfrEnd,
        CAckXfrEnd, CReqErase, CAckErase, CReqReset, CAckReset, CReqChecksum, CRpyChecksum,
        CReqMemDump, CAckMemDump, CReqMemWrite, CAckMemWrite>(messageId);
}
}
