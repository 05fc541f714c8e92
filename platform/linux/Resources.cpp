#include "platform/Resources.h"
#include "platform/ResourceTable.h"

#include <mutex>
#include <string>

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
using Table = Detail::ResourceTable<Resource>;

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
    const Resource* resource = table.Find(type, id);
    return resource == nullptr || table.FaultOf(*resource) == ResourceFault::NotFound ? nullptr : resource;
}

const Resource* LoadResource(const Resource* resource)
{
    if (resource == nullptr)
        return nullptr;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    return table.FaultOf(*resource) == ResourceFault::NotLoaded ? nullptr : resource;
}

const uint8_t* LockResource(const Resource* resource)
{
    if (resource == nullptr)
        return nullptr;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    return table.FaultOf(*resource) == ResourceFault::NotLocked ? nullptr : resource->data;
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
    if (Resource* resource = table.Find(type, id))
    {
        resource->data = data;
        resource->size = size;
        return;
    }
    table.entries.push_back(Resource{std::string(type), id, data, size});
}

void SetResourceFault(std::string_view type, int id, ResourceFault fault)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    table.SetFault(type, id, fault);
}
}
