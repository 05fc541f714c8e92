// The two checksums of the system: CRC-16 (polynomial 0x1021, MSB first, no reflection, no
// final XOR) over every frame, and the 16-bit additive byte sum over image data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarka::Port
{
uint16_t Crc16(const uint8_t* data, size_t length, uint16_t initial);
uint16_t Sum16(const uint8_t* data, size_t length, uint16_t initial);
}
