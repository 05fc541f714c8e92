// What only the Windows events have: one wait takes at most 64 of them.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/SystemError.h"
#include "platform/WaitableEvent.h"

TEST(WaitableEventWindows, AWaitTakesAtMost64Events)
{
    std::vector<std::unique_ptr<Platform::CWaitableEvent>> owned;
    std::vector<Platform::NativeEvent> events;
    for (int i = 0; i < 65; ++i)
    {
        owned.push_back(std::make_unique<Platform::CWaitableEvent>());
        events.push_back(owned.back()->Native());
    }
    ASSERT_EQ(owned.back()->Set(), 0);
    std::size_t index = 99;
    EXPECT_EQ(Platform::WaitForAnyEvent(events, index), Platform::Err::InvalidArgument);
    EXPECT_EQ(index, 99u);

    events.erase(events.begin()); // the 64 last ones, the set one among them
    ASSERT_EQ(Platform::WaitForAnyEvent(events, index), 0);
    EXPECT_EQ(index, 63u);
}
