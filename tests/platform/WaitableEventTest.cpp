// The listener's events: auto-reset, the lowest set one first, set from any thread.
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "platform/SystemError.h"
#include "platform/WaitableEvent.h"

using Platform::CWaitableEvent;
using Platform::NativeEvent;

namespace
{
std::vector<NativeEvent> Natives(const std::vector<const CWaitableEvent*>& events)
{
    std::vector<NativeEvent> natives;
    for (const CWaitableEvent* event : events)
        natives.push_back(event->Native());
    return natives;
}
}

TEST(WaitableEvent, IsMadeUnsetAndValid)
{
    CWaitableEvent event;
    ASSERT_TRUE(event.IsValid()) << event.CreateError();
    EXPECT_EQ(event.CreateError(), 0);
    EXPECT_NE(event.Native(), Platform::kNoEvent);
}

// Three events, some set; each wait reports the lowest set one and takes only that one back to
// unset, so the waits come out in index order and the unset one never does.
TEST(WaitableEvent, WaitsReportTheLowestSetEventAndResetOnlyThatOne)
{
    CWaitableEvent first, second, third;
    const std::vector<NativeEvent> events = Natives({&first, &second, &third});
    ASSERT_EQ(third.Set(), 0);
    ASSERT_EQ(first.Set(), 0);

    std::size_t index = 99;
    ASSERT_EQ(Platform::WaitForAnyEvent(events, index), 0);
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(Platform::WaitForAnyEvent(events, index), 0);
    EXPECT_EQ(index, 2u);

    // Both are unset again: the next one set is the one reported.
    ASSERT_EQ(Platform::SetNativeEvent(second.Native()), 0);
    ASSERT_EQ(Platform::WaitForAnyEvent(events, index), 0);
    EXPECT_EQ(index, 1u);
}

// Setting an event that is already set leaves it set once: one wait takes it.
TEST(WaitableEvent, SettingTwiceBeforeAWaitCountsOnce)
{
    CWaitableEvent packets, marker;
    const std::vector<NativeEvent> events = Natives({&packets, &marker});
    ASSERT_EQ(packets.Set(), 0);
    ASSERT_EQ(packets.Set(), 0);

    std::size_t index = 99;
    ASSERT_EQ(Platform::WaitForAnyEvent(events, index), 0);
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(marker.Set(), 0);
    ASSERT_EQ(Platform::WaitForAnyEvent(events, index), 0);
    EXPECT_EQ(index, 1u) << "the second set of the first event was counted again";
}

// A waiter sleeps until another thread sets an event, the way a backend wakes the listener.
TEST(WaitableEvent, AnotherThreadWakesAWaiter)
{
    CWaitableEvent stop, packets;
    const std::vector<NativeEvent> events = Natives({&stop, &packets});
    int result = -1;
    std::size_t index = 99;
    std::thread waiter([&] { result = Platform::WaitForAnyEvent(events, index); });
    ASSERT_EQ(Platform::SetNativeEvent(packets.Native()), 0);
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(index, 1u);
}

// Nothing to wait on, or an event that does not exist: the wait fails at once and leaves the
// index alone.
TEST(WaitableEvent, AWaitOnNothingOrOnNoEventFails)
{
    CWaitableEvent event;
    const std::vector<std::vector<NativeEvent>> cases = {
        {},
        {Platform::kNoEvent},
        {event.Native(), Platform::kNoEvent},
    };
    for (const std::vector<NativeEvent>& events : cases)
    {
        std::size_t index = 99;
        EXPECT_NE(Platform::WaitForAnyEvent(events, index), 0) << events.size() << " events";
        EXPECT_EQ(index, 99u);
    }
    EXPECT_NE(Platform::SetNativeEvent(Platform::kNoEvent), 0);
}
