// How the terminal front end waits: it runs the main loop, asleep until something happens, until
// what it waits for holds, a deadline passes or the run is stopped. Every wait of the program
// goes through it, so that none can sleep through the event it waits for.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace Cli
{
class CLoopWait
{
public:
    using Clock = std::chrono::steady_clock;
    // Without a deadline the loop still looks round now and then.
    static constexpr long kLongestSleepMs = 5000;

    // Test seams, both on the main thread.
    struct Hooks
    {
        // Each time what is waited for was found not to hold, before anything more is handled.
        std::function<void()> afterCheck;
        // Just before the loop sleeps, with the longest it will sleep.
        std::function<void(long milliseconds)> beforeSleep;
    };

    // everyTurn runs each time the loop has handled something, before what is waited for is
    // looked at; stopped: the run has been ended, nothing more is handled. Either may be empty.
    CLoopWait(std::function<void()> everyTurn, std::function<bool()> stopped);

    // Runs the main loop until done() holds (true), the deadline passes or the run is stopped
    // (false). Signals and the system's requests to end are handed on at every turn.
    bool Until(const std::function<bool()>& done, std::optional<Clock::time_point> deadline = std::nullopt);

    void SetHooks(Hooks hooks) { m_hooks = std::move(hooks); }

private:
    std::function<void()> m_everyTurn;
    std::function<bool()> m_stopped;
    Hooks m_hooks;
};
}
