// The exit status of the terminal front end.
#pragma once

namespace Cli
{
enum ExitCode : int
{
    kExitSuccess = 0,      // the update was completed and verified, the instrument already runs
                           // this OS, or --check/--list found what was asked
    kExitFailed = 1,       // the update or the image check failed
    kExitUsage = 2,        // wrong options
    kExitNoInstrument = 3, // no instrument was found in time
    kExitCancelled = 4,    // the user said no, or pressed Ctrl-C twice
    kExitNoUsb = 5,        // no USB backend could be started
    kExitNoPermission = 6, // this computer does not let the user open the instrument
    kExitNewerInstalled = 7, // not installed: the instrument runs a newer OS (no --allow-older)
    kExitRecordingFailed = 8, // the --record file could not be written: refused before anything was
                              // sent, or the update succeeded but its recording is incomplete
    kExitNoResources = 9,  // the system refused memory, a thread or file descriptors the program needs
    kExitRebootTimeout = 10, // the instrument did not come back from a reboot within --reboot-timeout
    kExitSentUnconfirmed = 11, // ended (Ctrl-C twice, a request to end) after the new OS was sent
                               // whole, before the instrument confirmed it
    kExitSignalBase = 128, // ended by SIGTERM or SIGHUP: 128 + the signal's number
};

// How a run ended, as far as the exit status cares.
struct RunOutcome
{
    bool imageChecked = false;
    bool instrumentFound = false;
    bool cancelled = false;
    bool checkOnly = false;
    bool updateConfirmed = false; // the engine reported the update done
    bool noPermission = false;    // opening the instrument was refused for lack of permission
    bool upToDate = false;        // the instrument runs this OS already; nothing to do
    bool newerInstalled = false;  // refused: the instrument runs a newer OS
    bool severalInstruments = false; // refused: several are connected and none was chosen
    bool rebootTimedOut = false;  // the instrument did not come back from a reboot in time
    bool sentUnconfirmed = false; // ended by the user after the new OS was sent whole
    int signal = 0;               // ended by this signal (SIGTERM, SIGHUP)
};

// 0 only for a confirmed update, an instrument already up to date, or a --check that found the
// instrument.
inline int DecideExit(const RunOutcome& o)
{
    if (o.signal)
        return kExitSignalBase + o.signal;
    if (o.sentUnconfirmed)
        return kExitSentUnconfirmed;
    if (o.cancelled)
        return kExitCancelled;
    if (!o.imageChecked)
        return kExitFailed;
    if (o.severalInstruments)
        return kExitUsage;
    if (o.noPermission)
        return kExitNoPermission;
    if (!o.instrumentFound)
        return kExitNoInstrument;
    if (o.checkOnly || o.upToDate)
        return kExitSuccess;
    if (o.newerInstalled)
        return kExitNewerInstalled;
    if (o.rebootTimedOut)
        return kExitRebootTimeout;
    return o.updateConfirmed ? kExitSuccess : kExitFailed;
}
}
