// Inside the platform layer only: what each system's resource lookup gives the common one
// (platform/Resources.cpp). The bytes registered at run time are looked up first, on every
// system; only what is not registered is asked of the system's own resources.
#pragma once

#include "platform/Resources.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Platform
{
struct Resource
{
    std::string type;
    int id = 0;
    const void* native = nullptr;          // the system's own resource; null for registered bytes
    mutable const void* loaded = nullptr;  // the system's handle once it is loaded
    const uint8_t* data = nullptr;         // registered bytes
    uint32_t size = 0;                     // of the registered bytes
};

namespace Detail
{
// The system's own resources. Each is called with the table's lock held, only for a resource
// that was not registered; null (0) reports the failure, which the system's part has traced.
const void* FindNative(std::string_view type, int id);
const void* LoadNative(const Resource& resource);
const uint8_t* LockNative(const Resource& resource);
uint32_t SizeofNative(const Resource& resource);
}
}
