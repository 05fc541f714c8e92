// The one-shot reply timer that every protocol object inherits: fires OnTimeout on the main
// thread when a started period ends without StopTimeout.
#pragma once

#include <wx/timer.h>

#include <cstdint>

namespace Olvar::Port
{
class CTimeoutHandler : public wxTimer
{
public:
    // The reply period of every request in the product.
    static constexpr int kReplyTimeoutMs = 20000;

    CTimeoutHandler() = default;
    ~CTimeoutHandler() override;

    // (Re)starts the timer as a one-shot, replacing any running period; returns whether the
    // system timer could be started.
    bool StartTimeout(int milliseconds);
    // Harmless when the timer is not running.
    void StopTimeout();

    // Called once when a period ends; the timer is already stopped. A reply already queued on
    // the main thread when the period ends is handled first, and when it stops or restarts the
    // timer the period has not ended.
    virtual void OnTimeout() = 0;

    bool Start(int milliseconds = -1, bool oneShot = false) override;
    void Stop() override;
    void Notify() override;

    // Every period passed to StartTimeout is divided by this (at least 1 ms results): 1 in the
    // product, more where a test runs on shortened timing (Olvar::USB::Timing). A protocol
    // object gives its own to the timers and objects it makes. Takes effect at the next start.
    void SetPeriodDivisor(uint32_t divisor);
    uint32_t GetPeriodDivisor() const { return m_periodDivisor; }

private:
    uint32_t m_periodDivisor = 1;
    // Changes at every start and stop: a period's end that finds another number was answered.
    uint64_t m_period = 0;
};
}
