// On Windows the container is the program's resource "BIN" 101 (firmware.rc, linked into every
// program that links ostrel_firmware); the system maps it with the program's image.
#include "resources/Firmware.h"

#include <windows.h>

namespace Firmware
{
std::span<const uint8_t> EmbeddedContainer()
{
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(kResourceId), kResourceType);
    HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (data == nullptr)
        return {};
    return {static_cast<const uint8_t*>(data), static_cast<size_t>(SizeofResource(nullptr, found))};
}
}
