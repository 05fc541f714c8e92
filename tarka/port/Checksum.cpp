/*
 * Computes both checksums of a byte run from a caller's starting value, so a run split in two
 * gives the same result when the first call's result seeds the second.
 */
#include "tarka/port/Checksum.h"

#include <array>

namespace Tarka::Port
{
namespace
{
constexpr std::array<uint16_t, 256> MakeCrcTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
    {
        // For i = 1 the set bit reaches 0x8000 after seven shifts, and the eighth replaces it with
        // 0x1021.
        unsigned x = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            x = ((x << 1) ^ ((x & 0x8000u) ? 0x1021u : 0u)) & 0xFFFFu;
        table[i] = static_cast<uint16_t>(x);
    }
    return table;
}

// Held as constant data: ready before any message is sent.
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[2] == 0x2042);
}

uint16_t Crc16(const uint8_t* data, size_t length, uint16_t initial)
{
    unsigned crc = initial;
    for (size_t k = 0; k < length; ++k)
        crc = ((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[k]) & 0xFFu]) & 0xFFFFu;
    return static_cast<uint16_t>(crc);
}

uint16_t Sum16(const uint8_t* data, size_t length, uint16_t initial)
{
    unsigned sum = initial;
    for (size_t k = 0; k < length; ++k)
        sum += data[k];
    return static_cast<uint16_t>(sum & 0xFFFFu);
}
}
