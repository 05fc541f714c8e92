// The libusb backend's event thread: it sleeps until libusb has work or the backend closes,
// and only without hotplug events does it look for changes by itself.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "LibusbFixture.h"

namespace LibusbTest
{
namespace
{
class CChanges final : public IUSBBackendListener
{
public:
    void OnDevicesChanged() override { ++changes; }
    void OnPowerEvent(USBPowerEvent) override {}
    std::atomic<int> changes{0};
};

// Holds the event thread once where the hook runs, when armed, until let go.
class CGate
{
public:
    void Arm() { m_armed = true; }
    void Pass()
    {
        ++m_passes;
        if (m_armed.exchange(false))
        {
            m_arrived.set_value();
            m_released.get_future().wait();
        }
    }
    int Passes() const { return m_passes; }
    void WaitForArrival() { m_arrived.get_future().wait(); }
    void Release() { m_released.set_value(); }

private:
    std::atomic<bool> m_armed{false};
    std::atomic<int> m_passes{0};
    std::promise<void> m_arrived, m_released;
};
}

// The close tells the event thread to stop exactly between the thread's look at whether to
// stop and its sleep; the thread must still end at once, not after its sleep. (The end of the
// hotplug listening, just before, wakes the thread too: it is held at its next look, so that
// the stop request is the one thing left to wake it.)
TEST_F(CLibusbTest, ABackendClosedJustBeforeItsEventThreadSleepsEndsItAtOnce)
{
    CGate gate;
    Backends::Libusb::BackendHooks hooks;
    hooks.beforeEventWait = [&] { gate.Pass(); };
    hooks.beforeStopRequest = [&] { gate.WaitForArrival(); };
    hooks.afterStopRequest = [&] { gate.Release(); };
    std::shared_ptr<IUSBBackend> held = NewBackend(std::move(hooks));
    ASSERT_TRUE(held);
    others.clear();
    ASSERT_TRUE(WaitFor([&] { return gate.Passes() >= 1; }));
    gate.Arm();

    auto closed = std::async(std::launch::async, [&] { held.reset(); });
    // Only there to fail instead of hanging when the stop request is lost.
    if (closed.wait_for(60s) != std::future_status::ready)
    {
        ADD_FAILURE() << "the event thread slept through the close";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

// Without hotplug events the thread wakes by itself to compare the devices present, and a
// device plugged in is reported.
TEST_F(CLibusbTest, WithoutHotplugEventsTheEventThreadLooksForChangesByItself)
{
    std::atomic<int> waits{0};
    Backends::Libusb::BackendHooks hooks;
    hooks.hotplug = false;
    hooks.beforeEventWait = [&] { ++waits; };
    std::shared_ptr<IUSBBackend> looking = NewBackend(std::move(hooks));
    ASSERT_TRUE(looking);
    CChanges changes;
    looking->SetListener(&changes);

    // Nothing happens on the bus, and the thread goes on waking.
    const int before = waits;
    EXPECT_TRUE(WaitFor([&] { return waits >= before + 3; }, 30s));
    EXPECT_EQ(changes.changes, 0);

    Plug(std::make_shared<CEchoDevice>());
    EXPECT_TRUE(WaitFor([&] { return changes.changes >= 1; }, 30s));
    looking->SetListener(nullptr);
}
}
