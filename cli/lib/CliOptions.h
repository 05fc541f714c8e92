// The command line of the terminal front end.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Cli
{
struct CliOptions
{
    bool help = false;
    bool check = false;   // show the versions only
    bool yes = false;     // do not ask before updating
    bool instant = false; // the virtual instrument without delays
    std::optional<std::string> virtualScenario; // --virtual[=SCENARIO]
    int waitSeconds = 60;
    std::string traceFile; // empty: no wire log
    std::string recordFile; // empty: no recording
};

struct ParseResult
{
    bool ok = false;
    CliOptions options;
    std::string error; // what is wrong, for the user, when not ok
};

ParseResult ParseArguments(const std::vector<std::string>& arguments);

// The --help text, with the virtual instrument's scenarios.
std::string UsageText(const std::string& program);
}
