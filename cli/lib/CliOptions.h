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
    bool scenarioHelp = false; // --virtual=help: list the virtual instrument's scenarios
    bool version = false;
    bool check = false;      // show the versions only
    bool list = false;       // list the connected instruments only
    bool json = false;       // --check and --list answer in JSON on stdout
    bool verbose = false;    // the diagnostic trace to stderr
    bool yes = false;        // do not ask before updating
    bool reinstall = false;  // install the same version again
    bool allowOlder = false; // install an older version than the instrument runs
    bool instant = false;    // the virtual instruments without delays
    // One virtual instrument for each --virtual[=SCENARIO], in that order; none: USB.
    std::vector<std::string> virtualScenarios;
    std::optional<std::string> device; // --device PATH|SERIAL
    int waitSeconds = 60;
    int rebootTimeoutSeconds = 180; // how long a reboot of the instrument may take; 0: no limit
    std::string traceFile; // empty: no wire log
    std::string recordFile; // empty: no recording
};

struct ParseResult
{
    bool ok = false;
    CliOptions options;
    std::string error; // what is wrong, for the user, when not ok
};

// arguments: without the program name. Options may be bundled (-yv), take their value as
// "--name VALUE", "--name=VALUE", "-w VALUE" or "-wVALUE", and end at "--".
ParseResult ParseArguments(const std::vector<std::string>& arguments);

// The --help text, within 80 columns.
std::string UsageText(const std::string& program);

// The --virtual=help text: the virtual instrument's scenarios.
std::string ScenarioText();

// The --version text.
std::string VersionText(const std::string& program);
}
