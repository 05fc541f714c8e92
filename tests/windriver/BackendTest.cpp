// The driver backend against a driver that answers as the maker's does: every request's bytes,
// enumeration, the bulk pipes through the real completion port, requests the driver does not
// end, the packet event's requests, and the hidden window. What every backend must do is
// checked in tests/contract.
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "Fixture.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"
#include "platform/WaitableEvent.h"
#include "support/EventLoop.h"

namespace WinDriverTest
{
namespace
{
namespace Driver = Backends::WinDriver;
using Bytes = std::vector<uint8_t>;

// Bytes count up from the seed and wrap at 256, so a shifted or cut copy shows in a comparison.
// FrameOf(1000, 3) begins 3, 4, 5 and reaches 0 again at index 253.
Bytes FrameOf(size_t size, uint8_t seed)
{
    Bytes frame(size);
    for (size_t i = 0; i < size; ++i)
        frame[i] = static_cast<uint8_t>(seed + i);
    return frame;
}

// Hands RunUntil a limit of thirty seconds. Callers wrap the result in ASSERT_TRUE, so a
// completion that never comes fails the test instead of hanging it.
bool Eventually(const std::function<bool()>& done)
{
    return TestSupport::RunUntil(done, std::chrono::seconds(30));
}

// What the listener heard, from whichever thread.
class CListener final : public IUSBBackendListener
{
public:
    // The counter is atomic because it is raised without the lock, while a test may read it from
    // its own thread.
    void OnDevicesChanged() override { ++changes; }
    void OnPowerEvent(USBPowerEvent event) override
    {
        std::lock_guard<std::mutex> guard(lock);
        power.push_back(event);
    }
    // Returns a copy taken under the lock, so the caller can compare it while further events are
    // still being appended.
    std::vector<USBPowerEvent> Power()
    {
        std::lock_guard<std::mutex> guard(lock);
        return power;
    }
    std::atomic<int> changes{0};
    std::mutex lock;
    std::vector<USBPowerEvent> power;
};
}

// One row per operation: the request the driver gets, its input bytes and its output size.
TEST_F(CWinDriverTest, EveryOperationSendsTheDriversRequestWithItsExactBuffers)
{
    const auto device = bus->Plug(std::make_shared<CEchoDevice>());
    Platform::CWaitableEvent event;
    ASSERT_TRUE(event.IsValid());
    // The expected bytes come from the backend's own helper. Their layout is pinned down
    // separately by the test of the eight little-endian bytes, so this test only shows that they
    // reach the driver unchanged.
    const Bytes eventBytes = Driver::EventHandleInput(static_cast<uint64_t>(event.Native()), true);

    struct Row
    {
        const char* operation;
        USBOpenMode mode;
        std::function<int(IUSBBackend&, USBHandle)> call;
        DWORD code;
        Bytes input;
        // The size the driver sees, which need not be the caller's: a text buffer of 10 must still
        // go out as 255, and a packet buffer of 4 as 16.
        DWORD outputSize;
    };
    // These variables are captured by reference in the rows below, so they have to live as long as
    // the table. The buffer holds 255 bytes, the largest size a row passes.
    uint8_t buffer[255] = {};
    uint32_t returned = 0;
    uint8_t index = 0;
    uint16_t number = 0;
    // Rows of one mode run in this order on one shared handle, so the registration has to stay
    // ahead of the unregistration of the same event.
    const std::vector<Row> rows = {
        {"identification text", USBOpenMode::Identify,
         [&](IUSBBackend& b, USBHandle h) { return b.GetIdentificationText(h, buffer, 255, returned); }, 0x222080,
         {}, 255},
        {"identification text into a small buffer", USBOpenMode::Identify,
         [&](IUSBBackend& b, USBHandle h) { return b.GetIdentificationText(h, buffer, 10, returned); }, 0x222080,
         {}, 255},
        {"manufacturer index", USBOpenMode::Identify,
         [&](IUSBBackend& b, USBHandle h) { return b.GetStringIndex(h, StringIndexRequest::Manufacturer, index); },
         0x2220C0, {}, 1},
        {"product index", USBOpenMode::Identify,
         [&](IUSBBackend& b, USBHandle h) { return b.GetStringIndex(h, StringIndexRequest::Product, index); },
         0x2220C4, {}, 1},
        {"serial index", USBOpenMode::Identify,
         [&](IUSBBackend& b, USBHandle h) { return b.GetStringIndex(h, StringIndexRequest::Serial, index); },
         0x2220C8, {}, 1},
        {"interface string index", USBOpenMode::Identify,
         [&](IUSBBackend& b, USBHandle h) { return b.GetStringIndex(h, StringIndexRequest::Interface, index); },
         0x2220CC, {}, 1},
        {"interface number", USBOpenMode::Identify,
         [&](IUSBBackend& b, USBHandle h) { return b.GetInterfaceNumber(h, number); }, 0x2220D0, {}, 2},
        {"device descriptor", USBOpenMode::Identify,
         [&](IUSBBackend& b, USBHandle h) {
             // The encoded setup packet has the descriptor type in the high byte of wValue, hence
             // 00 01, and the length 18 as the little-endian pair 12 00.
             return b.ControlTransfer(h, DescriptorRequest(1, 0, 0, 18).Encode(), buffer, 18, returned);
         },
         0x222100, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 18},
        {"vendor request 8 to the device", USBOpenMode::Identify,
         [&](IUSBBackend& b, USBHandle h) {
             // The first byte, 0xC0, means device to host, vendor type, addressed to the device;
             // the second is the request number 8.
             return b.ControlTransfer(h, DeviceVendorRequest(8, 4).Encode(), buffer, 4, returned);
         },
         0x222100, {0xC0, 0x08, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}, 4},
        {"vendor request 6 to the interface", USBOpenMode::Identify,
         [&](IUSBBackend& b, USBHandle h) {
             // Only the recipient bits of the first byte differ from the device request: 0xC1
             // addresses the interface. The length 255 still takes two bytes, FF 00.
             return b.ControlTransfer(h, InterfaceVendorRequest(6, 0, 255).Encode(), buffer, 255, returned);
         },
         0x222100, {0xC1, 0x06, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00}, 255},
        {"register the packet event", USBOpenMode::Transfer,
         [&](IUSBBackend& b, USBHandle h) { return b.RegisterPacketEvent(h, event.Native()); }, 0x222000,
         eventBytes, 0},
        {"fetch an interrupt packet", USBOpenMode::Transfer,
         [&](IUSBBackend& b, USBHandle h) { return b.FetchInterruptPacket(h, buffer, 16, returned); }, 0x22200C,
         {}, 16},
        {"fetch into a small buffer", USBOpenMode::Transfer,
         [&](IUSBBackend& b, USBHandle h) { return b.FetchInterruptPacket(h, buffer, 4, returned); }, 0x22200C,
         {}, 16},
        {"unregister the packet event", USBOpenMode::Transfer,
         [&](IUSBBackend& b, USBHandle h) { return b.UnregisterPacketEvent(h, event.Native()); }, 0x222004,
         eventBytes, 0},
    };

    // On the overlapped handle the driver may pend a request or end it inside the call.
    const std::vector<std::pair<USBOpenMode, bool>> handles = {
        {USBOpenMode::Identify, false}, {USBOpenMode::Transfer, false}, {USBOpenMode::Transfer, true}};
    // The ten Identify rows run once and the four Transfer rows twice, once pending first and once
    // ended inside the call, which makes 18 checked calls.
    for (const auto& [mode, atOnce] : handles)
    {
        // Set before the open, so that everything done on the handle, including what Open itself
        // asks of the driver, runs in the same way.
        driver->CompleteRequestsAtOnce(atOnce);
        USBHandle handle = USBHandle::Invalid;
        ASSERT_EQ(backend->Open(PathOf(device), mode, handle), 0);
        for (const Row& row : rows)
        {
            if (row.mode != mode)
                continue;
            SCOPED_TRACE(row.operation);
            SCOPED_TRACE(atOnce ? "ended inside the call" : "pending first");
            // Drops what the open and the rows before it sent, so the count of one below belongs
            // to this row's call alone.
            driver->ForgetRequests();
            EXPECT_EQ(row.call(*backend, handle), 0);
            const std::vector<Request> requests = driver->Requests();
            // This has to be an ASSERT: the lines after it index the first request, which would
            // not exist if the call had sent nothing.
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].code, row.code);
            EXPECT_EQ(requests[0].input, row.input);
            EXPECT_EQ(requests[0].outputSize, row.outputSize);
            // Synchronous for the caller; on the overlapped handle with a record of its own.
            EXPECT_EQ(requests[0].overlapped, mode == USBOpenMode::Transfer);
        }
        EXPECT_EQ(backend->Close(handle), 0);
    }
}

TEST_F(CWinDriverTest, AnswersComeBackAsTheDriverGaveThem)
{
    const auto device = bus->Plug(std::make_shared<CEchoDevice>());
    USBHandle handle = USBHandle::Invalid;
    ASSERT_EQ(backend->Open(PathOf(device), USBOpenMode::Identify, handle), 0);

    uint8_t text[255] = {};
    uint32_t length = 0;
    ASSERT_EQ(backend->GetIdentificationText(handle, text, sizeof text, length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), length), "Tavrin Generic USB Driver 2.1");
    // A buffer shorter than the text is no error: the first 6 bytes are delivered and the length
    // says 6. The request table shows that the driver was still asked for 255.
    ASSERT_EQ(backend->GetIdentificationText(handle, text, 6, length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), length), "Tavrin");

    uint8_t index = 0;
    const std::vector<std::pair<StringIndexRequest, uint8_t>> indices = {
        {StringIndexRequest::Manufacturer, 1}, {StringIndexRequest::Product, 2},
        {StringIndexRequest::Serial, 3}, {StringIndexRequest::Interface, 4}};
    for (const auto& [which, expected] : indices)
    {
        ASSERT_EQ(backend->GetStringIndex(handle, which, index), 0);
        EXPECT_EQ(index, expected);
    }
    // Starts at a value other than the expected 0, so an output that was never written cannot pass
    // for an answer.
    uint16_t number = 0xFFFF;
    ASSERT_EQ(backend->GetInterfaceNumber(handle, number), 0);
    EXPECT_EQ(number, 0);

    uint8_t descriptor[18] = {};
    ASSERT_EQ(backend->ControlTransfer(handle, DescriptorRequest(1, 0, 0, 18).Encode(), descriptor, 18, length), 0);
    EXPECT_EQ(length, 18u);
    // Bytes 8 and 9 of a device descriptor are the vendor id and bytes 10 and 11 the product id,
    // both low byte first.
    EXPECT_EQ(descriptor[8] | descriptor[9] << 8, MakerVendorId());
    EXPECT_EQ(descriptor[10] | descriptor[11] << 8, 7);
    // The data stage is as long as the output buffer; more than wLength is never reported.
    uint8_t head[255] = {};
    // The setup packet asks for 2 bytes while the buffer has room for 255. The reported length
    // must follow the 2, or the caller would take untouched buffer bytes for data.
    ASSERT_EQ(backend->ControlTransfer(handle, DescriptorRequest(3, 1, 0x0409, 2).Encode(), head, 255, length), 0);
    EXPECT_EQ(length, 2u);
    // The first byte is the length of the whole descriptor, not of the 2 bytes fetched: a 2-byte
    // header plus 5 UTF-16 units of 2 bytes gives 12.
    EXPECT_EQ(head[0], 12) << "\"Vorla\" as a string descriptor";
    // A stall is a failure with the driver's error, not an answer.
    EXPECT_NE(backend->ControlTransfer(handle, DeviceVendorRequest(7, 2).Encode(), head, 2, length), 0);
    EXPECT_EQ(backend->Close(handle), 0);
}

TEST_F(CWinDriverTest, EventHandleTravelsAsEightLittleEndianBytesInA64BitProcess)
{
    // The two expectations below hold only in a 64-bit process, so a 32-bit build stops here at
    // compile time.
    static_assert(sizeof(void*) == 8, "the program is built 64-bit");
    EXPECT_FALSE(Driver::IsWow64()) << "a 64-bit process is not under 32-bit emulation";
    EXPECT_TRUE(Driver::EventHandleTakesEightBytes());

    struct Row
    {
        uint64_t value;
        // Chooses the width of the result. The value 0x1A4 gives A4 01 00 00 when false, and the
        // same bytes followed by four zeros when true.
        bool eight;
        Bytes bytes;
    };
    const std::vector<Row> rows = {
        {0x1A4, false, {0xA4, 0x01, 0x00, 0x00}},
        {0x1A4, true, {0xA4, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // A 32-bit handle value is zero-extended, never sign-extended.
        {0x80000004, true, {0x04, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
        {0x80000004, false, {0x04, 0x00, 0x00, 0x80}},
        {0x0000012345678ABCull, true, {0xBC, 0x8A, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Driver::EventHandleInput(row.value, row.eight), row.bytes) << std::hex << row.value;
}

// The test driver is as strict as the driver contract: a request of the wrong size is refused.
TEST_F(CWinDriverTest, TheTestDriverRefusesRequestsOfTheWrongSize)
{
    const auto device = bus->Plug(std::make_shared<CEchoDevice>());
    const std::string narrow = PathOf(device);
    // Widening char by char is right only for ASCII, so a path with other characters would need a
    // real conversion here.
    const std::wstring path(narrow.begin(), narrow.end());
    const Driver::Win32Calls& calls = CTestDriver::Calls();
    // Opened without FILE_FLAG_OVERLAPPED, which is what allows the DeviceIoControl calls below to
    // pass no OVERLAPPED record.
    HANDLE file = calls.CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    struct Row
    {
        DWORD code;
        DWORD inputSize;
        DWORD outputSize;
    };
    // Each row gets one size wrong against the table of operations: 254 for 255, 2 for 1, 1 for 2,
    // a 7-byte setup packet for 8, 8 for 16, and a 4-byte event handle for 8.
    const std::vector<Row> rows = {{0x222080, 0, 254}, {0x2220C0, 0, 2}, {0x2220D0, 0, 1},
                                   {0x222100, 7, 18},  {0x22200C, 0, 8}, {0x222000, 4, 0}};
    uint8_t input[8] = {};
    uint8_t output[255] = {};
    for (const Row& row : rows)
    {
        DWORD got = 0;
        ::SetLastError(0);
        EXPECT_FALSE(calls.DeviceIoControl(file, row.code, input, row.inputSize, output, row.outputSize, &got,
                                           nullptr));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << std::hex << row.code;
    }
    // Each refusal is noted as one misuse. The notes have to be dropped before the test ends,
    // because TearDown expects a driver with none.
    EXPECT_EQ(driver->Misuses().size(), rows.size());
    EXPECT_TRUE(calls.CloseHandle(file));
    driver->ForgetMisuses(); // what it noted was asked for here
}

TEST_F(CWinDriverTest, EnumerationListsEachClassAtTheDriversPathsAndGrowsTheDetailBuffer)
{
    const auto generic = bus->Plug(std::make_shared<CEchoDevice>());
    DeviceIdentity traceIdentity = DeviceIdentity::Instrument();
    traceIdentity.interfaceClass = TraceClassGuid;
    const auto trace = bus->Plug(std::make_shared<CEchoDevice>(traceIdentity));
    // A path longer than the first detail buffer.
    const auto longOne = bus->Plug(std::make_shared<CEchoDevice>(), "virtual-1-" + std::string(700, '7') + ":1.0");

    std::vector<USBInterfaceEntry> entries;
    ASSERT_EQ(backend->EnumerateInterfaces(GenericClassGuid, entries), 0);
    // The trace device is plugged in between the two generic ones but must not show up here. The
    // two that remain are listed in the order they were plugged in.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, PathOf(generic));
    EXPECT_EQ(entries[0].error, 0);
    EXPECT_EQ(entries[1].path, PathOf(longOne));
    EXPECT_EQ(entries[1].error, 0);

    entries.clear();
    ASSERT_EQ(backend->EnumerateInterfaces(TraceClassGuid, entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    // The path is built from the class as well as the device, so the trace class has to be passed
    // in place of PathOf's default.
    EXPECT_EQ(entries[0].path, PathOf(trace, TraceClassGuid));

    // A member that cannot be described is listed with its error, the others still are.
    generic->FailEnumeration(Platform::Err::IoFailed);
    entries.clear();
    // The failure of one member does not become the result of the call, which stays 0; the caller
    // learns of it from that entry's error and its empty path.
    ASSERT_EQ(backend->EnumerateInterfaces(GenericClassGuid, entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "");
    EXPECT_EQ(entries[0].error, Platform::Err::IoFailed);
    EXPECT_EQ(entries[1].path, PathOf(longOne));

    // A class the system cannot list at all.
    bus->FailEnumeration(MaskelG2ClassGuid, Platform::Err::NoMemory);
    // Emptied first, so that the check for an empty list shows that the failed call added nothing.
    // Here the error is the return value, since there is no entry to carry it.
    entries.clear();
    EXPECT_EQ(backend->EnumerateInterfaces(MaskelG2ClassGuid, entries), Platform::Err::NoMemory);
    EXPECT_TRUE(entries.empty());
}

TEST_F(CWinDriverTest, BulkTransfersCompleteThroughThePortOnTheBackendsThread)
{
    const auto device = bus->Plug(std::make_shared<CEchoDevice>());
    USBHandle handle = USBHandle::Invalid;
    ASSERT_EQ(backend->Open(PathOf(device), USBOpenMode::Transfer, handle), 0);
    CCompletions sink;
    // The key 5 is the caller's own mark. It must come back in each completion, next to the
    // handle, so that a sink can tell whose transfer ended.
    ASSERT_EQ(backend->BindCompletions(handle, &sink, 5), 0);

    std::vector<uint8_t> readBuffer(TransferBufferSize);
    const Bytes frame = FrameOf(1000, 3);
    // The read goes out before the write, so it is already outstanding when the device echoes the
    // frame.
    ASSERT_EQ(backend->SubmitBulkRead(handle, readBuffer.data(), TransferBufferSize), 0);
    // A second read while one is outstanding is turned away at once. It must not produce a
    // completion either: the two seen below are the first read and the write.
    EXPECT_EQ(backend->SubmitBulkRead(handle, readBuffer.data(), TransferBufferSize), Platform::Err::Busy);
    ASSERT_EQ(backend->SubmitBulkWrite(handle, frame.data(), static_cast<uint32_t>(frame.size())), 0);
    ASSERT_TRUE(Eventually([&] { return sink.Count() == 2; }));

    // The read and the write may complete in either order, so the loop checks only what both
    // share; afterwards it is enough that the two transfers differ.
    const std::vector<USBCompletion> seen = sink.Seen();
    for (const USBCompletion& completion : seen)
    {
        EXPECT_EQ(completion.key, 5);
        EXPECT_EQ(completion.handle, handle);
        EXPECT_EQ(completion.error, 0);
        EXPECT_EQ(completion.bytes, 1000u);
    }
    EXPECT_NE(seen[0].transfer, seen[1].transfer);
    // Only the frame's 1000 bytes are compared; the read buffer may be longer, and what lies
    // behind them is not looked at.
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), readBuffer.begin()));
    // Completions must not be posted from inside a Submit call, which would run the sink on the
    // submitting thread.
    for (const std::thread::id thread : sink.Threads())
        EXPECT_NE(thread, std::this_thread::get_id());
    // The completion thread runs one step above normal, as the manager's I/O threads do.
    for (const int priority : sink.Priorities())
        EXPECT_EQ(priority, THREAD_PRIORITY_ABOVE_NORMAL);

    // The next read starts from the completion on: no transfer is left marked outstanding.
    ASSERT_EQ(backend->SubmitBulkRead(handle, readBuffer.data(), TransferBufferSize), 0);
    ASSERT_EQ(backend->SubmitBulkWrite(handle, frame.data(), 10), 0);
    // Counts run on over the whole test: two from the first exchange and two from this one.
    ASSERT_TRUE(Eventually([&] { return sink.Count() == 4; }));

    // A frame that waits already ends the read inside ReadFile; its completion still comes
    // through the port, once.
    const Bytes waiting = FrameOf(77, 0x30);
    // Queued before the read is submitted, which is what makes the read find its data at once.
    device->QueueBulkIn(waiting);
    ASSERT_EQ(backend->SubmitBulkRead(handle, readBuffer.data(), TransferBufferSize), 0);
    ASSERT_TRUE(Eventually([&] { return sink.Count() == 5; }));
    // Index 4 is the fifth completion. The four before it were waited for, so it can only come
    // from this read.
    EXPECT_EQ(sink.Seen()[4].transfer, USBTransfer::Read);
    EXPECT_EQ(sink.Seen()[4].bytes, 77u);
    EXPECT_EQ(sink.Seen()[4].error, 0);
    EXPECT_TRUE(std::equal(waiting.begin(), waiting.end(), readBuffer.begin()));
    EXPECT_EQ(backend->Close(handle), 0);
    // Closing with nothing outstanding posts nothing more. A sixth completion would mean that the
    // read that ended at once was reported twice.
    EXPECT_EQ(sink.Count(), 5u);
}

// A stale frame that arrives just as the drop gives up waiting (between its wait and its cancel)
// ends that read with data: the drop goes on, and the frame behind it goes too.
TEST_F(CWinDriverTest, AStaleFrameThatBeatsTheCancelDoesNotEndTheDrop)
{
    const auto device = bus->Plug(std::make_shared<CEchoDevice>());
    // Has to be arranged before the open, because the drop of stale frames happens within Open.
    driver->QueueBeforeNextReadCancel({FrameOf(18, 0xA0), FrameOf(30, 0xB0)});
    USBHandle handle = USBHandle::Invalid;
    ASSERT_EQ(backend->Open(PathOf(device), USBOpenMode::Transfer, handle), 0);
    // Had the drop stopped after the read that brought the 18-byte frame, the 30-byte one would
    // still be queued, and the first real read would get it.
    EXPECT_EQ(device->QueuedBulkIn(), 0u);
    EXPECT_EQ(backend->Close(handle), 0);
}

// A driver that neither ends a request nor heeds its cancel: the request gives up once the
// cancel has had its time, and the driver keeps a record, an event and an output buffer of the
// request's own, never the caller's. Nothing else waits for it: the handle still closes.
TEST_F(CWinDriverTest, ARequestThatIgnoresItsCancelTimesOutAndLeavesItsRecordsToTheDriver)
{
    // Short limits: what is measured is that the waits end, not how long they take.
    backend.reset();
    // Two limits of 50 ms make up the 100 ms that the guard below refers to. The new backend then
    // takes the place of the fixture's, so TearDown ends it before the driver.
    Driver::CreatedBackend created = Driver::CreateBackend(CTestDriver::Calls(), {50, 50});
    ASSERT_TRUE(created.backend) << created.error;
    backend = created.backend;
    const auto device = bus->Plug(std::make_shared<CEchoDevice>());
    Platform::CWaitableEvent event;
    ASSERT_TRUE(event.IsValid());

    uint8_t packet[16];
    // A value the driver is not expected to return, used to see that a failed fetch leaves the
    // count alone.
    uint32_t returned = 77;
    struct Row
    {
        const char* operation;
        DWORD code;
        std::function<int(USBHandle)> call;
    };
    const std::vector<Row> rows = {
        {"fetch an interrupt packet", Driver::GetEventPacketRequest,
         [&](USBHandle h) { return backend->FetchInterruptPacket(h, packet, sizeof packet, returned); }},
        {"register the packet event", Driver::RegisterEventRequest,
         [&](USBHandle h) { return backend->RegisterPacketEvent(h, event.Native()); }},
        {"unregister it in the close", Driver::UnregisterEventRequest,
         [&](USBHandle h) {
             // The registration has to go through before the hold is set, so that the close has an
             // event to unregister and its request is the one that gets stuck.
             backend->RegisterPacketEvent(h, event.Native());
             driver->HoldRequests(Driver::UnregisterEventRequest);
             return backend->Close(h);
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.operation);
        // A known pattern, refilled for each row: had the driver been given this buffer, its late
        // answer would overwrite the 0x11 bytes.
        std::memset(packet, 0x11, sizeof packet);
        USBHandle handle = USBHandle::Invalid;
        ASSERT_EQ(backend->Open(PathOf(device), USBOpenMode::Transfer, handle), 0);
        // The close row sets its hold inside its own call, after registering; setting one here as
        // well would be too early.
        if (row.code != Driver::UnregisterEventRequest)
            driver->HoldRequests(row.code);
        // The call runs on a thread of its own, so the test can wait for it with a limit and still
        // release the driver if it hangs.
        std::packaged_task<int()> task([&] { return row.call(handle); });
        std::future<int> result = task.get_future();
        std::thread caller(std::move(task));
        // A guard against a hang (the request's own waits are 100 ms), not a measurement.
        const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Read before the release: the count of 1 proves that the driver still had the request
        // when the caller got its answer.
        const int held = driver->HeldRequests();
        // The driver ends the request late, writing its answer where it was told to.
        driver->ReleaseHeldRequests();
        // Joined before the ASSERT on the result, since leaving the test with a joinable thread
        // would terminate the program. The release above comes first so that a hung call can end
        // and the join return.
        caller.join();
        ASSERT_TRUE(ended) << "the request waited for the driver without limit";
        EXPECT_EQ(held, 1);
        if (row.code == Driver::UnregisterEventRequest)
        {
            EXPECT_EQ(result.get(), 0) << "a refused unregistration does not keep the handle open";
            // This row's call was the close itself, so the file must be gone already and the
            // handle is not closed a second time.
            EXPECT_EQ(driver->OpenFiles(), 0);
            continue;
        }
        EXPECT_EQ(result.get(), Platform::Err::TimedOut);
        EXPECT_EQ(returned, 77u);
        // Checked after the late answer was written, so it covers the driver's write as well as
        // the backend's failure path.
        EXPECT_EQ(Bytes(packet, packet + sizeof packet), Bytes(sizeof packet, 0x11))
            << "output parameters are left alone on failure";
        EXPECT_EQ(backend->Close(handle), 0);
    }
}

// Close forgets the packet event with the driver.
TEST_F(CWinDriverTest, CloseUnregistersThePacketEventWithTheDriver)
{
    const auto device = bus->Plug(std::make_shared<CEchoDevice>());
    USBHandle handle = USBHandle::Invalid;
    ASSERT_EQ(backend->Open(PathOf(device), USBOpenMode::Transfer, handle), 0);
    Platform::CWaitableEvent event;
    ASSERT_EQ(backend->RegisterPacketEvent(handle, event.Native()), 0);
    // Forgets the registration, so the single request left is the one that Close sends.
    driver->ForgetRequests();
    ASSERT_EQ(backend->Close(handle), 0);
    const std::vector<Request> requests = driver->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, static_cast<DWORD>(0x222004));
}

TEST_F(CWinDriverTest, TheHiddenWindowTellsTheListenerOfDeviceChangesAndPower)
{
    const std::vector<HWND> windows = CTestDriver::EventWindows();
    ASSERT_EQ(windows.size(), 1u);
    HWND window = windows[0];
    EXPECT_FALSE(::IsWindowVisible(window));
    // Masked and compared with the whole constant, because it combines several style bits and all
    // of them have to be set.
    EXPECT_EQ(static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)) & WS_OVERLAPPEDWINDOW,
              static_cast<DWORD>(WS_OVERLAPPEDWINDOW));
    RECT rect{};
    ASSERT_TRUE(::GetWindowRect(window, &rect));
    EXPECT_EQ(rect.right - rect.left, 200);
    EXPECT_EQ(rect.bottom - rect.top, 150);
    // A top-level window is needed: Windows does not deliver broadcasts, power messages among
    // them, to message-only or child windows.
    EXPECT_EQ(::GetParent(window), nullptr);
    EXPECT_EQ(driver->Registrations(), 4) << "one per interface class";
    const std::vector<GUID> classes = driver->RegisteredClasses();
    ASSERT_EQ(classes.size(), EnumerationOrder.size());
    for (size_t i = 0; i < classes.size(); ++i)
    {
        EXPECT_EQ(classes[i].Data1, EnumerationOrder[i].data1);
        EXPECT_EQ(std::memcmp(classes[i].Data4, EnumerationOrder[i].data4.data(), 8), 0);
    }
    // All classes report to the one window, so a device change of whichever class reaches the same
    // listener.
    for (HWND registered : driver->RegisteredWindows())
        EXPECT_EQ(registered, window);

    CListener listener;
    backend->SetListener(&listener);
    const auto device = bus->Plug(std::make_shared<CEchoDevice>());
    EXPECT_EQ(listener.changes, 1) << "the message was sent, and answered, before Plug returned";
    device->Unplug();
    EXPECT_EQ(listener.changes, 2);
    const std::vector<DeviceMessage> sent = driver->SentMessages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(sent[1].event, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(sent[0].path, device->Path());

    bus->Suspend();
    bus->Resume();
    // The order counts too: one suspend followed by one resume, which is reported as the automatic
    // kind.
    EXPECT_EQ(listener.Power(),
              (std::vector<USBPowerEvent>{USBPowerEvent::Suspending, USBPowerEvent::ResumeAutomatic}));
    EXPECT_EQ(driver->PowerMessages(), 2) << "both answered TRUE";

    // The listener is a local that dies before TearDown resets the backend, so the pointer must be
    // cleared while the backend still runs.
    backend->SetListener(nullptr);
    bus->Plug(std::make_shared<CEchoDevice>());
    EXPECT_EQ(listener.changes, 2) << "a cleared listener hears nothing";
}

// Without a completion port no transfer could ever complete: the program ends, as it always has.
TEST(CWinDriverStartTest, WithoutACompletionPortTheProgramEndsWithExitCodeMinusOne)
{
    // The statement runs in a child process, so ending the program does not end the test run. Both
    // the exit code and the text on stderr are checked; a backend that did start would reach
    // exit(0) and fail the code.
    EXPECT_EXIT(
        {
            Platform::SetTraceSink([](std::string_view line) {
                // The trace line is a string_view and need not end in a null byte, so its length
                // is passed as the precision.
                std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            });
            auto bus = std::make_shared<CVirtualBus>(Timeline::Instant);
            CTestDriver failing(bus);
            failing.FailPortCreation(ERROR_NOT_ENOUGH_MEMORY);
            Driver::CreateBackend(CTestDriver::Calls());
            std::fprintf(stderr, "the backend started\n");
            std::exit(0);
        },
        testing::ExitedWithCode(-1), "CUSBMan::Init: CreateIoCompletionPort: ");
}

// The table of the real system functions, under a system without the maker's driver.
TEST(CWinDriverSystemTest, OnTheSystemsOwnCallsTheBackendStartsAndFindsNothing)
{
    Driver::CreatedBackend created = Driver::CreateBackend(Driver::SystemCalls());
    ASSERT_TRUE(created.backend) << created.error;
    for (const Guid& cls : EnumerationOrder)
    {
        std::vector<USBInterfaceEntry> entries;
        // A class without devices is an empty list and a result of 0, not an error.
        EXPECT_EQ(created.backend->EnumerateInterfaces(cls, entries), 0);
        EXPECT_TRUE(entries.empty());
    }
    USBHandle handle = USBHandle::Invalid;
    // Only a nonzero result is asked for, since the exact error is up to the system the test runs
    // on.
    EXPECT_NE(created.backend->Open("\\\\?\\usb#vid_0000#none#{cb3ed981-6125-4047-bc2a-292e370cc89a}",
                                    USBOpenMode::Identify, handle),
              0);
}
}
