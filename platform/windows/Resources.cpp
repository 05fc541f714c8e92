// The program's resources as Windows keeps them: FindResourceA, LoadResource, LockResource and
// SizeofResource on the program's own module. In front of them sit the bytes registered at run
// time (tests register their own) and the test seam that makes one step fail.
#include "platform/Resources.h"
#include "platform/ResourceTable.h"

#include "platform/Trace.h"

#include <windows.h>
// <windows.h> spells FindResource as a macro for FindResourceA or FindResourceW.
#undef FindResource

#include <mutex>
#include <string>

namespace Platform
{
struct Resource
{
    std::string type;
    int id = 0;
    HRSRC found = nullptr;          // the module's resource; null for registered bytes
    mutable HGLOBAL loaded = nullptr;
    const uint8_t* data = nullptr;  // registered bytes
    uint32_t size = 0;              // of the registered bytes
};

namespace
{
using Table = Detail::ResourceTable<Resource>;

Table& TheTable()
{
    static Table table;
    return table;
}
}

const Resource* FindResource(std::string_view type, int id)
{
    // A numeric id is what MAKEINTRESOURCE can carry; a type is a name.
    if (type.empty() || id <= 0 || id > 0xFFFF)
        return nullptr;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    const Resource* resource = table.Find(type, id);
    if (resource == nullptr)
    {
        const std::string name(type);
        HRSRC found = ::FindResourceA(nullptr, MAKEINTRESOURCEA(id), name.c_str());
        if (found == nullptr)
        {
            TraceSystemError("FindResourceA", static_cast<int>(GetLastError()));
            return nullptr;
        }
        table.entries.push_back(Resource{name, id, found, nullptr, nullptr, 0});
        resource = &table.entries.back();
    }
    return table.FaultOf(*resource) == ResourceFault::NotFound ? nullptr : resource;
}

const Resource* LoadResource(const Resource* resource)
{
    if (resource == nullptr)
        return nullptr;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    if (table.FaultOf(*resource) == ResourceFault::NotLoaded)
        return nullptr;
    if (resource->found == nullptr)
        return resource;
    if (resource->loaded == nullptr)
    {
        resource->loaded = ::LoadResource(nullptr, resource->found);
        if (resource->loaded == nullptr)
        {
            TraceSystemError("LoadResource", static_cast<int>(GetLastError()));
            return nullptr;
        }
    }
    return resource;
}

const uint8_t* LockResource(const Resource* resource)
{
    if (resource == nullptr)
        return nullptr;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    if (table.FaultOf(*resource) == ResourceFault::NotLocked)
        return nullptr;
    if (resource->found == nullptr)
        return resource->data;
    // Locking a resource that was never loaded is the caller's mistake; it fails here as it
    // would with the system's handles.
    if (resource->loaded == nullptr)
        return nullptr;
    const void* data = ::LockResource(resource->loaded);
    if (data == nullptr)
        Trace("LockResource: no data for %s %d", resource->type.c_str(), resource->id);
    return static_cast<const uint8_t*>(data);
}

uint32_t SizeofResource(const Resource* resource)
{
    if (resource == nullptr)
        return 0;
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    if (resource->found == nullptr)
        return resource->size;
    const DWORD size = ::SizeofResource(nullptr, resource->found);
    if (size == 0)
        TraceSystemError("SizeofResource", static_cast<int>(GetLastError()));
    return static_cast<uint32_t>(size);
}

void RegisterResource(std::string_view type, int id, const uint8_t* data, uint32_t size)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    if (Resource* resource = table.Find(type, id))
    {
        // Registered bytes take the place of the module's resource of that name.
        resource->found = nullptr;
        resource->loaded = nullptr;
        resource->data = data;
        resource->size = size;
        return;
    }
    table.entries.push_back(Resource{std::string(type), id, nullptr, nullptr, data, size});
}

void SetResourceFault(std::string_view type, int id, ResourceFault fault)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    table.SetFault(type, id, fault);
}
}
