/*
 * Encodes and decodes the image-transfer messages. Each Write puts the header, the fields in a
 * fixed order and the trailer, and returns what the trailer step returns; the matching Read takes
 * the same steps. Nothing on the wire names a field, so a change of order or width in one must be
 * made in the other. Three choices alter a layout: the entry counts in CRpyInfo, the 7-bit form of
 * the checksum messages and the owner's version in CReqMemWrite.
 */
#include "tarka/protocol/it/ITMessages.h"

namespace Tarka::Protocol::IT
{
using Tarka::Port::MsgHeader;

namespace
{
// Conversion to unsigned is defined for negative values too: -1 becomes 0xFFFFFFFF, whose low 16
// bits are 0xFFFF.
uint32_t Bits(int32_t value) { return static_cast<uint32_t>(value); }
// Does not extend a sign from 16 bits: 0xFFFF from Get16 becomes 65535.
int32_t Signed(uint32_t value) { return static_cast<int32_t>(value); }
}

// Uses the id stored by the derived class's constructor where the other messages use their kId, so
// one body serves all five plain acknowledgements.
uint32_t CAckBase::Write(CBitStream& stream)
{
    WriteHeader(stream, m_messageId);
    Put16(stream, m_result);
    return WriteTrailer(stream);
}

uint32_t CAckBase::Read(CBitStream& stream)
{
    ReadHeader(stream, m_messageId);
    m_result = Get16(stream);
    return ReadTrailer(stream);
}

uint32_t CQryInfo::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    return WriteTrailer(stream);
}

uint32_t CQryInfo::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    return ReadTrailer(stream);
}

uint32_t CRpyInfo::GetEntryCount(uint32_t list) const
{
    // GetCount already gives 0 for a list outside the table. A count of 16 is returned as 16, a
    // count of 17 as 0.
    const uint32_t count = GetCount(list);
    return count <= kMaxEntries ? count : 0;
}

CRpyInfo::Entry CRpyInfo::GetEntry(uint32_t list, uint32_t index) const
{
    // Checks the table's bounds, not the list's count: index 5 of a list with count 2 returns
    // whatever is stored there. Loop up to GetEntryCount to see only announced entries.
    if (list >= kListCount || index >= kMaxEntries)
        return {};
    return m_lists[list].entries[index];
}

void CRpyInfo::SetCount(uint32_t list, uint32_t count)
{
    // Keeps the 16 bits that fit the wire field, so the stored count and the sent one agree:
    // 0x10002 is stored as 2.
    if (list < kListCount)
        m_lists[list].count = count & 0xFFFFu;
}

void CRpyInfo::SetEntry(uint32_t list, uint32_t index, const Entry& entry)
{
    // Leaves the count alone; an entry travels only if SetCount covers its index.
    if (list < kListCount && index < kMaxEntries)
        m_lists[list].entries[index] = entry;
}

uint32_t CRpyInfo::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    // All three lists go out, empty ones as a bare zero count, because the reader finds a list
    // only by its position.
    for (const List& list : m_lists)
    {
        Put16(stream, list.count);
        // A count above 16 goes out without entries, as the decoder expects it.
        const uint32_t entries = list.count <= kMaxEntries ? list.count : 0;
        for (uint32_t k = 0; k < entries; ++k)
        {
            Put32(stream, list.entries[k].address);
            Put32(stream, list.entries[k].second);
            Put32(stream, list.entries[k].blockSize);
        }
    }
    return WriteTrailer(stream);
}

uint32_t CRpyInfo::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    for (List& list : m_lists)
    {
        list.count = Get16(stream);
        if (list.count > kMaxEntries)
            continue; // no entries; the next list starts right here
        // A failed read ends the loop early, but the count stays as announced. Entries past the
        // last one read keep their earlier contents, which are zeros in a new message.
        for (uint32_t k = 0; k < list.count && !IsMalformed(); ++k)
        {
            list.entries[k].address = Get32(stream);
            list.entries[k].second = Get32(stream);
            list.entries[k].blockSize = Get32(stream);
        }
    }
    return ReadTrailer(stream);
}

uint32_t CReqXfrBegin::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    // The target is a 32-bit int in memory but has 16 bits here, so values from 0 to 0xFFFF come
    // back unchanged from Read.
    Put16(stream, Bits(m_target));
    Put16(stream, m_selector);
    Put32(stream, m_address);
    Put32(stream, m_length);
    return WriteTrailer(stream);
}

uint32_t CReqXfrBegin::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_target = Get16(stream);
    m_selector = Get16(stream);
    m_address = Get32(stream);
    m_length = Get32(stream);
    return ReadTrailer(stream);
}

uint32_t CReqXfrData::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    // The count goes ahead of the bytes because the run has no end mark.
    Put32(stream, m_count);
    PutRun(stream, m_data, m_count);
    return WriteTrailer(stream);
}

uint32_t CReqXfrData::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    // Must be read before GetRun, which needs it to know how many bytes belong to the run.
    m_count = Get32(stream);
    m_data = GetRun(stream, m_count);
    return ReadTrailer(stream);
}

uint32_t CReqXfrEnd::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put16(stream, m_checksum);
    return WriteTrailer(stream);
}

uint32_t CReqXfrEnd::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_checksum = Get16(stream);
    return ReadTrailer(stream);
}

// Begins with target and selector like CReqXfrBegin, then has one block word in place of address
// and length.
uint32_t CReqErase::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put16(stream, Bits(m_target));
    Put16(stream, m_selector);
    Put32(stream, m_block);
    return WriteTrailer(stream);
}

uint32_t CReqErase::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_target = Get16(stream);
    m_selector = Get16(stream);
    m_block = Get32(stream);
    return ReadTrailer(stream);
}

uint32_t CReqReset::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    return WriteTrailer(stream);
}

uint32_t CReqReset::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    return ReadTrailer(stream);
}

uint32_t CReqChecksum::Write(CBitStream& stream)
{
    bool sevenBit = false;
    // WriteHeader sets the flag when the message goes out in 7-bit form; the two words below must
    // then use the matching form, since the reader chooses by its header's flag.
    WriteHeader(stream, kId, &sevenBit);
    Put8(stream, Bits(m_target));
    // The step through uint16_t stops sign extension: a selector of -1 becomes 0xFFFF, not
    // 0xFFFFFFFF, before Put8 takes it.
    Put8(stream, static_cast<uint32_t>(static_cast<uint16_t>(m_selector)));
    if (sevenBit)
    {
        Put32Clean(stream, m_address);
        Put32Clean(stream, m_length);
    }
    else
    {
        Put32(stream, m_address);
        Put32(stream, m_length);
    }
    return WriteTrailer(stream);
}

uint32_t CReqChecksum::Read(CBitStream& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    m_target = Get8(stream);
    m_selector = Get8(stream);
    // The form follows the received header, not a local setting, so this side decodes whichever
    // form the sender chose.
    m_address = header.sevenBit ? Get32Clean(stream, false) : Get32(stream);
    m_length = header.sevenBit ? Get32Clean(stream, false) : Get32(stream);
    return ReadTrailer(stream);
}

uint32_t CRpyChecksum::Write(CBitStream& stream)
{
    bool sevenBit = false;
    WriteHeader(stream, kId, &sevenBit);
    // The result has one byte here, where the other acknowledgements use 16 bits.
    Put8(stream, Bits(m_result));
    if (sevenBit)
        Put32Clean(stream, m_checksum);
    else
        Put32(stream, m_checksum);
    return WriteTrailer(stream);
}

uint32_t CRpyChecksum::Read(CBitStream& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    m_result = Get8(stream);
    m_checksum = header.sevenBit ? Get32Clean(stream, false) : Get32(stream);
    return ReadTrailer(stream);
}

uint32_t CReqMemDump::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put16(stream, Bits(m_target));
    Put16(stream, m_selector);
    Put32(stream, m_address);
    Put32(stream, m_length);
    return WriteTrailer(stream);
}

uint32_t CReqMemDump::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_target = Get16(stream);
    m_selector = Get16(stream);
    m_address = Get32(stream);
    m_length = Get32(stream);
    return ReadTrailer(stream);
}

uint32_t CAckMemDump::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put16(stream, Bits(m_result));
    Put32(stream, m_count);
    PutRun(stream, m_data, m_count);
    return WriteTrailer(stream);
}

uint32_t CAckMemDump::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_result = Get16(stream);
    // The count field is present whatever the result says, so a refusal is decoded by the same
    // steps as a success.
    m_count = Get32(stream);
    m_data = GetRun(stream, m_count);
    return ReadTrailer(stream);
}

// Without an owner the answer is false, which gives the version 0 layout. Write and Read both ask
// here, so one object encodes and decodes the same layout.
bool CReqMemWrite::HasLength() const { return GetOwner() && GetOwner()->GetVersion() >= 1; }

uint32_t CReqMemWrite::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put16(stream, Bits(m_target));
    Put16(stream, m_selector);
    Put32(stream, m_address);
    // The optional word sits between address and count. A reader that wrongly expected it would
    // take the count for the length and the first data bytes for the count.
    if (HasLength())
        Put32(stream, m_length);
    Put32(stream, m_count);
    PutRun(stream, m_data, m_count);
    return WriteTrailer(stream);
}

uint32_t CReqMemWrite::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_target = Get16(stream);
    m_selector = Get16(stream);
    m_address = Get32(stream);
    // Set to 0 when the word does not travel, so a message object used twice does not keep the
    // length of the earlier one.
    m_length = HasLength() ? Get32(stream) : 0;
    m_count = Get32(stream);
    m_data = GetRun(stream, m_count);
    return ReadTrailer(stream);
}

uint32_t CAckMemWrite::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put16(stream, Bits(m_result));
    // This extra word is why the message has its own codec and does not derive from CAckBase.
    Put32(stream, m_length);
    return WriteTrailer(stream);
}

uint32_t CAckMemWrite::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_result = Signed(Get16(stream));
    m_length = Get32(stream);
    return ReadTrailer(stream);
}
}
