#include "platform/DeviceHolders.h"

namespace Platform
{
// The maker's driver opens an instrument for one program at a time, and Windows does not say
// which program holds a device interface open: nothing can be learnt.
std::vector<DeviceHolder> ProgramsHolding(const std::string&)
{
    return {};
}
}
