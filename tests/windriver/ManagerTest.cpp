// The USB manager, unchanged, over the driver backend: a whole identification's requests, the
// enumeration order of the classes, arrival and removal through the hidden window, a device
// held elsewhere, an open slot's frames and packets, and suspend and resume.
#include <cwchar>
#include <optional>

#include "platform/SystemError.h"

#include "Fixture.h"
#include "olvar/usb/USBMan.h"
#include "support/EventLoop.h"
#include "usb/UsbFixture.h"

namespace WinDriverTest
{
namespace
{
using UsbTest::CFakeFactory;
using UsbTest::CFakeStream;
using Report = CFakeFactory::Report;
using Bytes = std::vector<uint8_t>;

class CManagerTest : public CWinDriverTest
{
protected:
    void SetUp() override
    {
        CWinDriverTest::SetUp();
        SetBackend(backend);
    }
    void TearDown() override
    {
        manager.reset();
        CWinDriverTest::TearDown();
    }
    CUSBMan& Start()
    {
        manager = std::make_unique<CUSBMan>(&factory, 20);
        manager->ScheduleRefresh();
        return *manager;
    }
    bool RunUntilReports(size_t count)
    {
        return TestSupport::RunUntil([&] { return factory.Reports().size() >= count; }, std::chrono::seconds(30));
    }

    CFakeFactory factory;
    CFakeStream stream;
    std::unique_ptr<CUSBMan> manager;
};

// A request as the table below writes it: the code, the input bytes, the output size.
struct Wire
{
    DWORD code;
    Bytes input;
    DWORD outputSize;
    bool operator==(const Wire&) const = default;
};

void PrintTo(const Wire& wire, std::ostream* out)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%06lX", wire.code);
    *out << code << " in {";
    for (const uint8_t byte : wire.input)
    {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", byte);
        *out << hex;
    }
    *out << " } out " << wire.outputSize;
}

Wire Control(Bytes setup, DWORD outputSize)
{
    return {0x222100, std::move(setup), outputSize};
}
}

TEST_F(CManagerTest, AWholeIdentificationSendsExactlyTheseRequests)
{
    bus->Plug(std::make_shared<CEchoDevice>(DeviceIdentity::Instrument()));
    driver->ForgetRequests();
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    ASSERT_EQ(factory.Slots(Report::Arrived), std::vector<int>{0});

    std::vector<Wire> identification;
    for (const Request& request : driver->Requests())
        if (!request.transferHandle)
        {
            EXPECT_FALSE(request.overlapped);
            identification.push_back({request.code, request.input, request.outputSize});
        }
    // The strings: "Vorla" (index 1, 12 bytes as a descriptor), "Ostrel 3" (2, 18),
    // "OST3-000123" (3, 24), "Control" (4, 16); the interface is number 0.
    const std::vector<Wire> expected = {
        {0x222080, {}, 255},
        Control({0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 18),
        {0x2220C0, {}, 1},
        Control({0x80, 0x06, 0x01, 0x03, 0x09, 0x04, 0x02, 0x00}, 2),
        Control({0x80, 0x06, 0x01, 0x03, 0x09, 0x04, 0x0C, 0x00}, 255),
        {0x2220C4, {}, 1},
        Control({0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0x02, 0x00}, 2),
        Control({0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0x12, 0x00}, 255),
        {0x2220CC, {}, 1},
        Control({0x80, 0x06, 0x04, 0x03, 0x09, 0x04, 0x02, 0x00}, 2),
        Control({0x80, 0x06, 0x04, 0x03, 0x09, 0x04, 0x10, 0x00}, 255),
        {0x2220D0, {}, 2},
        Control({0xC1, 0x09, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 2),
        Control({0xC1, 0x06, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00}, 255),
        Control({0xC0, 0x08, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}, 4),
        Control({0xC0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 2),
        Control({0xC0, 0x05, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 2),
        {0x2220C8, {}, 1},
        Control({0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 0x02, 0x00}, 2),
        Control({0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 0x18, 0x00}, 255),
        Control({0xC0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 2),
        Control({0xC0, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 2),
        Control({0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 2),
        Control({0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 2),
    };
    EXPECT_EQ(identification, expected);

    const USBDeviceInfo* info = manager->GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->legacyDriver);
    EXPECT_EQ(info->productId, 7);
    EXPECT_EQ(info->manufacturer, "Vorla");
    EXPECT_EQ(info->productName, "Ostrel 3");
    EXPECT_EQ(info->serialNumber, "OST3-000123");
    EXPECT_EQ(info->description, "Vorla Ostrel 3");
    EXPECT_EQ(info->messageBufferSize, 4096u);
    EXPECT_TRUE(info->registersEvents);
}

// A legacy driver (its text begins with "TAVRNUSB", or it does not answer the text request) is
// asked nothing else: the class's defaults stand.
TEST_F(CManagerTest, ALegacyDriverIsAskedForItsTextOnly)
{
    const std::vector<std::optional<std::string>> texts = {std::string("TAVRNUSB 1.3"), std::nullopt};
    DeviceIdentity identity = DeviceIdentity::Instrument();
    identity.interfaceClass = LegacyOstrelClassGuid;
    for (const auto& text : texts)
    {
        identity.driverText = text;
        bus->Plug(std::make_shared<CEchoDevice>(identity));
    }
    Start();
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(factory.Slots(Report::Arrived), (std::vector<int>{0, 1}));
    std::vector<DWORD> codes;
    for (const Request& request : driver->Requests())
        codes.push_back(request.code);
    EXPECT_EQ(codes, (std::vector<DWORD>{0x222080, 0x222080}));
    for (int slot = 0; slot < 2; ++slot)
    {
        const USBDeviceInfo* info = manager->GetDeviceInfo(slot);
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(info->legacyDriver);
        EXPECT_EQ(info->productId, LegacyOstrelProductId);
        EXPECT_FALSE(info->registersEvents);
    }
}

TEST_F(CManagerTest, EveryRefreshListsTheFourClassesOnceInTheirOrder)
{
    Start();
    ASSERT_TRUE(TestSupport::RunUntil([&] { return driver->ListedClasses().size() >= 4; }, std::chrono::seconds(30)));
    // A change that changes nothing sends no message.
    bus->NotifyDevicesChanged();
    EXPECT_TRUE(driver->SentMessages().empty());
    // A second refresh, from the arrival the window hears.
    bus->Plug(std::make_shared<CEchoDevice>());
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(driver->SentMessages().size(), 1u);
    const std::vector<GUID> listed = driver->ListedClasses();
    ASSERT_GE(listed.size(), 4u);
    EXPECT_EQ(listed.size() % 4, 0u);
    for (size_t i = 0; i < listed.size(); ++i)
    {
        const Guid& wanted = EnumerationOrder[i % 4];
        EXPECT_EQ(listed[i].Data1, wanted.data1) << "listing " << i;
    }
}

TEST_F(CManagerTest, ArrivalAndRemovalReachTheManagerThroughTheHiddenWindow)
{
    Start();
    ASSERT_TRUE(TestSupport::RunUntil([&] { return driver->ListedClasses().size() >= 4; }, std::chrono::seconds(30)));
    // Nobody asks for a scan from here on: the window's messages drive them.
    auto echo = std::make_shared<CEchoDevice>();
    const auto device = bus->Plug(echo);
    ASSERT_TRUE(RunUntilReports(1));
    EXPECT_EQ(factory.Slots(Report::Arrived), std::vector<int>{0});

    device->Unplug();
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(factory.Slots(Report::Removed), std::vector<int>{0});
    EXPECT_FALSE(manager->SlotInUse(0));

    // It comes back as a new device at a new path.
    bus->Plug(echo);
    ASSERT_TRUE(RunUntilReports(3));
    EXPECT_EQ(factory.Slots(Report::Arrived), (std::vector<int>{0, 0}));
    EXPECT_TRUE(factory.Errors().empty());
    const std::vector<DeviceMessage> sent = driver->SentMessages();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(sent[1].event, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(sent[2].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_NE(sent[2].path, sent[0].path);
}

TEST_F(CManagerTest, ADeviceHeldByAnotherProgramIsReportedAsAlreadyOpened)
{
    const auto device = bus->Plug(std::make_shared<CEchoDevice>());
    device->SetHeldByOtherProgram(true);
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    ASSERT_EQ(factory.Errors().size(), 1u);
    EXPECT_EQ(factory.Errors()[0].code, USBResult::AlreadyOpened);
    EXPECT_TRUE(manager->SlotInUse(0));
    device->Unplug();
    ASSERT_TRUE(RunUntilReports(2));
    EXPECT_EQ(factory.Slots(Report::Removed), std::vector<int>{0});
}

TEST_F(CManagerTest, AnOpenSlotCarriesFramesAndPacketsAndSleepsThroughASuspension)
{
    const auto device = bus->Plug(std::make_shared<CEchoDevice>());
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    manager->OpenPort(0, &stream, true);
    ASSERT_TRUE(manager->IsPortOpen(0));

    const Bytes frame = UsbTest::Frame(1000, 3);
    int marker = 0;
    const int32_t writeId = manager->WriteAsync(0, frame.data(), 1000, &marker);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return stream.ReadCount() == 1 && stream.WriteCount() == 1; },
                                      std::chrono::seconds(30)));
    EXPECT_EQ(stream.Get(&CFakeStream::writes)[0].writeId, writeId);
    EXPECT_EQ(stream.Get(&CFakeStream::writes)[0].context, &marker);
    EXPECT_EQ(stream.Get(&CFakeStream::reads)[0].bytes, frame);

    const Bytes packet = UsbTest::Frame(EventPacketSize, 7);
    device->QueueInterrupt(packet);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return stream.InterruptCount() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(stream.Get(&CFakeStream::interrupts)[0].bytes, packet);

    // Suspended, a frame that arrives is not reported and no read is started again; after the
    // resume the read starts and takes the next frame. The suspension reaches the manager
    // before Suspend returns (the window's message is sent, and the manager's hop to the main
    // thread queued, inside it); the first wait hands it to the main thread.
    bus->Suspend();
    TestSupport::RunUntil([] { return false; }, std::chrono::milliseconds(100));
    manager->WriteAsync(0, frame.data(), 20, nullptr);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return stream.WriteCount() == 2; }, std::chrono::seconds(30)));
    bus->Settle();
    // The echo's read completion is queued now; the completion thread takes completions in
    // order, so once the next write is reported the echo has been taken, and dropped, while the
    // slot was still suspended (with a clock instead, a busy machine could take it after the
    // resume). That write's own echo waits in the device: no read is outstanding.
    manager->WriteAsync(0, frame.data(), 30, nullptr);
    ASSERT_TRUE(TestSupport::RunUntil([&] { return stream.WriteCount() == 3; }, std::chrono::seconds(30)));
    EXPECT_EQ(stream.ReadCount(), 1u);
    bus->Resume();
    ASSERT_TRUE(TestSupport::RunUntil([&] { return stream.ReadCount() == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(stream.Get(&CFakeStream::reads)[1].bytes.size(), 30u);
    EXPECT_EQ(driver->PowerMessages(), 2);

    manager->ClosePort(0);
    EXPECT_FALSE(manager->IsPortOpen(0));
    EXPECT_EQ(stream.ErrorCount(), 0u);
}

// The manager's completion thread hands the reads to the streams one step above normal.
TEST_F(CManagerTest, TheCompletionThreadHandsOnReadsOneStepAboveNormal)
{
    bus->Plug(std::make_shared<CEchoDevice>());
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    std::atomic<int> priority{THREAD_PRIORITY_ERROR_RETURN};
    stream.onRead = [&] { priority = ::GetThreadPriority(::GetCurrentThread()); };
    manager->OpenPort(0, &stream, true);
    const Bytes frame = UsbTest::Frame(64, 3);
    manager->WriteAsync(0, frame.data(), 64, nullptr);
    // The read is counted before onRead runs: wait for what onRead saw.
    ASSERT_TRUE(TestSupport::RunUntil([&] { return priority.load() != THREAD_PRIORITY_ERROR_RETURN; },
                                      std::chrono::seconds(30)));
    EXPECT_EQ(priority.load(), THREAD_PRIORITY_ABOVE_NORMAL);
    manager->ClosePort(0);
    stream.onRead = nullptr;
}

// The listener thread takes the packets one step above normal, as the completion thread does
// (the packets it fetches at the open are the main thread's).
TEST_F(CManagerTest, TheListenerFetchesPacketsOneStepAboveNormal)
{
    const auto device = bus->Plug(std::make_shared<CEchoDevice>());
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    manager->OpenPort(0, &stream, true);
    driver->ForgetRequests();
    device->QueueInterrupt(UsbTest::Frame(EventPacketSize, 7));
    // The packet reaches the stream before the listener asks again and finds the queue empty:
    // wait for both fetches.
    const auto fetches = [&] {
        std::vector<Request> found;
        for (const Request& request : driver->Requests())
            if (request.code == 0x22200C)
                found.push_back(request);
        return found;
    };
    ASSERT_TRUE(TestSupport::RunUntil([&] { return stream.InterruptCount() == 1 && fetches().size() >= 2; },
                                      std::chrono::seconds(30)))
        << "the packet, then the empty queue";
    for (const Request& request : fetches())
    {
        EXPECT_NE(request.thread, std::this_thread::get_id());
        EXPECT_EQ(request.priority, THREAD_PRIORITY_ABOVE_NORMAL);
    }
    manager->ClosePort(0);
}

// A handle the completion port does not take: code 19 with the system's error, and the slot
// counts as open (its handle is held) until it is closed.
TEST_F(CManagerTest, AHandleThePortDoesNotTakeIsCode19AndStaysOpenUntilClosed)
{
    bus->Plug(std::make_shared<CEchoDevice>());
    Start();
    ASSERT_TRUE(RunUntilReports(1));
    driver->FailPortTie(ERROR_NOT_ENOUGH_MEMORY);
    std::optional<USBResult> raised;
    try
    {
        manager->OpenPort(0, &stream, true);
    }
    catch (const XUSBException& failure)
    {
        raised = failure.GetResult();
    }
    ASSERT_TRUE(raised);
    EXPECT_EQ(*raised, (USBResult{USBResult::CreateIoCompletionPortFailed, ERROR_NOT_ENOUGH_MEMORY}));
    EXPECT_EQ(GetResultText(*raised).ToStdString().rfind("Unable to create IOCompletionPort: ", 0), 0u)
        << GetResultText(*raised);
    EXPECT_TRUE(manager->IsPortOpen(0));
    EXPECT_EQ(driver->OpenFiles(), 1);
    manager->ClosePort(0);
    EXPECT_FALSE(manager->IsPortOpen(0));
    EXPECT_EQ(driver->OpenFiles(), 0);
    EXPECT_EQ(stream.calls, 0);
}

// The maker's driver not installed: the instrument is a USB device of the maker's vendor id
// with no interface of the four classes. Each refresh tells it, as a listing that found a
// device it cannot use; a device of another maker, or one beside an instrument the driver
// serves, is nobody's concern.
TEST_F(CManagerTest, AMakersDeviceWithoutItsDriverIsReportedAtEveryRefresh)
{
    const auto id = [](const wchar_t* format, unsigned vendor) {
        wchar_t text[64];
        std::swprintf(text, 64, format, vendor);
        return std::wstring(text);
    };
    const unsigned maker = MakerVendorId();
    const struct
    {
        const char* name;
        std::vector<std::wstring> ids;
        bool instrumentWithDriver;
        bool reported;
    } cases[] = {
        {"the maker's", {id(L"USB\\VID_%04X&PID_0007&REV_0100", maker), id(L"USB\\VID_%04X&PID_0007", maker)},
         false, true},
        {"in lower case, the id alone", {id(L"usb\\vid_%04x", maker)}, false, true},
        {"another maker's", {id(L"USB\\VID_%04X&PID_0007", (maker + 1) & 0xFFFF)}, false, false},
        {"a longer vendor number", {id(L"USB\\VID_%04X0&PID_0007", maker)}, false, false},
        {"not a USB id", {id(L"HID\\VID_%04X&PID_0007", maker)}, false, false},
        {"beside an instrument with its driver", {id(L"USB\\VID_%04X&PID_0007", maker)}, true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        factory.Clear();
        driver->OfferDeviceWithoutDriver(c.ids);
        std::shared_ptr<CVirtualDevice> instrument;
        if (c.instrumentWithDriver)
            instrument = bus->Plug(std::make_shared<CEchoDevice>(DeviceIdentity::Instrument()));
        CUSBMan& usb = Start();
        ASSERT_TRUE(TestSupport::RunUntil([&] { return usb.GetRefreshCount() >= 1; }, std::chrono::seconds(30)));
        usb.ScheduleRefresh();
        ASSERT_TRUE(TestSupport::RunUntil([&] { return usb.GetRefreshCount() >= 2; }, std::chrono::seconds(30)));
        std::vector<USBResult> errors = factory.Errors();
        if (c.reported)
        {
            ASSERT_EQ(errors.size(), 2u);
            for (const USBResult& error : errors)
            {
                EXPECT_EQ(error.code, USBResult::BuildDeviceListFailed);
                EXPECT_EQ(error.systemError, static_cast<uint32_t>(Platform::Err::NoDriver));
            }
        }
        else
        {
            EXPECT_TRUE(errors.empty());
        }
        EXPECT_EQ(factory.Slots(Report::Arrived).size(), c.instrumentWithDriver ? 1u : 0u);
        manager.reset();
        if (instrument)
            instrument->Unplug();
        driver->ForgetDevicesWithoutDriver();
    }
}
}
