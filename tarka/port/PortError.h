// The error record that ports hand to their protocol objects, and the port's own codes.
#pragma once

#include <cstdint>

namespace Tarka::Port
{
// Codes 1 to 7 belong to the port; the concrete port maps its transport results to 13 to 45.
enum PortErrorCode : uint32_t
{
    kPortSuccess = 0,
    kPortFailure = 1,
    kPortCrcError = 2,
    kPortBufferSizeError = 3,
    kPortUnknownProtocol = 4,
    kPortUnregisteredProtocol = 5,
    kPortSendFailed = 6,
    kPortUnknownMessage = 7,
};

struct PortError
{
    uint32_t code = 0;
    uint32_t detail = 0; // transport detail such as a system error number; 0 for port codes
};

// The port's own text for codes 1 to 7, in the user's language (UTF-8); nullptr for every
// other code (the transport's).
const char* GetPortErrorText(uint32_t code);
}
