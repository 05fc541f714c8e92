// The resource table both systems share: registered bytes first, then the system's own
// resources (platform/<os>/Resources.cpp), each step on its own so that each can fail.
#include "platform/Resources.h"
#include "platform/ResourceTable.h"

#include <deque>
#include <mutex>

namespace Platform
{
namespace
{
struct Table
{
    std::mutex mutex;
    std::deque<Resource> entries;  // a deque keeps handed-out pointers stable as entries are added

    Resource* Find(std::string_view type, int id)
    {
        for (Resource& entry : entries)
        {
            if (entry.id == id && entry.type == type)
                return &entry;
        }
        return nullptr;
    }
};

// Built on first use, so registrations from other translation units' static initialisers
// never see an unconstructed table.
Table& TheTable()
{
    static Table table;
    return table;
}
}

const Resource* FindResource(std::string_view type, int id)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    if (const Resource* resource = table.Find(type, id))
        return resource;
    const void* native = Detail::FindNative(type, id);
    if (native == nullptr)
        return nullptr;
    table.entries.push_back(Resource{std::string(type), id, native, nullptr, nullptr, 0});
    return &table.entries.back();
}

const Resource* LoadResource(const Resource* resource)
{
    if (resource == nullptr)
        return nullptr;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    if (resource->native == nullptr)
        return resource;
    if (resource->loaded == nullptr)
        resource->loaded = Detail::LoadNative(*resource);
    return resource->loaded ? resource : nullptr;
}

const uint8_t* LockResource(const Resource* resource)
{
    if (resource == nullptr)
        return nullptr;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    if (resource->native == nullptr)
        return resource->data;
    // Locking a resource that was never loaded is the caller's mistake; it fails here as it
    // would with the system's handles.
    if (resource->loaded == nullptr)
        return nullptr;
    return Detail::LockNative(*resource);
}

uint32_t SizeofResource(const Resource* resource)
{
    if (resource == nullptr)
        return 0;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    return resource->native == nullptr ? resource->size : Detail::SizeofNative(*resource);
}

void RegisterResource(std::string_view type, int id, const uint8_t* data, uint32_t size)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    if (Resource* resource = table.Find(type, id))
    {
        // Registered bytes take the place of the system's resource of that name.
        resource->native = nullptr;
        resource->loaded = nullptr;
        resource->data = data;
        resource->size = size;
        return;
    }
    table.entries.push_back(Resource{std::string(type), id, nullptr, nullptr, data, size});
}
}
