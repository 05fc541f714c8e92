// What a test may change in a run of the terminal front end, handed to the session as one
// value. The program users run passes the defaults; the tests' own build of the program
// (tests/cli/SeamedMain.cpp) fills it from its environment.
#pragma once

#include <chrono>
#include <string>

#include "olvar/usb/Timing.h"

namespace Cli
{
struct SessionSeams
{
    // SIGUSR1 ends at once the minute a reboot of the instrument may take before the hint for
    // it is shown, so that a test orders the hint after what it waits for instead of racing a
    // clock.
    bool rebootHintOnSignal = false;
    // How long a Ctrl-C warning stands.
    std::chrono::milliseconds interruptWindow{std::chrono::seconds(5)};
    // A Ctrl-C warning stands until SIGUSR2 ends it (where the system has no SIGUSR2: for the
    // rest of the run), whatever the clock says.
    bool interruptWindowOnSignal = false;
    // A file each virtual instrument shows as its device node, so that a test can have a
    // program of its own hold it; empty: none.
    std::string virtualDeviceNode;
    // A hangup arrives as the update enters the stage of this name (StageName); empty: none.
    std::string hangupAt;
    // Before that hangup the output becomes a terminal that has gone ("pty") or a pipe nobody
    // reads ("pipe"); empty: it stays.
    std::string hangupOutput;
    // The waits below the session: the scan, the identification retry and the reply timers.
    Olvar::USB::Timing timing;
};
}
