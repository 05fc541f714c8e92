// Which programs hold a device open, so that the user can be told which one to close.
#pragma once

#include <string>
#include <vector>

namespace Platform
{
struct DeviceHolder
{
    std::string name; // the process's name, as the system shows it
    int pid = 0;
};

// The processes other than this one that have node open, in the order of their ids, as far as
// this user may read what they have open (those of other users stay unknown). Empty when none
// can be read or node is empty.
std::vector<DeviceHolder> ProgramsHolding(const std::string& node);
}
