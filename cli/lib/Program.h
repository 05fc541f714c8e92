// ostrel3-update-cli once the toolkit has started: its options, then one session. The program
// users run (cli/main) gives the default seams; the tests' build of it gives its own.
#pragma once

#include "cli/lib/SessionSeams.h"

#include <string>
#include <vector>

namespace Cli
{
// arguments without the program's name; returns the exit status.
int RunProgram(const std::vector<std::string>& arguments, const SessionSeams& seams);
}
