/*
 * Times the reboot being awaited against a fixed limit: Follow turns the engine's state into a
 * reboot and notes when it began, and Expired judges by what Follow last noted.
 */
#include "cli/lib/RebootLimit.h"

#include "update/UpdateEngine.h"

namespace Cli
{
RebootWait RebootWaitOf(int engineState)
{
    switch (engineState)
    {
    case CUpdateEngine::kWaitUpdateModeReboot:
    case CUpdateEngine::kWaitUpdateModeReconnect: return RebootWait::Loader;
    case CUpdateEngine::kWaitRestart:
    case CUpdateEngine::kWaitRestartReconnect: return RebootWait::Restart;
    default: return RebootWait::None;
    }
}

std::optional<CRebootLimit::Clock::time_point> CRebootLimit::Follow(int engineState, Clock::time_point now)
{
    const RebootWait wait = RebootWaitOf(engineState);
    if (wait != m_wait)
    {
        // Only a change of reboot restarts the clock: with a limit of 60 s, leaving at 0 s and
        // reconnecting from 20 s still ends at 60 s.
        m_wait = wait;
        m_since = now;
    }
    if (m_wait == RebootWait::None || m_limit.count() <= 0)
        return std::nullopt;
    return m_since + m_limit;
}

bool CRebootLimit::Expired(Clock::time_point now) const
{
    return m_wait != RebootWait::None && m_limit.count() > 0 && now - m_since >= m_limit;
}
}
