#include "olvar/port/TimeoutHandler.h"

#include <algorithm>

namespace Olvar::Port
{
uint32_t CTimeoutHandler::s_periodDivisor = 1;

CTimeoutHandler::~CTimeoutHandler() { Stop(); }

bool CTimeoutHandler::StartTimeout(int milliseconds)
{
    const int period = std::max(1, milliseconds / static_cast<int>(s_periodDivisor));
    // Start replaces a running period.
    return Start(period, wxTIMER_ONE_SHOT);
}

void CTimeoutHandler::StopTimeout()
{
    if (IsRunning())
        Stop();
}

void CTimeoutHandler::Notify()
{
    Stop();
    OnTimeout();
}

void CTimeoutHandler::SetPeriodDivisor(uint32_t divisor)
{
    s_periodDivisor = std::clamp<uint32_t>(divisor, 1, 1000000);
}

uint32_t CTimeoutHandler::GetPeriodDivisor() { return s_periodDivisor; }
}
