// The header of the frame being dispatched, as the port keeps it after checking the frame.
#pragma once

#include <cstdint>

namespace Tarka::Port
{
struct MsgHeader
{
    uint32_t protocolId = 0;
    uint32_t version = 0;
    uint32_t messageId = 0;
    bool sevenBit = false; // payload uses the 7-bit-clean field forms
    uint32_t payloadLength = 0;
};
}
