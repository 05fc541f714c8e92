// On Linux the program's resources are the bytes its parts register at start (the firmware
// container, resources/linux/); the system keeps none of its own.
#include "platform/ResourceTable.h"

namespace Platform::Detail
{
const void* FindNative(std::string_view, int) { return nullptr; }
const void* LoadNative(const Resource&) { return nullptr; }
const uint8_t* LockNative(const Resource&) { return nullptr; }
uint32_t SizeofNative(const Resource&) { return 0; }
}
