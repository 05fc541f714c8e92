// The encoding cursor under every message: addresses a caller's buffer bit by bit, most
// significant bit first, with big-endian 8-, 16- and 32-bit fields.
#pragma once

#include <cstdint>

namespace Tarka::Port
{
class CBitStream
{
public:
    CBitStream() = default;
    CBitStream(uint8_t* data, uint32_t sizeBits) { Init(data, sizeBits); }

    CBitStream& Init(uint8_t* data, uint32_t sizeBits);

    uint32_t GetPos() const { return m_position; }
    uint32_t SetPos(uint32_t position);
    uint8_t* GetData() const { return m_data; }
    uint32_t GetSize() const { return m_size; }

    // Bits between the cursor and the end of the buffer (0 when the cursor is past it).
    uint32_t GetRemaining() const { return m_position < m_size ? m_size - m_position : 0; }
    // Whether n more bits can be read or written at the cursor without leaving the buffer.
    bool Fits(uint64_t bits) const { return m_position + bits <= m_size; }

    uint8_t ReadBits(unsigned n);
    uint32_t PeekBits(uint32_t position, unsigned n) const;
    uint8_t Read8();
    uint16_t Read16();
    uint32_t Read32();

    void WriteBits(uint32_t value, unsigned n);
    void PokeBits(uint32_t position, uint32_t value, unsigned n);
    void Write8(uint32_t value);
    void Write16(uint32_t value);
    void Write32(uint32_t value);

    // 7-bit-clean field forms: every byte written has its top bit clear.
    void Write16Clean(uint16_t value);
    void Write32Clean(uint32_t value);
    uint16_t Read16Clean();
    // maskBytes: clear the top bit of bytes 1..4 before combining (the control messages do;
    // the image-transfer messages combine the bytes as read).
    uint32_t Read32Clean(bool maskBytes);

private:
    uint8_t BitsAt(uint32_t position, unsigned n) const;

    uint32_t m_position = 0;
    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
};
}
