// How long the terminal front end lets the instrument take for a reboot: a script that runs it
// with --yes must end even when the instrument never leaves or never comes back.
#pragma once

#include <chrono>
#include <optional>

namespace Cli
{
// The reboot the engine waits for: into the update loader, or back into the new OS.
enum class RebootWait
{
    None,
    Loader,
    Restart,
};

// From the engine's state: leaving and coming back are one reboot.
RebootWait RebootWaitOf(int engineState);

class CRebootLimit
{
public:
    using Clock = std::chrono::steady_clock;

    // limit 0: a reboot may take as long as it takes.
    explicit CRebootLimit(std::chrono::seconds limit) : m_limit(limit) {}

    // Follows the engine's state at now; returns when the current reboot's time is up (none
    // when no reboot is awaited or there is no limit).
    std::optional<Clock::time_point> Follow(int engineState, Clock::time_point now);
    // The reboot followed last.
    RebootWait Waiting() const { return m_wait; }
    // The reboot followed last has taken its whole time by now.
    bool Expired(Clock::time_point now) const;

private:
    std::chrono::seconds m_limit;
    RebootWait m_wait = RebootWait::None;
    Clock::time_point m_since{};
};
}
