// The USB manager, unchanged, on the libusb backend: identification, a slot's transfers and
// interrupt packets, hotplug, a device held by another program, missing access rights and a
// device unplugged while open, all through libusb's real code path.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "LibusbFixture.h"
#include "olvar/usb/USBMan.h"
#include "platform/SystemError.h"
#include "support/EventLoop.h"

namespace LibusbTest
{
namespace
{
using UsbTest::CFakeFactory;
using UsbTest::CFakeStream;
using Report = CFakeFactory::Report;

// Runs a real manager over the fixture's backend, with a fake factory and a fake stream recording
// what it reports. A test plugs its device, changes timing if it needs to, calls Start, and then
// waits on the number of reports.
class CManagerTest : public CLibusbTest
{
protected:
    void SetUp() override
    {
        CLibusbTest::SetUp();
        SetBackend(backend);
    }
    void TearDown() override
    {
        // The manager must go while the backend it works on still exists, so it is destroyed
        // before the base class takes the rest down.
        manager.reset();
        CLibusbTest::TearDown();
    }

    // The manager starts as the factory starts it: the first scan 250 ms later.
    CUSBMan& Start()
    {
        manager = std::make_unique<CUSBMan>(&factory, 20, timing);
        manager->ScheduleRefresh();
        return *manager;
    }

    // The count is the total since the test began, not the number of new reports: a test waits for
    // 1 after the arrival, 2 after the removal and 3 after the return.
    bool RunUntilReports(size_t count)
    {
        return TestSupport::RunUntil([&] { return factory.Reports().size() >= count; });
    }

    // Turns a thrown USB failure into a value the test can compare. An action that throws nothing
    // gives Success with system error 0; other exception types pass through.
    static USBResult Raised(const std::function<void()>& action)
    {
        try
        {
            action();
        }
        catch (const XUSBException& failure)
        {
            return failure.GetResult();
        }
        return {USBResult::Success, 0};
    }

    CFakeFactory factory;
    Timing timing; // the manager's, set before it is made
    CFakeStream stream;
    std::unique_ptr<CUSBMan> manager;
};

// Stalls the message-buffer request the first time it is asked.
class CMessageBufferOnceStalled final : public CEchoDevice
{
public:
    std::optional<ControlAnswer> OnControl(const SetupPacket& setup) override
    {
        // The flag is tested last, so other requests do not use up the stall. exchange returns the
        // old value: false on the first matching request, which stalls, and true on later ones,
        // which fall through. 0xC0 is a vendor request to the device that reads data.
        if (setup.bmRequestType == 0xC0 && setup.bRequest == MessageBufferRequest && !m_stalled.exchange(true))
            return ControlAnswer{true, {}};
        return std::nullopt;
    }

private:
    std::atomic<bool> m_stalled{false};
};

// The part of a path before the address: bus, port chain, configuration and interface.
std::string Place(const std::string& path)
{
    // A path without '@' comes back whole, since find then gives npos.
    return path.substr(0, path.find('@'));
}
}

TEST_F(CManagerTest, IdentifiesAnInstrumentFromItsDescriptorsAndVendorRequests)
{
    // The identity's values come back below as product 7, mode 0, version 0x0315, build 371 and a
    // message buffer of 8192 bytes.
    const std::string path = Plug(std::make_shared<CEchoDevice>(DeviceIdentity::Instrument(7, 0, 0x0315, 371, 8192)));
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    ASSERT_EQ(factory.Slots(Report::Arrived), std::vector<int>{0});

    const USBDeviceInfo* info = manager->GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->legacyDriver);
    EXPECT_EQ(info->vendorId, MakerVendorId());
    EXPECT_EQ(info->productId, 7);
    EXPECT_EQ(info->mode, 0);
    EXPECT_EQ(info->interfaceNumber, 0);
    EXPECT_EQ(info->osVersion, 0x0315);
    EXPECT_EQ(info->osBuild, 371);
    EXPECT_EQ(info->messageBufferSize, 8192u);
    EXPECT_EQ(info->imageType, 0);
    EXPECT_EQ(info->buildType, 0);
    EXPECT_EQ(info->vendorWord0, 1);
    EXPECT_EQ(info->vendorWord1, 0);
    EXPECT_EQ(info->manufacturer, "Vorla");
    EXPECT_EQ(info->productName, "Ostrel 3");
    EXPECT_EQ(info->serialNumber, "OST3-000123");
    EXPECT_EQ(info->interfaceName, "Control");
    EXPECT_EQ(info->description, "Vorla Ostrel 3");
    EXPECT_TRUE(info->registersEvents);
    EXPECT_EQ(manager->GetDeviceCount(), 1);
    EXPECT_TRUE(manager->SlotInUse(0));
    (void)path;
}

TEST_F(CManagerTest, OpenSlotCarriesFramesBothWaysAndInterruptPackets)
{
    auto echo = std::make_shared<CEchoDevice>();
    Plug(echo);
    std::shared_ptr<CVirtualDevice> device = bus->Devices().back();
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    manager->OpenPort(0, &stream, true);
    ASSERT_TRUE(manager->IsPortOpen(0));

    const std::vector<uint8_t> frame = Frame(1000, 3);
    // Only the address of marker matters: it is a unique value to recognise when the write's
    // completion hands the context back.
    int marker = 0;
    void* const context = &marker;
    const int32_t writeId = manager->WriteAsync(0, frame.data(), 1000, context);
    // Waits for both completions, as the end of the write and the arrival of the echoed frame need
    // not come in a fixed order.
    ASSERT_TRUE(TestSupport::RunUntil([&] { return stream.ReadCount() == 1 && stream.WriteCount() == 1; }));
    const auto writes = stream.Get(&CFakeStream::writes);
    EXPECT_EQ(writes[0].result.code, USBResult::Success);
    EXPECT_EQ(writes[0].bytes, 1000u);
    EXPECT_EQ(writes[0].context, context);
    EXPECT_EQ(writes[0].writeId, writeId);
    EXPECT_EQ(stream.Get(&CFakeStream::reads)[0].bytes, frame);

    // The read is re-armed from the main thread: a second frame arrives as well.
    manager->WriteAsync(0, frame.data(), 10, nullptr);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return stream.ReadCount() == 2; }));
    // Ten bytes were written from the same buffer, so the read must report just the first ten and
    // nothing left over from the longer frame.
    EXPECT_EQ(stream.Get(&CFakeStream::reads)[1].bytes, std::vector<uint8_t>(frame.begin(), frame.begin() + 10));

    const std::vector<uint8_t> packet = Frame(EventPacketSize, 7);
    device->QueueInterrupt(packet);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return stream.InterruptCount() == 1; }));
    EXPECT_EQ(stream.Get(&CFakeStream::interrupts)[0].result.code, USBResult::Success);
    EXPECT_EQ(stream.Get(&CFakeStream::interrupts)[0].bytes, packet);

    manager->ClosePort(0);
    EXPECT_FALSE(manager->IsPortOpen(0));
    // Closing ends the transfers still waiting for data, and that must not reach the stream as an
    // error.
    EXPECT_EQ(stream.ErrorCount(), 0u);
}

TEST_F(CManagerTest, HotplugReportsRemovalAndTheReturnAtANewAddressOnTheSamePort)
{
    auto echo = std::make_shared<CEchoDevice>();
    const std::string first = Plug(echo);
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    ASSERT_EQ(factory.Slots(Report::Arrived), std::vector<int>{0});

    // Nobody asks for a scan from here on: libusb's hotplug events drive them.
    bus->Devices().back()->Unplug();
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(factory.Slots(Report::Removed), std::vector<int>{0});
    EXPECT_FALSE(manager->SlotInUse(0));

    // The same model goes back on the bus, so only the address may tell the second arrival from
    // the first.
    bus->Plug(echo);
    ASSERT_TRUE(RunUntilReports(3));
    // Arrivals add up over the test: the second 0 shows that the slot freed by the removal was
    // used again.
    EXPECT_EQ(factory.Slots(Report::Arrived), (std::vector<int>{0, 0}));
    ASSERT_EQ(Paths(GenericClassGuid).size(), 1u);
    const std::string second = Paths(GenericClassGuid)[0];
    EXPECT_NE(second, first);
    EXPECT_EQ(Place(second), Place(first));
    EXPECT_TRUE(factory.Errors().empty());
}

TEST_F(CManagerTest, DeviceHeldByAnotherProgramIsReportedAndItsRemovalStillCounted)
{
    const std::string path = Plug(std::make_shared<CEchoDevice>());
    // A second backend has a libusb context of its own, so its hold on the device looks to the
    // manager like that of another program.
    std::shared_ptr<IUSBBackend> other = NewBackend();
    USBHandle theirs = USBHandle::Invalid;
    ASSERT_EQ(other->Open(path, USBOpenMode::Transfer, theirs), 0);

    Start();
    ASSERT_TRUE(RunUntilReports(1));
    ASSERT_EQ(factory.Errors().size(), 1u);
    EXPECT_EQ(factory.Errors()[0].code, USBResult::AlreadyOpened);
    EXPECT_EQ(GetResultText(factory.Errors()[0]), "Device already opened by another application");
    EXPECT_TRUE(factory.Slots(Report::Arrived).empty());
    // The device was never reported as arrived, yet it keeps its slot; the removal expected below
    // is reported for that slot.
    EXPECT_TRUE(manager->SlotInUse(0));

    ASSERT_EQ(other->Close(theirs), 0);
    bus->Devices().back()->Unplug();
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(factory.Slots(Report::Removed), std::vector<int>{0});
}

TEST_F(CManagerTest, WithoutAccessRightsTheInstrumentIsFoundAndOpeningItSaysWhy)
{
    Plug(std::make_shared<CEchoDevice>());
    // Rights are taken away before the first scan and stay away until the test ends, so both the
    // identification and the later OpenPort run without them.
    CWithoutAccessRights noRights(NodeOf(bus->Devices().back()).nodeFile);
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    ASSERT_EQ(factory.Slots(Report::Arrived), std::vector<int>{0});
    const USBDeviceInfo* info = manager->GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    // What the descriptors tell is enough for the stream's filter (product 7, mode 0).
    EXPECT_EQ(info->productId, 7);
    EXPECT_EQ(info->mode, 0);
    // The version is not among the descriptors and has to be asked of an opened device, so 0xFFFF
    // stands in its place.
    EXPECT_EQ(info->osVersion, 0xFFFF);

    const USBResult result = Raised([&] { manager->OpenPort(0, &stream, true); });
    EXPECT_EQ(result.code, USBResult::OpenFailed);
    // The result carries two codes: what the manager was doing, and the system's reason, from
    // which the text after the colon is made.
    EXPECT_EQ(result.systemError, static_cast<uint32_t>(Platform::Err::NoPermission));
    EXPECT_EQ(GetResultText(result), "Unable to open device: Permission denied");
    EXPECT_FALSE(manager->IsPortOpen(0));
}

TEST_F(CManagerTest, InstrumentUnpluggedWhileOpenIsClosedAndRemovedWithoutHanging)
{
    Plug(std::make_shared<CEchoDevice>());
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    manager->OpenPort(0, &stream, true);
    // The device stops taking writes, so the frame below is still under way when the device is
    // unplugged.
    bus->Devices().back()->StallWrites(true);
    const std::vector<uint8_t> frame = Frame(64, 1);
    manager->WriteAsync(0, frame.data(), 64, nullptr);

    bus->Devices().back()->Unplug();
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(factory.Slots(Report::Removed), std::vector<int>{0});
    // Exactly one close: the removal closes the port by itself, without a ClosePort from the test.
    EXPECT_EQ(stream.Get(&CFakeStream::closes), 1);
    EXPECT_FALSE(manager->IsPortOpen(0));
    EXPECT_FALSE(manager->SlotInUse(0));
    // The write the device never took ended with a failure; the read without data is not reported.
    const auto writes = stream.Get(&CFakeStream::writes);
    for (const auto& write : writes)
        EXPECT_EQ(write.result.code, USBResult::BulkWriteFailed);
    EXPECT_EQ(stream.ReadCount(), 0u);
}

TEST_F(CManagerTest, UnansweredIdentificationHoldsTheScanBrieflyAndIsTriedAgain)
{
    timing.identifyRetryDelayMs = 50;
    Plug(std::make_shared<CEchoDevice>());
    bridge->SilenceControlRequests(true);
    // Made here and not through Start, so that no scan is scheduled and the direct call below is
    // the one being timed.
    manager = std::make_unique<CUSBMan>(&factory, 20, timing);

    // The counter may already include requests made while the device was plugged in, so only the
    // difference belongs to this scan.
    const uint64_t before = bridge->Counters().controlTransfers;
    const auto start = std::chrono::steady_clock::now();
    manager->RefreshDevices();
    const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("a device that answers no control request holds the scan for %.3f s (%llu requests)\n", held,
                static_cast<unsigned long long>(bridge->Counters().controlTransfers - before));
    RecordProperty("unanswered_scan_seconds", std::to_string(held));
    // One request means the silent device costs the scan a single timeout, not one for each thing
    // the identification asks.
    EXPECT_EQ(bridge->Counters().controlTransfers - before, 1u) << "given up at the first request";
    EXPECT_TRUE(factory.Reports().empty());
    // No report yet, but the slot is held for the device while its identification is still to be
    // tried again.
    ASSERT_TRUE(manager->SlotInUse(0));

    // It answers again: a following scan finds it, complete.
    bridge->SilenceControlRequests(false);
    // The test asks for no further scan: the manager's own retry, set to 50 ms above, has to bring
    // this report.
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(factory.Slots(Report::Arrived), std::vector<int>{0});
    const USBDeviceInfo* info = manager->GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->productId, 7);
    EXPECT_EQ(info->mode, 0);
    EXPECT_EQ(info->messageBufferSize, 4096u);
}

TEST_F(CManagerTest, InstrumentWhoseMessageBufferRequestStalledOnceIsFoundWithItsBuffer)
{
    // Set before Start, which hands timing to the manager; the short delay keeps the wait for the
    // second attempt brief.
    timing.identifyRetryDelayMs = 50;
    Plug(std::make_shared<CMessageBufferOnceStalled>());
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    // A single arrival: the stalled first attempt must not have been reported as an instrument of
    // its own.
    EXPECT_EQ(factory.Slots(Report::Arrived), std::vector<int>{0});
    const USBDeviceInfo* info = manager->GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->messageBufferSize, 4096u) << "not a 0-byte message buffer";
}
}
