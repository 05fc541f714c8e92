#include "olvar/port/TimeoutHandler.h"

#include <algorithm>

namespace Olvar::Port
{
CTimeoutHandler::~CTimeoutHandler() { Stop(); }

bool CTimeoutHandler::StartTimeout(int milliseconds)
{
    const int period = std::max(1, milliseconds / static_cast<int>(m_periodDivisor));
    // Start replaces a running period.
    return Start(period, wxTIMER_ONE_SHOT);
}

void CTimeoutHandler::StopTimeout()
{
    // Also when the timer has just expired: its end is still queued, and this answers it.
    Stop();
}

bool CTimeoutHandler::Start(int milliseconds, bool oneShot)
{
    ++m_period;
    return wxTimer::Start(milliseconds, oneShot);
}

void CTimeoutHandler::Stop()
{
    ++m_period;
    wxTimer::Stop();
}

void CTimeoutHandler::Notify()
{
    wxTimer::Stop();
    // The toolkit runs an expired timer before the events queued for the main thread. After a
    // pause of the whole program (stopped, suspended to a debugger, starved of CPU) the reply
    // may be waiting among them: the instrument is silent only if nothing queued answers.
    const uint64_t period = m_period;
    CallAfter([this, period] {
        if (period == m_period)
            OnTimeout();
    });
}

void CTimeoutHandler::SetPeriodDivisor(uint32_t divisor)
{
    m_periodDivisor = std::clamp<uint32_t>(divisor, 1, 1000000);
}
}
