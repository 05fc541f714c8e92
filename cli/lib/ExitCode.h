// The exit status of the terminal front end.
#pragma once

namespace Cli
{
enum ExitCode : int
{
    kExitSuccess = 0,      // the update was completed and verified, or --check found the instrument
    kExitFailed = 1,       // the update or the image check failed
    kExitUsage = 2,        // wrong options
    kExitNoInstrument = 3, // no instrument was found in time
    kExitCancelled = 4,    // the user said no, or pressed Ctrl-C
    kExitNoUsb = 5,        // no USB backend could be started
};

// How a run ended, as far as the exit status cares.
struct RunOutcome
{
    bool imageChecked = false;
    bool instrumentFound = false;
    bool cancelled = false;
    bool checkOnly = false;
    bool updateConfirmed = false; // the engine reported the update done
};

// 0 only for a confirmed update (or a --check that found the instrument).
inline ExitCode DecideExit(const RunOutcome& o)
{
    if (o.cancelled)
        return kExitCancelled;
    if (!o.imageChecked)
        return kExitFailed;
    if (!o.instrumentFound)
        return kExitNoInstrument;
    if (o.checkOnly)
        return kExitSuccess;
    return o.updateConfirmed ? kExitSuccess : kExitFailed;
}
}
