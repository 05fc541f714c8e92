#include "tools/cab/os/MoveIntoPlace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace CabTool::Os
{
// rename() replaces the target in one step.
std::string MoveIntoPlace(const std::string& from, const std::string& to)
{
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return {};
    return std::strerror(errno);
}
}
