#include "resources/Firmware.h"

#include "platform/Resources.h"

extern "C" const uint8_t ostrel_firmware_begin[];
extern "C" const uint8_t ostrel_firmware_end[];

namespace Firmware
{
std::span<const uint8_t> EmbeddedContainer()
{
    return {ostrel_firmware_begin, ostrel_firmware_end};
}

namespace
{
// Registered before main, as the system's resource table is there before the program runs.
const bool kRegistered = [] {
    const std::span<const uint8_t> bytes = EmbeddedContainer();
    Platform::RegisterResource(kResourceType, kResourceId, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return true;
}();
}
}
