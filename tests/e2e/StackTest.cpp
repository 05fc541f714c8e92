// What every front end takes from update/UpdateStack.h: the firmware lookup, the filter of
// the one port, and the stack assembled over the virtual bus.
#include "Stack.h"
#include "platform/Resources.h"
#include "tests/support/FailingResources.h"

#include <gtest/gtest.h>

using namespace E2E;

TEST(LocateFirmware, FindsTheEmbeddedContainerOrNamesTheStepThatFailed)
{
    const LocatedFirmware located = LocateFirmware();
    const auto embedded = Firmware::EmbeddedContainer();
    EXPECT_EQ(located.data, embedded.data()) << "used in place, not copied";
    EXPECT_EQ(located.size, embedded.size());
    EXPECT_TRUE(located.error.empty());

    using TestSupport::ResourceStep;
    const struct
    {
        ResourceStep step;
        const char* error;
    } cases[] = {
        {ResourceStep::Find, "ERROR: FindResource: Unable to find resource."},
        {ResourceStep::Load, "ERROR: LoadResource: Unable to load bin file resource."},
        {ResourceStep::Lock, "ERROR: LockResource: Unable to lock bin file resource."},
    };
    for (const auto& c : cases)
    {
        const LocatedFirmware failed = LocateFirmware(TestSupport::FailingAt(c.step));
        EXPECT_EQ(failed.data, nullptr) << c.error;
        EXPECT_EQ(failed.size, 0u) << c.error;
        EXPECT_EQ(failed.error.ToStdString(), c.error);
    }
}

TEST(InstrumentFilter, TheOstrel3InItsMainModeOnly)
{
    const struct
    {
        int32_t productId;
        int32_t mode;
        bool taken;
    } cases[] = {
        {7, 0, true}, {7, 1, false}, {7, 2, false}, {1, 0, false}, {2, 0, false}, {3, 0, false}, {0xFFFF, 0, false},
    };
    for (const auto& c : cases)
    {
        Olvar::USB::USBDeviceInfo info;
        info.productId = c.productId;
        info.mode = c.mode;
        EXPECT_EQ(InstrumentFilter().Matches(info), c.taken) << c.productId << "/" << c.mode;
    }
}

// Without progress there is no engine, and the port alone takes the instrument; a second
// Build replaces every piece (the old engine leaves the old port before that goes).
TEST(UpdateStack, BuiltWithoutAnEngineAndBuiltAgain)
{
    Stack stack;
    stack.Build(&stack.sink, nullptr);
    EXPECT_EQ(stack.engine, nullptr);
    ASSERT_TRUE(Stack::Run([&] { return stack.port->IsConnected(); }));

    stack.Rebuild();
    ASSERT_NE(stack.engine, nullptr);
    ASSERT_TRUE(stack.CheckImage());
    EXPECT_TRUE(stack.WaitReady());
    EXPECT_EQ(stack.progress.LastText(), "Your current OS is v3.12.");
}
