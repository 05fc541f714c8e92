// Device bookkeeping: scans, slots, arrivals, removals and what the factory hears.
#include <map>

#include "UsbFixture.h"
#include "platform/SystemError.h"

namespace UsbTest
{
namespace
{
// Counts how often each interface class is enumerated.
class CCountingBackend : public CForwardingUSBBackend
{
public:
    using CForwardingUSBBackend::CForwardingUSBBackend;
    int EnumerateInterfaces(const Guid& interfaceClass, std::vector<USBInterfaceEntry>& entries) override
    {
        // Counted before forwarding, so an enumeration that fails is included.
        ++counts[interfaceClass.ToString()];
        return CForwardingUSBBackend::EnumerateInterfaces(interfaceClass, entries);
    }
    std::map<std::string, int> counts;
};

// Stalls the message-buffer request the first `stalls` times it is asked; counts requests.
class CFlakyDevice : public CEchoDevice
{
public:
    // With 0 stalls the device answers like a normal one and merely counts its requests.
    explicit CFlakyDevice(int stalls) : m_stalls(stalls) {}
    std::optional<ControlAnswer> OnControl(const SetupPacket& setup) override
    {
        ++requests;
        // The message buffer size is a field identification cannot do without, so stalling this
        // one request makes the whole attempt fail.
        if (setup.bmRequestType == 0xC0 && setup.bRequest == MessageBufferRequest && m_stalls > 0)
        {
            --m_stalls;
            return ControlAnswer{true, {}};
        }
        return std::nullopt;
    }
    // Atomic because it is raised while the device is being asked and read by the test.
    std::atomic<int> requests{0};

private:
    std::atomic<int> m_stalls;
};

}

using Kind = CFakeFactory::Report::Kind;

class ManagerIdentifyAgain : public CManagerTest
{
protected:
    void SetUp() override
    {
        CManagerTest::SetUp();
        // Must be set before a test first calls Manager(), because the manager keeps the timing it
        // was made with. The short delay lets the retries fit into a few milliseconds.
        timing.identifyRetryDelayMs = 5;
    }
};

using ManagerRefresh = CManagerTest;

TEST_F(ManagerRefresh, BurstOfDeviceChangesGivesOneScanAndOneArrival)
{
    auto counting = std::make_shared<CCountingBackend>(bus);
    SetBackend(counting);
    // Creates the manager before the device is plugged in, so that it is there to hear the burst
    // of changes.
    Manager();
    bus->Plug(Model());
    for (int i = 0; i < 5; ++i)
        bus->NotifyDevicesChanged();

    ASSERT_TRUE(TestSupport::RunUntil([&] { return !factory.Slots(Kind::Arrived).empty(); }));
    // Waits two more scan delays. A second scan wrongly left pending would run in that time and
    // raise the counts above 1.
    TestSupport::RunFor(2 * std::chrono::milliseconds(CUSBMan::RefreshDelayMs));
    EXPECT_EQ(factory.Slots(Kind::Arrived), std::vector<int>{0});
    EXPECT_EQ(counting->counts,
              (std::map<std::string, int>{{GenericClassGuid.ToString(), 1}, {TraceClassGuid.ToString(), 1},
                                          {MaskelG2ClassGuid.ToString(), 1},
                                          {LegacyOstrelClassGuid.ToString(), 1}}));
}

// The scan's debounce and the pause before a failed identification is tried again are the
// manager's timing: the built-in 250 ms, or what it was made with.
TEST_F(ManagerRefresh, TheScanAndTheRetryWaitAsTheTimingSays)
{
    Manager().ScheduleRefresh();
    EXPECT_EQ(Manager().GetInterval(), 250);
    // The next Manager() call builds a new one, which picks up the timing changed below.
    manager.reset();

    // Divides the built-in delay: 250 ms / 250 leaves the 1 ms expected next.
    timing.delayDivisor = 250;
    timing.identifyRetryDelayMs = 7;
    Manager().ScheduleRefresh();
    EXPECT_EQ(Manager().GetInterval(), 1);
    // Stops the pending scan, so that a timer found running later can only have been started by
    // the failed identification.
    Manager().Stop();
    bus->Plug(std::make_shared<CFlakyDevice>(1));
    Manager().RefreshDevices();
    ASSERT_TRUE(Manager().IsRunning()) << "the failed identification is tried again";
    EXPECT_EQ(Manager().GetInterval(), 7);
}

TEST_F(ManagerRefresh, InstrumentPresentAtStartIsFoundByTheFirstScan)
{
    // Plugged in before the manager exists, so no change notification can lead to it; the
    // scheduled scan has to find it.
    bus->Plug(Model());
    Manager().ScheduleRefresh();
    ASSERT_TRUE(TestSupport::RunUntil([&] { return !factory.Slots(Kind::Arrived).empty(); }));
    EXPECT_EQ(factory.Slots(Kind::Arrived), std::vector<int>{0});
    ASSERT_NE(Manager().GetDeviceInfo(0), nullptr);
    EXPECT_EQ(Manager().GetDeviceInfo(0)->productId, 7);
}

TEST_F(ManagerRefresh, RebootLeavesAndReturnsAsANewDevice)
{
    auto model = Model();
    auto device = bus->Plug(model);
    Manager().ScheduleRefresh();
    ASSERT_TRUE(TestSupport::RunUntil([&] { return factory.Slots(Kind::Arrived).size() == 1; }));
    // Copied before the replug, because the device comes back under a new path.
    const std::string before = device->Path();

    device->Replug();
    ASSERT_TRUE(TestSupport::RunUntil([&] { return factory.Slots(Kind::Arrived).size() == 2; }));
    EXPECT_EQ(factory.Slots(Kind::Removed), std::vector<int>{0});
    // The removal frees slot 0 before the newcomer is given one, so the returning device lands in
    // the same slot.
    EXPECT_EQ(factory.Slots(Kind::Arrived), (std::vector<int>{0, 0}));
    ASSERT_EQ(bus->Devices().size(), 1u);
    EXPECT_NE(bus->Devices()[0]->Path(), before);
    EXPECT_EQ(Manager().FindSlotByPath(before), CUSBMan::NoSlot);
}

TEST_F(ManagerRefresh, PathThatVanishesAndReturnsBetweenScansIsNeitherRemovedNorAdded)
{
    auto device = PlugAndScan(Model());
    const std::string path = device->Path();
    bus->Unplug(device);
    // A scan recognises devices by path. The replacement has the old path, so the scan sees no
    // change and the slot is kept.
    bus->Plug(Model(), path);
    Manager().RefreshDevices();
    EXPECT_EQ(factory.Slots(Kind::Arrived), std::vector<int>{0});
    EXPECT_TRUE(factory.Slots(Kind::Removed).empty());
    EXPECT_EQ(Manager().FindSlotByPath(path), 0);
}

TEST_F(ManagerRefresh, RemovingAnOpenDeviceClosesTheStreamThenReleasesThenReports)
{
    auto device = OpenEcho();
    // Both start at the opposite of what is expected, so a hook that is not called fails the test.
    bool openAtClose = false, inUseAtRemoved = true;
    // The stream must hear of the close while its slot still exists, whereas the factory is told
    // only after the slot has been released and may be reused.
    stream.onClose = [&] { openAtClose = Manager().IsPortOpen(0) && Manager().SlotInUse(0); };
    factory.onRemoved = [&](int slot) { inUseAtRemoved = Manager().SlotInUse(slot); };

    bus->Unplug(device);
    Manager().RefreshDevices();
    EXPECT_EQ(stream.Get(&CFakeStream::closes), 1);
    EXPECT_TRUE(openAtClose);
    EXPECT_EQ(factory.Slots(Kind::Removed), std::vector<int>{0});
    EXPECT_FALSE(inUseAtRemoved);
    EXPECT_EQ(Manager().GetDeviceInfo(0), nullptr);
    EXPECT_TRUE(bus->Devices().empty());
}

TEST_F(ManagerRefresh, DeviceHeldByAnotherProgram)
{
    auto device = bus->Plug(Model());
    device->SetHeldByOtherProgram(true);
    Manager().RefreshDevices();
    ASSERT_EQ(factory.Errors().size(), 1u);
    EXPECT_EQ(factory.Errors()[0].code, USBResult::AlreadyOpened);
    EXPECT_TRUE(factory.Slots(Kind::Arrived).empty());
    // The device keeps its slot although no arrival was reported. That is why opening it is
    // refused as already opened and why its departure is reported later.
    EXPECT_TRUE(Manager().SlotInUse(0));
    EXPECT_EQ(Raised([&] { Manager().OpenPort(0, &stream, true); }), (USBResult{USBResult::AlreadyOpened, 0}));
    EXPECT_FALSE(Manager().IsPortOpen(0));

    bus->Unplug(device);
    Manager().RefreshDevices();
    EXPECT_EQ(factory.Slots(Kind::Removed), std::vector<int>{0});
    EXPECT_FALSE(Manager().SlotInUse(0));
    EXPECT_EQ(stream.calls, 0);
}

TEST_F(ManagerRefresh, TwentyOneDevicesOnTwentySlots)
{
    for (int i = 0; i < 21; ++i)
        bus->Plug(Model());
    Manager().RefreshDevices();
    // Slots 0 to 19 are filled in order. The 21st device gets none and causes no error, but it
    // still counts as known.
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(factory.Slots(Kind::Arrived), expected);
    EXPECT_TRUE(factory.Errors().empty());
    EXPECT_EQ(Manager().GetDeviceCount(), 21);
}

TEST_F(ManagerRefresh, AReleasedSlotGoesToTheFirstKnownDeviceThatHadNone)
{
    // Kept in plugging order: the first 20 take the slots with their own index, and devices 20 and
    // 21 wait.
    std::vector<std::shared_ptr<CVirtualDevice>> devices;
    for (int i = 0; i < 22; ++i)
        devices.push_back(bus->Plug(Model()));
    Manager().RefreshDevices();
    ASSERT_EQ(factory.Slots(Kind::Arrived).size(), 20u);
    factory.Clear();
    // Returns the reports since the last call and clears them, so each step below is judged by
    // itself. Kinds and slots are kept together because their order matters.
    const auto reports = [&] {
        std::vector<std::pair<Kind, int>> seen;
        for (const auto& report : factory.Reports())
            seen.emplace_back(report.kind, report.slot);
        factory.Clear();
        return seen;
    };

    bus->Unplug(devices[4]);
    Manager().RefreshDevices();
    // Removal comes before arrival within one scan, so a listener can drop the old device before
    // slot 4 means the new one.
    EXPECT_EQ(reports(), (std::vector<std::pair<Kind, int>>{{Kind::Removed, 4}, {Kind::Arrived, 4}}));
    EXPECT_EQ(Manager().FindSlotByPath(devices[20]->Path()), 4);
    EXPECT_EQ(Manager().FindSlotByPath(devices[21]->Path()), CUSBMan::NoSlot);

    // A device that left while it waited is not given the next slot.
    bus->Unplug(devices[21]);
    bus->Unplug(devices[0]);
    Manager().RefreshDevices();
    EXPECT_EQ(reports(), (std::vector<std::pair<Kind, int>>{{Kind::Removed, 0}}));
    EXPECT_FALSE(Manager().SlotInUse(0));
    // Of the 22 devices, one left in the first step and two in the second: 22 - 1 - 2 = 19.
    EXPECT_EQ(Manager().GetDeviceCount(), 19);

    // Back at the same path, it is new again.
    bus->Plug(Model(), devices[21]->Path());
    Manager().RefreshDevices();
    EXPECT_EQ(reports(), (std::vector<std::pair<Kind, int>>{{Kind::Arrived, 0}}));
}

TEST_F(ManagerRefresh, LowestFreeSlotIsReused)
{
    auto first = PlugAndScan(Model());
    auto second = PlugAndScan(Model());
    auto third = PlugAndScan(Model());
    // Frees slot 1 between the occupied slots 0 and 2. The next device takes it instead of slot 3,
    // while the count returns to three.
    bus->Unplug(second);
    Manager().RefreshDevices();
    EXPECT_EQ(factory.Slots(Kind::Removed), std::vector<int>{1});

    auto fourth = PlugAndScan(Model());
    EXPECT_EQ(factory.Slots(Kind::Arrived), (std::vector<int>{0, 1, 2, 1}));
    EXPECT_EQ(Manager().FindSlotByPath(fourth->Path()), 1);
    EXPECT_EQ(Manager().GetDeviceCount(), 3);
}

TEST_F(ManagerRefresh, EnumerationFailuresAreReportedAndTheScanGoesOn)
{
    bus->FailEnumeration(TraceClassGuid, Platform::Err::IoFailed);
    auto good = bus->Plug(Model());
    auto bad = bus->Plug(Model());
    bad->FailEnumeration(Platform::Err::NoPermission);
    Manager().RefreshDevices();
    // Both failures carry the same code and differ in the system error. The device's own failure
    // comes first because it turns up in the generic class, which is enumerated before the trace
    // class.
    EXPECT_EQ(factory.Errors(),
              (std::vector<USBResult>{{USBResult::BuildDeviceListFailed, Platform::Err::NoPermission},
                                      {USBResult::BuildDeviceListFailed, Platform::Err::IoFailed}}));
    EXPECT_EQ(factory.Slots(Kind::Arrived), std::vector<int>{0});
    EXPECT_EQ(Manager().FindSlotByPath(good->Path()), 0);
}

TEST_F(ManagerRefresh, SlotQueriesOutOfRangeAreHarmless)
{
    PlugAndScan(Model());
    // One index below the range, the first one past slot 19 and one far beyond it. Queries answer
    // as for an empty slot, and excluding does nothing.
    for (int index : {-1, 20, 255})
    {
        EXPECT_EQ(Manager().GetDeviceInfo(index), nullptr);
        EXPECT_FALSE(Manager().IsPortOpen(index));
        EXPECT_FALSE(Manager().SlotInUse(index));
        Manager().ExcludeDevice(index, true);
    }
    Manager().ExcludeDevice(0, true);
    EXPECT_TRUE(Manager().GetDeviceInfo(0)->excluded);
    // Free slots must not match an empty path, and 19 of them are free here.
    EXPECT_EQ(Manager().FindSlotByPath(""), CUSBMan::NoSlot);
}

TEST_F(ManagerIdentifyAgain, DeviceWhoseIdentificationFailedIsTriedAgainAtTheFollowingScans)
{
    // Two failed identifications, then a good one: reported once, with its message buffer.
    auto flaky = std::make_shared<CFlakyDevice>(2);
    PlugAndScan(flaky);
    EXPECT_TRUE(factory.Reports().empty());
    // A failed identification keeps its slot, which is how later scans know what to try again.
    ASSERT_TRUE(Manager().SlotInUse(0));
    ASSERT_TRUE(TestSupport::RunUntil([&] { return !factory.Reports().empty(); }));
    // Ten retry delays more, enough for a surplus attempt to report the device a second time.
    TestSupport::RunFor(50ms);
    EXPECT_EQ(factory.Slots(Kind::Arrived), std::vector<int>{0});
    ASSERT_NE(Manager().GetDeviceInfo(0), nullptr);
    EXPECT_EQ(Manager().GetDeviceInfo(0)->messageBufferSize, 4096u);
    EXPECT_EQ(Manager().GetDeviceInfo(0)->productId, 7);
}

TEST_F(ManagerIdentifyAgain, DeviceThatNeverAnswersIsLeftAloneAfterAFewAttemptsAndStillRemoved)
{
    // Far more stalls than there are attempts, so the device does not recover during the test.
    auto flaky = std::make_shared<CFlakyDevice>(1000);
    auto device = PlugAndScan(flaky);
    // Measured from the first attempt instead of written down, so the test does not depend on how
    // many requests come before the failing one. The first attempt counts towards
    // IdentifyAttempts.
    const int perAttempt = flaky->requests;
    ASSERT_GT(perAttempt, 0);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return flaky->requests == CUSBMan::IdentifyAttempts * perAttempt; }));
    TestSupport::RunFor(100ms);
    EXPECT_EQ(flaky->requests, CUSBMan::IdentifyAttempts * perAttempt) << "no more attempts after the last";
    EXPECT_TRUE(factory.Reports().empty());

    // Its removal is still reported, and the same device plugged in again is tried afresh.
    bus->Unplug(device);
    Manager().RefreshDevices();
    EXPECT_EQ(factory.Slots(Kind::Removed), std::vector<int>{0});
    // One stall makes a second attempt necessary. It would not be made if the count of failed
    // attempts had survived the removal.
    PlugAndScan(std::make_shared<CFlakyDevice>(1));
    ASSERT_TRUE(TestSupport::RunUntil([&] { return !factory.Slots(Kind::Arrived).empty(); }));
    EXPECT_EQ(factory.Slots(Kind::Arrived), std::vector<int>{0});
}

TEST_F(ManagerIdentifyAgain, DeviceHeldByAnotherProgramIsNotAskedAgain)
{
    // This device would be identified at the first try, so the missing arrival is due to the other
    // program alone.
    auto model = std::make_shared<CFlakyDevice>(0);
    auto device = bus->Plug(model);
    device->SetHeldByOtherProgram(true);
    Manager().RefreshDevices();
    TestSupport::RunFor(50ms);
    // Exactly one error after 50 ms, ten retry delays, shows that no retry was scheduled. The scan
    // passes on the system's busy error, whereas opening such a slot raises the same code with 0.
    EXPECT_EQ(factory.Errors(), (std::vector<USBResult>{{USBResult::AlreadyOpened, Platform::Err::Busy}}));
    EXPECT_EQ(device->OpenCount(), 0);
}
}
