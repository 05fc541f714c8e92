// Frames built by hand, for tests that need one no message class would write: a wrong
// length, a stray byte, an unknown id, a reply the instrument sends.
#pragma once

#include "tarka/port/Checksum.h"

#include <cstdint>
#include <vector>

namespace TestSupport
{
// A frame as it travels over USB: length, protocol id, version and message id as big-endian
// words, the payload, then the CRC over everything before it.
inline std::vector<uint8_t> MakeFrame(uint32_t protocolId, uint32_t version, uint32_t messageId,
                                      const std::vector<uint8_t>& payload = {})
{
    std::vector<uint8_t> frame;
    const auto word = [&frame](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            frame.push_back(static_cast<uint8_t>(v >> shift));
    };
    word(static_cast<uint32_t>(18 + payload.size()));
    word(protocolId);
    word(version);
    word(messageId);
    frame.insert(frame.end(), payload.begin(), payload.end());
    const uint16_t crc = Tarka::Port::Crc16(frame.data(), frame.size(), 0xFFFF);
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc));
    return frame;
}
}
