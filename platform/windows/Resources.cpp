// The program's resources as Windows keeps them: FindResourceA, LoadResource, LockResource and
// SizeofResource on the program's own module, for what was not registered at run time.
#include "platform/ResourceTable.h"

#include "platform/Trace.h"

#include <windows.h>
// <windows.h> spells FindResource as a macro for FindResourceA or FindResourceW.
#undef FindResource

#include <string>

namespace Platform::Detail
{
namespace
{
HRSRC Found(const Resource& resource) { return static_cast<HRSRC>(const_cast<void*>(resource.native)); }
}

const void* FindNative(std::string_view type, int id)
{
    // A numeric id is what MAKEINTRESOURCE can carry; a type is a name.
    if (type.empty() || id <= 0 || id > 0xFFFF)
        return nullptr;
    const std::string name(type);
    HRSRC found = ::FindResourceA(nullptr, MAKEINTRESOURCEA(id), name.c_str());
    if (found == nullptr)
        TraceSystemError("FindResourceA", static_cast<int>(GetLastError()));
    return found;
}

const void* LoadNative(const Resource& resource)
{
    HGLOBAL loaded = ::LoadResource(nullptr, Found(resource));
    if (loaded == nullptr)
        TraceSystemError("LoadResource", static_cast<int>(GetLastError()));
    return loaded;
}

const uint8_t* LockNative(const Resource& resource)
{
    const void* data = ::LockResource(const_cast<void*>(resource.loaded));
    if (data == nullptr)
        Trace("LockResource: no data for %s %d", resource.type.c_str(), resource.id);
    return static_cast<const uint8_t*>(data);
}

uint32_t SizeofNative(const Resource& resource)
{
    const DWORD size = ::SizeofResource(nullptr, Found(resource));
    if (size == 0)
        TraceSystemError("SizeofResource", static_cast<int>(GetLastError()));
    return static_cast<uint32_t>(size);
}
}
