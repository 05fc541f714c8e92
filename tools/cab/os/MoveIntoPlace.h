// Putting a finished file in its place: the one file operation of the container tool that
// differs by OS (linux/, windows/; the build takes one).
#pragma once

#include <string>

namespace CabTool::Os
{
// Moves the file written beside the target (from) onto the target (to), in one step, replacing
// a file that is there. Empty on success, otherwise the system's text for why not.
std::string MoveIntoPlace(const std::string& from, const std::string& to);
}
