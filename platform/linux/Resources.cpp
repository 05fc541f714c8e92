#include "platform/Resources.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Platform
{
struct Resource
{
    std::string type;
    int id = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

namespace
{
using Key = std::pair<std::string, int>;

struct Table
{
    std::mutex mutex;
    std::deque<Resource> entries;  // a deque keeps handed-out pointers stable as entries are added
    std::map<Key, ResourceFault> faults;
};

// Built on first use, so registrations from other translation units' static initialisers
// never see an unconstructed table.
Table& TheTable()
{
    static Table table;
    return table;
}

ResourceFault FaultOf(Table& table, const Resource& resource)
{
    const auto it = table.faults.find(Key(resource.type, resource.id));
    return it == table.faults.end() ? ResourceFault::None : it->second;
}
}

const Resource* FindResource(std::string_view type, int id)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    for (const Resource& resource : table.entries)
    {
        if (resource.id == id && resource.type == type)
            return FaultOf(table, resource) == ResourceFault::NotFound ? nullptr : &resource;
    }
    return nullptr;
}

const Resource* LoadResource(const Resource* resource)
{
    if (resource == nullptr)
        return nullptr;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    return FaultOf(table, *resource) == ResourceFault::NotLoaded ? nullptr : resource;
}

const uint8_t* LockResource(const Resource* resource)
{
    if (resource == nullptr)
        return nullptr;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    return FaultOf(table, *resource) == ResourceFault::NotLocked ? nullptr : resource->data;
}

uint32_t SizeofResource(const Resource* resource)
{
    if (resource == nullptr)
        return 0;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    return resource->size;
}

void RegisterResource(std::string_view type, int id, const uint8_t* data, uint32_t size)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    for (Resource& resource : table.entries)
    {
        if (resource.id == id && resource.type == type)
        {
            resource.data = data;
            resource.size = size;
            return;
        }
    }
    table.entries.push_back(Resource{std::string(type), id, data, size});
}

void SetResourceFault(std::string_view type, int id, ResourceFault fault)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    if (fault == ResourceFault::None)
        table.faults.erase(Key(std::string(type), id));
    else
        table.faults[Key(std::string(type), id)] = fault;
}
}
