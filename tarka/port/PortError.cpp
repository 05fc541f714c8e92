#include "tarka/port/PortError.h"

namespace Tarka::Port
{
const char* GetPortErrorText(uint32_t code)
{
    static constexpr const char* kTexts[] = {
        "Port failure",          "Message CRC error", "Buffer size error", "Unknown protocol",
        "Unregistered protocol", "Send failed",       "Unknown message",
    };
    if (code < 1 || code > 7)
        return nullptr;
    return kTexts[code - 1];
}
}
