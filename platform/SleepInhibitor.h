// Keeping the system awake while an update runs, and hearing about system suspend/resume.
//
// On Linux both go through the login manager (systemd-logind) on the system D-Bus: an
// Inhibit("sleep", ..., "block") call returns a file descriptor that blocks suspend for as
// long as it is open, and the PrepareForSleep(bool) signal announces suspend (true) and
// resume (false). All D-Bus traffic runs on a private worker thread so that the GUI never
// waits for the bus; PrepareForSleep reaches its handler on the main thread through the
// poster the program supplies. Without a system bus or without logind nothing is held and
// the reason goes to the trace.
//
// On Windows SetThreadExecutionState keeps the system awake, on the calling thread and at
// once; suspend and resume arrive as WM_POWERBROADCAST at the USB backend's hidden window,
// which tells the USB manager itself, so there the sleep handler is never called and
// IsListening is false.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Platform
{
class SleepInhibitor
{
public:
    // Queues a call onto the main thread (for a wx program: wxTheApp->CallAfter).
    using PostToMain = std::function<void(std::function<void()>)>;
    using SleepHandler = std::function<void(bool suspending)>;

    // who / why: shown by the login manager's list of inhibitors. busAddress: a D-Bus
    // address; empty means the system bus (DBUS_SYSTEM_BUS_ADDRESS or its default). Windows
    // uses none of the three.
    SleepInhibitor(PostToMain postToMain, std::string who, std::string why,
                   std::string busAddress = {});
    // Releases the inhibitor, stops listening and joins the worker thread.
    ~SleepInhibitor();

    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // false: take an inhibitor (if none is held); true: release it. Returns at once; on Linux
    // the worker thread does the D-Bus work.
    void SetSleepAllowed(bool allowed);

    // Whether an inhibitor is held right now (Linux: its file descriptor; Windows: the
    // thread's execution state).
    bool IsHeld() const;

    // Whether PrepareForSleep signals are being received (connected and subscribed).
    bool IsListening() const;

    // Why the inhibitor could not start at all (too few free file descriptors, no thread),
    // empty when it runs. Without it the program goes on as without a login manager.
    const std::string& StartProblem() const { return m_problem; }

    // Called on the main thread for every PrepareForSleep signal; empty: none.
    void SetSleepHandler(SleepHandler handler);

private:
    struct Worker;
    std::shared_ptr<Worker> m_worker;
    std::string m_problem;
};

// The process's own inhibitor, as the program installed it (nullptr: none). Not owned.
void InstallSleepInhibitor(SleepInhibitor* inhibitor);

// The one routine that keeps the system awake (sleepAllowed false) or lets it sleep again
// (true), through the installed inhibitor; without one it only traces.
void AllowSystemSleep(bool sleepAllowed);

// Suspend/resume handler for the installed inhibitor (kept for one installed later).
void SetSleepHandler(SleepInhibitor::SleepHandler handler);
}
