// The image-transfer protocol as the update loader answers it.
#include "instrument/CoreSides.h"

#include "tarka/port/Checksum.h"

#include <algorithm>

namespace Instrument
{
void CInstrumentCore::CITSide::Dispatch(CBitStream& stream, const MsgHeader& header)
{
    m_core.BeginMessage(header, IT::CITBase::MessageName(header.messageId));
    // Version 0 is taken as well as version 1. A higher one stays in the record without a reply.
    if (header.version > 1)
        return;
    if (!Decode(stream, header))
        RefuseMalformed(header.messageId);
}

void CInstrumentCore::CITSide::OnQryInfo(const IT::CQryInfo&)
{
    if (!m_core.Enter({}, false))
        return;
    const Settings& s = m_core.m_settings;
    IT::CRpyInfo reply(this);
    // Each list gets a count of 0 first, so a loader whose settings hide the region still answers,
    // with empty lists.
    for (uint32_t list = 0; list < IT::CRpyInfo::kListCount; ++list)
        reply.SetCount(list, 0);
    if (s.reportsRegion)
    {
        // A third word of 0 only withholds the block size from the host. Erase goes on working
        // with the real one, which the constructor keeps at 1 or more.
        reply.SetCount(0, 1);
        // The second word is the region's size in bytes.
        reply.SetEntry(0, 0, {s.regionAddress, s.RegionSize(),
                              s.reportsBlockSize ? s.eraseBlockSize : 0});
    }
    m_core.Answer(*this, reply, 0);
}

// The rule goes in as a lambda, not as a finished result, which leaves the call to Acknowledge,
// where a scenario refusal comes first. The same holds for the transfer handlers below.
void CInstrumentCore::CITSide::OnReqErase(const IT::CReqErase& message)
{
    m_core.Acknowledge<IT::CAckErase>(
        *this, {Word(message.GetTarget()), message.GetSelector(), message.GetBlock()},
        [&] { return m_core.Erase(message.GetTarget(), message.GetSelector(), message.GetBlock()); });
}

void CInstrumentCore::CITSide::OnReqXfrBegin(const IT::CReqXfrBegin& message)
{
    m_core.Acknowledge<IT::CAckXfrBegin>(
        *this, {Word(message.GetTarget()), message.GetSelector(), message.GetAddress(), message.GetLength()},
        [&] {
            return m_core.BeginTransfer(message.GetTarget(), message.GetSelector(),
                                        message.GetAddress(), message.GetLength());
        });
}

void CInstrumentCore::CITSide::OnReqXfrData(const IT::CReqXfrData& message)
{
    // The record gets the count and a sum of this block alone, started from 0, in place of the
    // data itself. It is not the running sum of the transfer, which TakeData carries from block to
    // block.
    const uint16_t sum = Tarka::Port::Sum16(message.GetData(), message.GetCount(), 0);
    m_core.Acknowledge<IT::CAckXfrData>(*this, {message.GetCount(), sum}, [&] {
        return m_core.TakeData(message.GetData(), message.GetCount());
    });
}

void CInstrumentCore::CITSide::OnReqXfrEnd(const IT::CReqXfrEnd& message)
{
    // EndTransfer also tries the install before it returns. A result of 0 therefore says that the
    // data arrived whole, not that its OS image was accepted; that outcome is in the install
    // record and the status packet.
    m_core.Acknowledge<IT::CAckXfrEnd>(*this, {message.GetChecksum()},
                                       [&] { return m_core.EndTransfer(message.GetChecksum()); });
}

void CInstrumentCore::CITSide::OnReqReset(const IT::CReqReset&)
{
    // The rule touches no state: without a scenario refusal a reset is answered with kUnsupported,
    // and the instrument keeps running as it was.
    m_core.Acknowledge<IT::CAckReset>(*this, {}, [] { return uint32_t{kUnsupported}; });
}

void CInstrumentCore::CITSide::OnReqChecksum(const IT::CReqChecksum& message)
{
    // This message is answered by a reply rather than an acknowledgement, but that reply has a
    // result field, so a scenario refusal can go out in it and the last argument is true.
    if (!m_core.Enter({Word(message.GetTarget()), Word(message.GetSelector()), message.GetAddress(),
                       message.GetLength()},
                      true))
        return;
    IT::CRpyChecksum reply(this);
    // No sum is worked out over the flash; the reply carries only a refusal.
    const uint32_t result = m_core.ScenarioRefusal().value_or(kUnsupported);
    reply.SetResult(static_cast<int32_t>(result));
    m_core.Answer(*this, reply, result);
}

void CInstrumentCore::CITSide::OnReqMemDump(const IT::CReqMemDump& message)
{
    if (!m_core.Enter({Word(message.GetTarget()), message.GetSelector(), message.GetAddress(),
                       message.GetLength()},
                      true))
        return;
    IT::CAckMemDump reply(this);
    // Nothing is read from the flash, so the reply has a result and no data is set in it.
    const uint32_t result = m_core.ScenarioRefusal().value_or(kUnsupported);
    reply.SetResult(static_cast<int32_t>(result));
    m_core.Answer(*this, reply, result);
}

void CInstrumentCore::CITSide::OnReqMemWrite(const IT::CReqMemWrite& message)
{
    if (!m_core.Enter({Word(message.GetTarget()), message.GetSelector(), message.GetAddress(),
                       message.GetLength(), message.GetCount()},
                      true))
        return;
    IT::CAckMemWrite reply(this);
    // Nothing is written either: the flash, the erased marks and an open transfer stay as they
    // were.
    const uint32_t result = m_core.ScenarioRefusal().value_or(kUnsupported);
    reply.SetResult(static_cast<int32_t>(result));
    m_core.Answer(*this, reply, result);
}

// The id alone picks the acknowledgement. The request has reached no handler, so none of the
// loader's rules has run and there is nothing to undo.
void CInstrumentCore::CITSide::RefuseMalformed(uint32_t messageId)
{
    switch (messageId)
    {
    case IT::CReqXfrBegin::kId: m_core.AnswerMalformed<IT::CAckXfrBegin>(*this); break;
    case IT::CReqXfrData::kId: m_core.AnswerMalformed<IT::CAckXfrData>(*this); break;
    case IT::CReqXfrEnd::kId: m_core.AnswerMalformed<IT::CAckXfrEnd>(*this); break;
    case IT::CReqErase::kId: m_core.AnswerMalformed<IT::CAckErase>(*this); break;
    case IT::CReqReset::kId: m_core.AnswerMalformed<IT::CAckReset>(*this); break;
    default: break; // no acknowledgement to refuse in: ignored
    }
}
}
