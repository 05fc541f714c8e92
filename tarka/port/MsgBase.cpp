/*
 * Gives the message classes their framing and bounded field access. The Put and Get helpers ask
 * Room before moving data, and the first field that does not fit sets m_malformed, after which
 * later fields are skipped. WriteHeader and ReadHeader clear that flag, so they must run before
 * the fields. WriteTrailer and ReadTrailer turn it into a result of 0, which lets a message run
 * through its fields without testing them one by one.
 */
#include "tarka/port/MsgBase.h"

#include "tarka/port/PortBase.h"

#include <algorithm>
#include <cstring>

namespace Tarka::Port
{
namespace
{
CPortBase* PortOf(const CProtocolBase* owner) { return owner ? owner->GetPort() : nullptr; }
}

bool CMsgBase::Room(const CBitStream& stream, uint64_t bits)
{
    // A failure sticks even if a later, smaller field would fit; that field would otherwise land
    // at the wrong offset.
    if (m_malformed)
        return false;
    if (!stream.Fits(bits))
        m_malformed = true;
    return !m_malformed;
}

void CMsgBase::WriteHeader(CBitStream& stream, uint32_t messageId, bool* sevenBit)
{
    m_malformed = false;
    if (sevenBit)
        *sevenBit = false;
    const CPortBase* port = PortOf(m_owner);
    // The port writes the header without going through Room, so its space is checked here, against
    // the whole buffer because the USB port places the header from the start whatever the cursor
    // was.
    if (!port || stream.GetSize() < uint64_t{8} * port->GetHeaderSize())
    {
        m_malformed = true;
        return;
    }
    m_owner->WriteHeader(stream, messageId, sevenBit);
}

uint32_t CMsgBase::WriteTrailer(CBitStream& stream)
{
    const CPortBase* port = PortOf(m_owner);
    if (!port || !Room(stream, uint64_t{8} * port->GetTrailerSize()))
    {
        // Nothing of a torn frame may go out: Send refuses an empty stream.
        m_malformed = true;
        stream.SetPos(0);
        return 0;
    }
    m_owner->WriteTrailer(stream);
    return stream.GetPos() / 8;
}

void CMsgBase::ReadHeader(CBitStream& stream, uint32_t messageId, MsgHeader* header)
{
    m_malformed = false;
    if (header && m_owner)
        m_owner->ReadHeader(stream, messageId, header);
}

uint32_t CMsgBase::ReadTrailer(CBitStream& stream)
{
    const CPortBase* port = PortOf(m_owner);
    if (!port || !Room(stream, uint64_t{8} * port->GetTrailerSize()))
    {
        m_malformed = true;
        return 0;
    }
    // The trailer's value is dropped, as the USB port compares the CRC before dispatching; the
    // call is needed to move the cursor past it.
    m_owner->ReadTrailer(stream);
    // A one-byte payload on the USB port ends at byte 16 + 1 + 2 = 19, so a strict owner refuses
    // it in a 20-byte frame.
    if (m_owner->IsStrictDecode() && stream.GetPos() != stream.GetSize())
    {
        m_malformed = true;
        return 0;
    }
    return stream.GetPos() / 8;
}

void CMsgBase::WriteString(CBitStream& stream, std::string_view text)
{
    const auto length = static_cast<uint32_t>(std::min<size_t>(text.size(), kMaxStringLength));
    Put32(stream, length);
    PutRun(stream, reinterpret_cast<const uint8_t*>(text.data()), length);
}

void CMsgBase::ReadString(CBitStream& stream, char* buffer, uint32_t capacity)
{
    const uint32_t length = Get32(stream);
    const uint8_t* bytes = GetRun(stream, length);
    if (capacity == 0)
        return;
    // Length 33 with capacity 16 keeps 15 bytes and puts the zero at index 15; a run that is not
    // there gives an empty text.
    const uint32_t kept = bytes ? std::min(length, capacity - 1) : 0;
    if (kept > 0)
        std::memcpy(buffer, bytes, kept);
    buffer[kept] = '\0';
}

void CMsgBase::Put8(CBitStream& stream, uint32_t value)
{
    if (Room(stream, 8))
        stream.Write8(value);
}

void CMsgBase::Put16(CBitStream& stream, uint32_t value)
{
    if (Room(stream, 16))
        stream.Write16(value);
}

void CMsgBase::Put32(CBitStream& stream, uint32_t value)
{
    if (Room(stream, 32))
        stream.Write32(value);
}

void CMsgBase::Put16Clean(CBitStream& stream, uint16_t value)
{
    if (Room(stream, 24))
        stream.Write16Clean(value);
}

void CMsgBase::Put32Clean(CBitStream& stream, uint32_t value)
{
    // Seven bits per byte need five bytes for 32 bits, and three for 16 above.
    if (Room(stream, 40))
        stream.Write32Clean(value);
}

void CMsgBase::PutRun(CBitStream& stream, const uint8_t* data, uint32_t count)
{
    if (count == 0 || !Room(stream, uint64_t{8} * count))
        return;
    const uint32_t position = stream.GetPos();
    if (position % 8 == 0)
    {
        std::memcpy(stream.GetData() + position / 8, data, count);
        stream.SetPos(position + 8 * count);
        return;
    }
    for (uint32_t k = 0; k < count; ++k)
        stream.Write8(data[k]);
}

uint8_t CMsgBase::Get8(CBitStream& stream) { return Room(stream, 8) ? stream.Read8() : 0; }

uint16_t CMsgBase::Get16(CBitStream& stream) { return Room(stream, 16) ? stream.Read16() : 0; }

uint32_t CMsgBase::Get32(CBitStream& stream) { return Room(stream, 32) ? stream.Read32() : 0; }

uint16_t CMsgBase::Get16Clean(CBitStream& stream)
{
    return Room(stream, 24) ? stream.Read16Clean() : 0;
}

uint32_t CMsgBase::Get32Clean(CBitStream& stream, bool maskBytes)
{
    return Room(stream, 40) ? stream.Read32Clean(maskBytes) : 0;
}

const uint8_t* CMsgBase::GetRun(CBitStream& stream, uint32_t count)
{
    const uint32_t position = stream.GetPos();
    // Every run of this system starts on a byte boundary; one that does not cannot be
    // handed out as a pointer.
    if (position % 8 != 0)
        m_malformed = true;
    // The count may come from the frame, so the product is 64-bit: 0x20000000 bytes would wrap to
    // 0 bits in 32 and pass.
    if (!Room(stream, uint64_t{8} * count))
        return nullptr;
    stream.SetPos(position + 8 * count);
    return stream.GetData() + position / 8;
}
}
