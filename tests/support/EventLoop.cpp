/*
 * Waits in a test by turning the wx event loop in steps of about a millisecond until a condition
 * holds or a time has passed.
 */
#include "support/EventLoop.h"

#include <wx/app.h>
#include <wx/evtloop.h>

namespace TestSupport
{
namespace
{
void Pump(wxEventLoopBase& loop, int waitMs)
{
    wxTheApp->ProcessPendingEvents();
    while (loop.Pending())
        loop.Dispatch();
    loop.DispatchTimeout(static_cast<unsigned long>(waitMs));
    wxTheApp->ProcessPendingEvents();
}

// Reuses the loop that is already active, and only where there is none makes one for the length of
// the call.
template <typename Body> void WithLoop(Body body)
{
    wxEventLoopBase* active = wxEventLoopBase::GetActive();
    if (active)
    {
        body(*active);
        return;
    }
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    body(loop);
}
}

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Checked once before the loop, so a condition that already holds returns without running any
    // event, even with a zero timeout.
    bool result = done();
    WithLoop([&](wxEventLoopBase& loop) {
        while (!result && std::chrono::steady_clock::now() < end)
        {
            Pump(loop, 1);
            result = done();
        }
    });
    return result;
}

void RunFor(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    WithLoop([&](wxEventLoopBase& loop) {
        while (std::chrono::steady_clock::now() < end)
            Pump(loop, 1);
    });
}
}
