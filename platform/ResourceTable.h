// Inside the platform layer only: the table both systems' resource lookups keep in front of
// their own, with the bytes registered at run time and the test seam's faults.
#pragma once

#include "platform/Resources.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace Platform::Detail
{
template <class Entry>  // an entry has the members type (std::string) and id (int)
struct ResourceTable
{
    std::mutex mutex;
    std::deque<Entry> entries;  // a deque keeps handed-out pointers stable as entries are added
    std::map<std::pair<std::string, int>, ResourceFault> faults;

    // The callers hold mutex for each of these.
    Entry* Find(std::string_view type, int id)
    {
        for (Entry& entry : entries)
        {
            if (entry.id == id && entry.type == type)
                return &entry;
        }
        return nullptr;
    }

    ResourceFault FaultOf(const Entry& entry) const
    {
        const auto it = faults.find({entry.type, entry.id});
        return it == faults.end() ? ResourceFault::None : it->second;
    }

    void SetFault(std::string_view type, int id, ResourceFault fault)
    {
        if (fault == ResourceFault::None)
            faults.erase({std::string(type), id});
        else
            faults[{std::string(type), id}] = fault;
    }
};
}
