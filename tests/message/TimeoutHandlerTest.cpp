// The reply timer on the main thread's event loop. Only lower bounds of time are asserted:
// a slow machine can make a timer late, never early.
#include "olvar/port/TimeoutHandler.h"
#include "support/EventLoop.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <chrono>
#include <functional>

using Olvar::Port::CTimeoutHandler;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
class Counter final : public CTimeoutHandler
{
public:
    void OnTimeout() override
    {
        ++fired;
        firedAt = Clock::now();
        runningInHandler = IsRunning();
        if (onTimeout)
            onTimeout();
    }
    int fired = 0;
    Clock::time_point firedAt;
    bool runningInHandler = true;
    std::function<void()> onTimeout;
};

std::chrono::milliseconds Since(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
}

// wx's timer clock and ours may round differently by a millisecond or two.
constexpr auto kSlack = 5ms;
}

TEST(TimeoutHandler, StartedTwiceFiresOnceAFullPeriodAfterTheSecondStart)
{
    Counter timer;
    constexpr int kPeriod = 600;
    ASSERT_TRUE(timer.StartTimeout(kPeriod));
    TestSupport::RunFor(200ms);
    const Clock::time_point second = Clock::now();
    ASSERT_TRUE(timer.StartTimeout(kPeriod));
    ASSERT_TRUE(TestSupport::RunUntil([&] { return timer.fired > 0; }));
    EXPECT_GE(Since(second, timer.firedAt), std::chrono::milliseconds(kPeriod) - kSlack);
    EXPECT_FALSE(timer.runningInHandler);
    TestSupport::RunFor(std::chrono::milliseconds(kPeriod + 200));
    EXPECT_EQ(timer.fired, 1);
}

TEST(TimeoutHandler, StoppedInAHandlerNeverFires)
{
    Counter timer;
    ASSERT_TRUE(timer.StartTimeout(300));
    bool replied = false;
    // A reply handler, run by the event loop while the period is still running.
    wxTheApp->CallAfter([&] {
        timer.StopTimeout();
        replied = true;
    });
    ASSERT_TRUE(TestSupport::RunUntil([&] { return replied; }));
    TestSupport::RunFor(600ms);
    EXPECT_EQ(timer.fired, 0);
    EXPECT_FALSE(timer.IsRunning());
    timer.StopTimeout(); // harmless when idle
}

// The toolkit runs an expired timer before the events queued for the main thread: the reply
// that answers the request may wait among them. The expiry is made to come exactly between
// the reply's arrival and its handling; a reply that stops or restarts the timer answers the
// period, and only a period nothing answered ends in OnTimeout.
TEST(TimeoutHandler, AReplyQueuedWhenThePeriodEndsIsHandledFirstAndAnswersIt)
{
    const struct
    {
        const char* reply;
        std::function<void(CTimeoutHandler&)> handle; // what the reply's handler does
        int fired;
        bool runningAfter;
    } cases[] = {
        {"stops the timer", [](CTimeoutHandler& t) { t.StopTimeout(); }, 0, false},
        {"sends the next request", [](CTimeoutHandler& t) { t.StartTimeout(CTimeoutHandler::kReplyTimeoutMs); }, 0,
         true},
        {"leaves the timer alone", [](CTimeoutHandler&) {}, 1, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reply);
        Counter timer;
        ASSERT_TRUE(timer.StartTimeout(CTimeoutHandler::kReplyTimeoutMs));
        bool replied = false;
        wxTheApp->CallAfter([&] {
            c.handle(timer);
            replied = true;
        });
        timer.Notify(); // the period ends, the reply still queued
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessPendingEvents();
        EXPECT_TRUE(replied);
        EXPECT_EQ(timer.fired, c.fired);
        EXPECT_EQ(timer.IsRunning(), c.runningAfter);
        timer.StopTimeout();
    }
}

TEST(TimeoutHandler, CanBeStartedAgainFromItsOwnTimeout)
{
    Counter timer;
    timer.onTimeout = [&] {
        if (timer.fired == 1)
            timer.StartTimeout(20);
    };
    ASSERT_TRUE(timer.StartTimeout(20));
    ASSERT_TRUE(TestSupport::RunUntil([&] { return timer.fired == 2; }));
    TestSupport::RunFor(100ms);
    EXPECT_EQ(timer.fired, 2);
}

TEST(TimeoutHandler, DestroyedWhileRunningNeverFires)
{
    int fired = 0;
    {
        Counter timer;
        timer.onTimeout = [&] { ++fired; };
        ASSERT_TRUE(timer.StartTimeout(30));
    }
    TestSupport::RunFor(150ms);
    EXPECT_EQ(fired, 0);
}

TEST(TimeoutHandler, ThePeriodDivisorShortensThatTimersPeriods)
{
    Counter timer;
    Counter other;
    ASSERT_EQ(timer.GetPeriodDivisor(), 1u);
    ASSERT_TRUE(timer.StartTimeout(CTimeoutHandler::kReplyTimeoutMs));
    EXPECT_EQ(timer.GetInterval(), 20000);

    timer.SetPeriodDivisor(1000);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(timer.StartTimeout(CTimeoutHandler::kReplyTimeoutMs));
    EXPECT_EQ(timer.GetInterval(), 20);
    ASSERT_TRUE(other.StartTimeout(CTimeoutHandler::kReplyTimeoutMs));
    EXPECT_EQ(other.GetInterval(), 20000);
    other.StopTimeout();
    const bool fired = TestSupport::RunUntil([&] { return timer.fired > 0; });
    ASSERT_TRUE(fired);
    EXPECT_GE(Since(start, timer.firedAt), 20ms - kSlack);
}
