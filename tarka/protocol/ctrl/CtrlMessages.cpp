/*
 * Encodes and decodes the payloads of the control messages. Write puts header, fields and trailer;
 * Read takes the same fields in the same order, so the two must change together. Where a field has
 * a 7-bit-clean form, sevenBit selects it, learned from WriteHeader when encoding and from the
 * MsgHeader when decoding. Fields are not tested one by one: the trailer call returns 0 for a
 * malformed message, whose fields must then not be used.
 */
#include "tarka/protocol/ctrl/CtrlMessages.h"

namespace Tarka::Protocol::Ctrl
{
using Tarka::Port::MsgHeader;

uint32_t CQryVersion::Write(CBitStream& stream)
{
    // With no payload, the frame on the USB port is 16 + 2 = 18 bytes.
    WriteHeader(stream, kId);
    return WriteTrailer(stream);
}

uint32_t CQryVersion::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    return ReadTrailer(stream);
}

void CRpyVersion::SetField(unsigned index, uint32_t value)
{
    if (index >= kFieldCount)
        return;
    // Cuts the value to its wire width, so an 8-bit field given 0x1FF holds 0xFF. Width 32 is set
    // apart because shifting a 32-bit one by 32 is undefined.
    const unsigned bits = kFieldBits[index];
    m_fields[index] = bits == 32 ? value : value & ((1u << bits) - 1);
}

uint32_t CRpyVersion::Write(CBitStream& stream)
{
    bool sevenBit = false;
    WriteHeader(stream, kId, &sevenBit);
    for (unsigned k = 0; k < kFieldCount; ++k)
    {
        const uint32_t value = m_fields[k];
        switch (kFieldBits[k])
        {
        case 8:
            // A single byte has no longer clean form, so 0xFF goes out as 0x7F when sevenBit is
            // set.
            Put8(stream, sevenBit ? value & 0x7Fu : value);
            break;
        case 16:
            if (sevenBit)
                Put16Clean(stream, static_cast<uint16_t>(value));
            else
                Put16(stream, value);
            break;
        default:
            if (sevenBit)
                Put32Clean(stream, value);
            else
                Put32(stream, value);
            break;
        }
    }
    return WriteTrailer(stream);
}

uint32_t CRpyVersion::Read(CBitStream& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    for (unsigned k = 0; k < kFieldCount; ++k)
    {
        switch (kFieldBits[k])
        {
        case 8:
            m_fields[k] = Get8(stream);
            break;
        case 16:
            m_fields[k] = header.sevenBit ? Get16Clean(stream) : Get16(stream);
            break;
        default:
            m_fields[k] = header.sevenBit ? Get32Clean(stream, true) : Get32(stream);
            break;
        }
    }
    return ReadTrailer(stream);
}

uint32_t CQryProtocol::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    return WriteTrailer(stream);
}

uint32_t CQryProtocol::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    return ReadTrailer(stream);
}

void CRpyProtocol::SetSupported(uint32_t id, uint32_t version)
{
    if (id >= kProtocolCount)
        return;
    m_supported[id] = true;
    // The version travels as one byte, so 0x102 is kept as 0x02.
    m_versions[id] = version & 0xFFu;
}

void CRpyProtocol::ClearSupported(uint32_t id)
{
    if (id < kProtocolCount)
        m_supported[id] = false;
}

uint32_t CRpyProtocol::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    // The count is known after the table has been walked, so a zero byte holds its place. Ids 2
    // and 7 give five payload bytes: 2, then 2 and its version, then 7 and its version.
    const uint32_t countPosition = stream.GetPos();
    Put8(stream, 0);
    uint32_t count = 0;
    for (uint32_t id = 0; id < kProtocolCount; ++id)
    {
        if (!m_supported[id])
            continue;
        Put8(stream, id);
        Put8(stream, m_versions[id]);
        ++count;
    }
    // PokeBits does not go through Room, and after a failure countPosition may lie outside the
    // buffer.
    if (!IsMalformed())
        stream.PokeBits(countPosition, count, 8);
    return WriteTrailer(stream);
}

uint32_t CRpyProtocol::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    // Drops what SetSupported or an earlier Read left, since the loop below sets flags but clears
    // none.
    m_supported.fill(false);
    const uint32_t count = Get8(stream);
    for (uint32_t k = 0; k < count && !IsMalformed(); ++k)
    {
        // Separate statements fix the order of the two reads; as arguments of one call they could
        // run in either order.
        const uint32_t id = Get8(stream);
        const uint32_t version = Get8(stream);
        // A pair naming an id beyond the table is read and dropped.
        if (!IsMalformed() && id < kProtocolCount)
        {
            // An id named twice keeps the last version.
            m_supported[id] = true;
            m_versions[id] = version;
        }
    }
    return ReadTrailer(stream);
}

uint32_t CReqReboot::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    // Cut to seven bits whatever sevenBit says, so 0x81 goes out as 0x01.
    Put8(stream, m_imageKind & 0x7Fu);
    return WriteTrailer(stream);
}

uint32_t CReqReboot::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_imageKind = Get8(stream);
    return ReadTrailer(stream);
}

uint32_t CReqBoot::Write(CBitStream& stream)
{
    bool sevenBit = false;
    WriteHeader(stream, kId, &sevenBit);
    // The plain address takes four bytes and the clean one five, so a reader that took the other
    // form would lose its place.
    if (sevenBit)
        Put32Clean(stream, m_address);
    else
        Put32(stream, m_address);
    return WriteTrailer(stream);
}

uint32_t CReqBoot::Read(CBitStream& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    m_address = header.sevenBit ? Get32Clean(stream, true) : Get32(stream);
    return ReadTrailer(stream);
}

uint32_t CQryVersionSpec::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put8(stream, m_imageKind);
    return WriteTrailer(stream);
}

uint32_t CQryVersionSpec::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_imageKind = Get8(stream);
    return ReadTrailer(stream);
}

uint32_t CRpyVersionSpec::Write(CBitStream& stream)
{
    bool sevenBit = false;
    WriteHeader(stream, kId, &sevenBit);
    Put8(stream, m_status);
    // The payload is 1 + 2 + 2 = 5 bytes plain and 1 + 3 + 3 = 7 clean.
    if (sevenBit)
    {
        Put16Clean(stream, m_version);
        Put16Clean(stream, m_build);
    }
    else
    {
        Put16(stream, m_version);
        Put16(stream, m_build);
    }
    return WriteTrailer(stream);
}

uint32_t CRpyVersionSpec::Read(CBitStream& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    m_status = Get8(stream);
    m_version = header.sevenBit ? Get16Clean(stream) : Get16(stream);
    m_build = header.sevenBit ? Get16Clean(stream) : Get16(stream);
    return ReadTrailer(stream);
}

uint32_t CReqSetSerial::Write(CBitStream& stream)
{
    bool sevenBit = false;
    WriteHeader(stream, kId, &sevenBit);
    // Five bytes of seven bits have room for 35, enough for a full 32-bit serial.
    if (sevenBit)
        Put32Clean(stream, m_serial);
    else
        Put32(stream, m_serial);
    return WriteTrailer(stream);
}

uint32_t CReqSetSerial::Read(CBitStream& stream)
{
    MsgHeader header;
    ReadHeader(stream, kId, &header);
    m_serial = header.sevenBit ? Get32Clean(stream, true) : Get32(stream);
    return ReadTrailer(stream);
}

uint32_t CAckSetSerial::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put8(stream, m_result);
    return WriteTrailer(stream);
}

uint32_t CAckSetSerial::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    // The stream's size includes the trailer, so in an 18-byte USB frame this takes a CRC byte for
    // the result. ReadTrailer then finds one byte left where it needs two and returns 0.
    m_result = Get8(stream);
    return ReadTrailer(stream);
}
}
