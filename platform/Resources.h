// Data linked into the executable, reached by (type, id). The lookup keeps the three steps of
// finding, loading and locking a resource so that each failure can be reported on its own;
// on Linux loading and locking cannot fail by themselves. Registered bytes are not copied: they must stay valid for the life of the process.
#pragma once

#include <cstdint>
#include <string_view>

// <windows.h> spells FindResource as a macro (FindResourceA or FindResourceW): a file that
// includes it before this header gets it taken back here, one that includes it after must
// #undef it itself.
#ifdef FindResource
#undef FindResource
#endif

namespace Platform
{
struct Resource;  // one entry of the program's embedded resource table

const Resource* FindResource(std::string_view type, int id);  // nullptr: not found
const Resource* LoadResource(const Resource* resource);      // nullptr: could not be loaded
const uint8_t* LockResource(const Resource* resource);       // nullptr: could not be locked
uint32_t SizeofResource(const Resource* resource);           // 0 for nullptr

// Adds (or replaces the bytes of) the resource (type, id). Safe during static initialisation.
void RegisterResource(std::string_view type, int id, const uint8_t* data, uint32_t size);

// The four steps as one table, so that what locates a resource can be handed another (one
// whose step fails, in a test). The default is the program's own.
struct ResourceCalls
{
    const Resource* (*find)(std::string_view type, int id) = &FindResource;
    const Resource* (*load)(const Resource* resource) = &LoadResource;
    const uint8_t* (*lock)(const Resource* resource) = &LockResource;
    uint32_t (*size)(const Resource* resource) = &SizeofResource;
};
}
