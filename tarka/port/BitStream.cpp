/*
 * Reads and writes bit fields in a byte buffer, most significant bit first. ReadBits and WriteBits
 * work at the shared cursor m_position and advance it; the byte, word and Clean calls are built on
 * them, so reads must follow the order of the writes. PeekBits and PokeBits take a position of
 * their own and leave the cursor alone.
 */
#include "tarka/port/BitStream.h"

namespace Tarka::Port
{
namespace
{
// Indexed by a bit count from 0 to 8: that many low bits set here, high bits in kHighMask.
constexpr uint8_t kLowMask[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
constexpr uint8_t kHighMask[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

constexpr uint8_t Byte(uint32_t v) { return static_cast<uint8_t>(v & 0xFFu); }
}

// Keeps the pointer, not a copy, so the buffer must outlive its use here.
CBitStream& CBitStream::Init(uint8_t* data, uint32_t sizeBits)
{
    m_position = 0;
    m_data = data;
    m_size = sizeBits;
    return *this;
}

// Returns the old position so that a caller can jump elsewhere and come back.
uint32_t CBitStream::SetPos(uint32_t position)
{
    const uint32_t old = m_position;
    m_position = position;
    return old;
}

// n is at most 8. d counts the bits that spill into the next byte: offset 6 with n 5 gives d = 3,
// two bits from the first byte and three from the second. With d at or below 0 the next byte is
// not read, so a field may end on the buffer's last byte.
uint8_t CBitStream::BitsAt(uint32_t position, unsigned n) const
{
    if (n == 0)
        return 0;
    const uint32_t i = position / 8;
    const int o = static_cast<int>(position % 8);
    const int d = o + static_cast<int>(n) - 8;
    const unsigned first = m_data[i];
    if (d <= 0)
        return Byte((first >> -d) & kLowMask[n]);
    const unsigned second = m_data[i + 1];
    return Byte(((first << d) | (second >> (8 - d))) & kLowMask[n]);
}

uint8_t CBitStream::ReadBits(unsigned n)
{
    const uint8_t value = BitsAt(m_position, n);
    m_position += n;
    return value;
}

uint32_t CBitStream::PeekBits(uint32_t position, unsigned n) const
{
    uint32_t acc = 0;
    while (n > 8)
    {
        acc = (acc << 8) | BitsAt(position, 8);
        position += 8;
        n -= 8;
    }
    if (n == 0)
        return acc;
    return (acc << n) | BitsAt(position, n);
}

uint8_t CBitStream::Read8() { return ReadBits(8); }

uint16_t CBitStream::Read16()
{
    // Read in its own statement because the operands of | have no fixed order of evaluation.
    const uint32_t high = Read8();
    return static_cast<uint16_t>((high << 8) | Read8());
}

uint32_t CBitStream::Read32()
{
    uint32_t value = 0;
    for (int k = 0; k < 4; ++k)
        value = (value << 8) | Read8();
    return value;
}

// Meant for appending, n at most 8. The value must fit in n bits, or its higher bits can reach
// fields already written. Bits after the field in its last byte become zero, and the spilling
// branch relies on that when it ORs into the current byte.
void CBitStream::WriteBits(uint32_t value, unsigned n)
{
    const uint32_t i = m_position / 8;
    const unsigned o = m_position % 8;
    const int d = static_cast<int>(o + n) - 8;
    if (d <= 0)
    {
        m_data[i] = Byte((m_data[i] & kHighMask[o]) | (value << -d));
    }
    else
    {
        m_data[i] = Byte(m_data[i] | ((value & 0xFFu) >> d));
        m_data[i + 1] = Byte(value << (8 - d));
    }
    m_position += n;
}

// Overwrites a field in place: unlike WriteBits, it masks the value and keeps the bits on both
// sides.
void CBitStream::PokeBits(uint32_t position, uint32_t value, unsigned n)
{
    while (n > 8)
    {
        const uint8_t b = Byte(value >> (n - 8));
        const uint32_t i = position / 8;
        const unsigned o = position % 8;
        if (o == 0)
        {
            m_data[i] = b;
        }
        else
        {
            m_data[i] = Byte((m_data[i] & kHighMask[o]) | (b >> o));
            m_data[i + 1] = Byte((m_data[i + 1] & kLowMask[8 - o]) | (uint32_t{b} << (8 - o)));
        }
        position += 8;
        n -= 8;
    }
    if (n == 0)
        return;
    const uint32_t v = value & kLowMask[n];
    const uint32_t i = position / 8;
    const unsigned o = position % 8;
    const int d = static_cast<int>(o + n) - 8;
    if (d <= 0)
    {
        // Offset 2 with n 3 gives 0xC0 | 0x07 = 0xC7, so only bits 3 to 5 change.
        const unsigned keep = kHighMask[o] | (0xFFu >> (o + n));
        m_data[i] = Byte((m_data[i] & keep) | (v << (8 - o - n)));
    }
    else
    {
        m_data[i] = Byte((m_data[i] & kHighMask[o]) | (v >> d));
        m_data[i + 1] = Byte((m_data[i + 1] & kLowMask[8 - d]) | (v << (8 - d)));
    }
}

void CBitStream::Write8(uint32_t value) { WriteBits(value & 0xFFu, 8); }

void CBitStream::Write16(uint32_t value)
{
    Write8(value >> 8);
    Write8(value);
}

void CBitStream::Write32(uint32_t value)
{
    Write8(value >> 24);
    Write8(value >> 16);
    Write8(value >> 8);
    Write8(value);
}

// Spreads 2 + 7 + 7 bits over three bytes, each below 0x80: 0xFFFF becomes 03 7F 7F.
void CBitStream::Write16Clean(uint16_t value)
{
    Write8((value >> 14) & 0x03u);
    Write8((value >> 7) & 0x7Fu);
    Write8(value & 0x7Fu);
}

void CBitStream::Write32Clean(uint32_t value)
{
    Write8((value >> 28) & 0x0Fu);
    Write8((value >> 21) & 0x7Fu);
    Write8((value >> 14) & 0x7Fu);
    Write8((value >> 7) & 0x7Fu);
    Write8(value & 0x7Fu);
}

uint16_t CBitStream::Read16Clean()
{
    const uint32_t b0 = Read8();
    const uint32_t b1 = Read8();
    const uint32_t b2 = Read8();
    return static_cast<uint16_t>((b0 << 14) | ((b1 & 0x7Fu) << 7) | (b2 & 0x7Fu));
}

uint32_t CBitStream::Read32Clean(bool maskBytes)
{
    // Unmasked, a set top bit in a later byte is ORed into the lowest bit of the group above it.
    const uint32_t mask = maskBytes ? 0x7Fu : 0xFFu;
    const uint32_t b0 = Read8();
    const uint32_t b1 = Read8() & mask;
    const uint32_t b2 = Read8() & mask;
    const uint32_t b3 = Read8() & mask;
    const uint32_t b4 = Read8() & mask;
    return (b0 << 28) | (b1 << 21) | (b2 << 14) | (b3 << 7) | b4;
}
}
