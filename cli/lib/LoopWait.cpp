#include "cli/lib/LoopWait.h"

#include "cli/lib/os/Console.h"

#include <wx/app.h>
#include <wx/evtloop.h>

#include <algorithm>

namespace Cli
{
CLoopWait::CLoopWait(std::function<void()> everyTurn, std::function<bool()> stopped)
    : m_everyTurn(std::move(everyTurn)), m_stopped(std::move(stopped))
{
}

bool CLoopWait::Until(const std::function<bool()>& done, std::optional<Clock::time_point> deadline)
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    wxAppConsole* app = wxAppConsole::GetInstance();
    const auto stopped = [this] { return m_stopped && m_stopped(); };
    for (;;)
    {
        // Once the run is ended, nothing more is handled: what is said about the instrument is
        // what was done to it until then.
        if (stopped())
            return false;
        if (app)
            app->ProcessPendingEvents();
        Os::DeliverEnds();
        if (m_everyTurn)
            m_everyTurn();
        if (stopped())
            return false;
        if (done())
            return true;
        if (deadline && Clock::now() >= *deadline)
            return false;
        if (m_hooks.afterCheck)
            m_hooks.afterCheck();
        // What is due now (a timer, the wake-up of a signal or of events queued by another
        // thread) is handled without sleeping; it may be what is waited for, so it is looked at
        // again before any sleep.
        bool handled = false;
        while (loop && loop->Pending())
        {
            loop->Dispatch();
            handled = true;
        }
        if (handled || (app && app->HasPendingEvents()))
            continue;
        long sleepMs = kLongestSleepMs;
        if (deadline)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            sleepMs = std::clamp<long>(static_cast<long>(left), 0, kLongestSleepMs);
        }
        if (m_hooks.beforeSleep)
            m_hooks.beforeSleep(sleepMs);
        // Sleeps until a timer is due, an event is queued (the toolkit's wake-up), a watched
        // descriptor is ready or a signal arrives.
        if (loop)
            loop->DispatchTimeout(static_cast<unsigned long>(sleepMs));
    }
}
}
