// A slot's I/O: open and close, reads re-armed from the main thread, writes and their ids,
// interrupt packets, refusals, suspend and resume.
#include <condition_variable>
#include <thread>
#include <vector>

#include "UsbFixture.h"
#include "platform/SystemError.h"

namespace UsbTest
{
namespace
{
// Runs a hook right after the first bulk read has been started, and keeps the completion
// sink so that a test can post what no real transfer would.
class CHookBackend : public CForwardingUSBBackend
{
public:
    using CForwardingUSBBackend::CForwardingUSBBackend;
    int BindCompletions(USBHandle handle, IUSBCompletionSink* completionSink, uint8_t key) override
    {
        sink = completionSink;
        boundHandle = handle;
        boundKey = key;
        return CForwardingUSBBackend::BindCompletions(handle, completionSink, key);
    }
    int SubmitBulkRead(USBHandle handle, uint8_t* buffer, uint32_t size) override
    {
        const int error = CForwardingUSBBackend::SubmitBulkRead(handle, buffer, size);
        if (afterFirstRead)
            std::exchange(afterFirstRead, nullptr)();
        return error;
    }
    std::function<void()> afterFirstRead;
    IUSBCompletionSink* sink = nullptr;
    USBHandle boundHandle = USBHandle::Invalid;
    uint8_t boundKey = 0;
};

// Holds the next interrupt fetch once armed (the listener's), until the test lets it go on.
class CFetchGate : public CForwardingUSBBackend
{
public:
    using CForwardingUSBBackend::CForwardingUSBBackend;
    int FetchInterruptPacket(USBHandle handle, uint8_t* buffer, uint32_t size, uint32_t& returned) override
    {
        if (armed.exchange(false))
        {
            std::unique_lock<std::mutex> lock(m_lock);
            held = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return released; });
        }
        return CForwardingUSBBackend::FetchInterruptPacket(handle, buffer, size, returned);
    }
    bool WaitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, 10s, [&] { return held; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        released = true;
        m_changed.notify_all();
    }
    std::atomic<bool> armed{false};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool held = false;
    bool released = false;
};

// Holds, until released, the listener's next fetch, the first fetch it makes without a handle
// (a wake-up that outlived its session), and the next open for transfers.
class COpenRaceGate : public CForwardingUSBBackend
{
public:
    using CForwardingUSBBackend::CForwardingUSBBackend;
    int FetchInterruptPacket(USBHandle handle, uint8_t* buffer, uint32_t size, uint32_t& returned) override
    {
        if (holdFirst.exchange(false))
            Hold(firstHeld, firstReleased);
        else if (handle == USBHandle::Invalid && holdFetch.exchange(false))
            Hold(fetchHeld, fetchReleased);
        return CForwardingUSBBackend::FetchInterruptPacket(handle, buffer, size, returned);
    }
    int Open(const std::string& path, USBOpenMode mode, USBHandle& handle) override
    {
        if (mode == USBOpenMode::Transfer && holdOpen.exchange(false))
            Hold(openHeld, openReleased);
        return CForwardingUSBBackend::Open(path, mode, handle);
    }
    // Waits up to timeout for flag; returns it.
    bool Wait(const bool& flag, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return flag; });
    }
    void Set(bool& flag)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        flag = true;
        m_changed.notify_all();
    }
    std::atomic<bool> holdFirst{false};
    std::atomic<bool> holdFetch{false};
    std::atomic<bool> holdOpen{false};
    bool firstHeld = false, firstReleased = false, fetchHeld = false, fetchReleased = false;
    bool openHeld = false, openReleased = false;

private:
    void Hold(bool& held, const bool& released)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return released; });
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
};

std::vector<uint8_t> Packet(int number)
{
    return {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number), 0, 0, 0, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0x5A};
}
}

class PortIO : public CManagerTest
{
protected:
    bool RunUntilReads(size_t count)
    {
        return TestSupport::RunUntil([&] { return stream.ReadCount() >= count; });
    }
};

TEST_F(PortIO, EchoRoundTripAndReadReArmedOnlyFromTheMainThread)
{
    auto device = OpenEcho();
    int context = 0;
    const auto frame = Frame(64, 1);
    const int32_t id = Manager().WriteAsync(0, frame.data(), 64, &context);
    ASSERT_TRUE(WaitFor([&] { return stream.ReadCount() == 1 && stream.WriteCount() == 1; }));
    {
        const auto reads = stream.Get(&CFakeStream::reads);
        EXPECT_EQ(reads[0].result, (USBResult{0, 0}));
        EXPECT_EQ(reads[0].bytes, frame);
        const auto writes = stream.Get(&CFakeStream::writes);
        EXPECT_EQ(writes[0].result, (USBResult{0, 0}));
        EXPECT_EQ(writes[0].bytes, 64u);
        EXPECT_EQ(writes[0].context, &context);
        EXPECT_EQ(writes[0].writeId, id);
    }

    // No read is outstanding until the main thread has run.
    device->QueueBulkIn(Frame(8, 2));
    EXPECT_FALSE(WaitFor([&] { return stream.ReadCount() == 2; }, 100ms));
    EXPECT_EQ(device->QueuedBulkIn(), 1u);
    ASSERT_TRUE(RunUntilReads(2));
    EXPECT_EQ(stream.Get(&CFakeStream::reads)[1].bytes, Frame(8, 2));

    // A synchronous write reports its completion too, without a context.
    EXPECT_EQ(Manager().WriteSync(0, frame.data(), 16), 16u);
    ASSERT_TRUE(RunUntilReads(3));
    ASSERT_TRUE(WaitFor([&] { return stream.WriteCount() == 2; }));
    EXPECT_EQ(stream.Get(&CFakeStream::writes)[1].context, nullptr);
    EXPECT_EQ(stream.Get(&CFakeStream::writes)[1].bytes, 16u);
    EXPECT_EQ(stream.ErrorCount(), 0u);
}

TEST_F(PortIO, ConsecutiveWriteIdsCarryTheirContexts)
{
    OpenEcho();
    int contexts[3] = {};
    std::vector<int32_t> ids;
    for (int& context : contexts)
        ids.push_back(Manager().WriteAsync(0, Frame(10, 3).data(), 10, &context));
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[1] + 1);
    ASSERT_TRUE(WaitFor([&] { return stream.WriteCount() == 3; }));
    const auto writes = stream.Get(&CFakeStream::writes);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(writes[i].writeId, ids[i]);
        EXPECT_EQ(writes[i].context, &contexts[i]);
    }
}

TEST_F(PortIO, RefusalsWriteNothing)
{
    OpenEcho();
    std::vector<uint8_t> big(TransferBufferSize + 1, 0xAB);
    struct Case
    {
        const char* name;
        std::function<void()> action;
        USBResult expected;
    } const cases[] = {
        {"async write too long", [&] { Manager().WriteAsync(0, big.data(), TransferBufferSize + 1, nullptr); },
         {USBResult::BulkWriteFailed, Platform::Err::TooLong}},
        {"sync write too long", [&] { Manager().WriteSync(0, big.data(), TransferBufferSize + 1); },
         {USBResult::BulkWriteFailed, Platform::Err::TooLong}},
        {"write to no slot", [&] { Manager().WriteAsync(255, big.data(), 4, nullptr); },
         {USBResult::BulkWriteFailed, Platform::Err::NoDevice}},
        {"write to a closed slot", [&] { Manager().WriteSync(1, big.data(), 4); },
         {USBResult::BulkWriteFailed, Platform::Err::BadHandle}},
        {"open no slot", [&] { Manager().OpenPort(255, &stream, true); }, {USBResult::OpenFailed, Platform::Err::NoDevice}},
        {"open a free slot", [&] { Manager().OpenPort(1, &stream, true); }, {USBResult::OpenFailed, Platform::Err::NoDevice}},
        {"open an open slot", [&] { Manager().OpenPort(0, &stream, true); }, {USBResult::AlreadyOpened, 0}},
        {"second read", [&] { Manager().ReadAsync(0, nullptr, 0); }, {USBResult::ReadAlreadyPending, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Raised(c.action), c.expected) << c.name;
    ASSERT_TRUE(Manager().IsReadPending(0));
    EXPECT_TRUE(echo->Received().empty());
    EXPECT_TRUE(Manager().IsPortOpen(0));

    // The largest write there is goes through and comes back whole.
    big.resize(TransferBufferSize);
    Manager().WriteAsync(0, big.data(), TransferBufferSize, nullptr);
    ASSERT_TRUE(WaitFor([&] { return stream.ReadCount() == 1; }));
    EXPECT_EQ(stream.Get(&CFakeStream::reads)[0].bytes, big);
    Manager().ClosePort(1); // not open: nothing
}

// Holds the write completions the backend posts, as a completion thread that a busy computer
// does not run would, until the test lets them through.
class CLateWriteCompletions : public CForwardingUSBBackend, private IUSBCompletionSink
{
public:
    using CForwardingUSBBackend::CForwardingUSBBackend;
    int BindCompletions(USBHandle handle, IUSBCompletionSink* completionSink, uint8_t key) override
    {
        m_sink = completionSink;
        return CForwardingUSBBackend::BindCompletions(handle, this, key);
    }
    bool WaitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, 10s, [&] { return !m_held.empty(); });
    }
    void Release()
    {
        std::vector<USBCompletion> held;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_hold = false;
            held.swap(m_held);
        }
        for (const auto& completion : held)
            m_sink->Post(completion);
    }

private:
    void Post(const USBCompletion& completion) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_hold && completion.transfer == USBTransfer::Write)
            {
                m_held.push_back(completion);
                m_changed.notify_all();
                return;
            }
        }
        m_sink->Post(completion);
    }
    IUSBCompletionSink* m_sink = nullptr;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_hold = true;
    std::vector<USBCompletion> m_held;
};

TEST_F(PortIO, AWriteWaitsForAPreviousCompletionThatComesLate)
{
    auto late = std::make_shared<CLateWriteCompletions>(bus);
    SetBackend(late);
    OpenEcho();
    int first = 0, second = 0;
    Manager().WriteAsync(0, Frame(4, 1).data(), 4, &first);
    ASSERT_TRUE(late->WaitUntilHeld());
    // The device took the first frame; only its completion is late, as when the completion
    // thread is not run for a while.
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        late->Release();
    });
    EXPECT_EQ(Raised([&] { Manager().WriteAsync(0, Frame(4, 2).data(), 4, &second); }).code, 0);
    releaser.join();
    ASSERT_TRUE(WaitFor([&] { return stream.WriteCount() == 2; }));
    const auto writes = stream.Get(&CFakeStream::writes);
    EXPECT_EQ(writes[0].context, &first);
    EXPECT_EQ(writes[1].context, &second);
    EXPECT_EQ(stream.ErrorCount(), 0u);
}

// A device that accepts nothing: an asynchronous write gives up after the same 5 s a synchronous
// write waits for its own data, a synchronous one after 100 ms.
TEST_F(PortIO, PreviousWriteThatNeverEndsKeepsTheSlotBusy)
{
    auto device = OpenEcho();
    device->StallWrites(true);
    int first = 0;
    Manager().WriteAsync(0, Frame(4, 1).data(), 4, &first);
    EXPECT_EQ(Raised([&] { Manager().WriteAsync(0, Frame(4, 2).data(), 4, nullptr); }),
              (USBResult{USBResult::BulkWriteFailed, Platform::Err::Busy}));
    EXPECT_EQ(Raised([&] { Manager().WriteSync(0, Frame(4, 3).data(), 4); }),
              (USBResult{USBResult::BulkWriteFailed, Platform::Err::Busy}));

    device->StallWrites(false);
    ASSERT_TRUE(WaitFor([&] { return stream.WriteCount() == 1; }));
    EXPECT_EQ(stream.Get(&CFakeStream::writes)[0].context, &first);
    EXPECT_EQ(echo->Received(), std::vector<std::vector<uint8_t>>{Frame(4, 1)});
    Manager().WriteAsync(0, Frame(4, 4).data(), 4, nullptr);
}

TEST_F(PortIO, WriteSyncTimeoutKeepsTheWriteBusyUntilItsCompletion)
{
    auto device = OpenEcho();
    device->StallWrites(true);
    const auto frame = Frame(32, 9);
    EXPECT_EQ(Raised([&] { Manager().WriteSync(0, frame.data(), 32); }),
              (USBResult{USBResult::BulkWriteFailed, Platform::Err::IoIncomplete}));
    // The backend still owns the transfer: no other write may start.
    EXPECT_EQ(Raised([&] { Manager().WriteAsync(0, frame.data(), 32, nullptr); }),
              (USBResult{USBResult::BulkWriteFailed, Platform::Err::Busy}));

    device->StallWrites(false);
    ASSERT_TRUE(WaitFor([&] { return stream.WriteCount() == 1; }));
    EXPECT_EQ(stream.Get(&CFakeStream::writes)[0].bytes, 32u);
    EXPECT_EQ(echo->Received(), std::vector<std::vector<uint8_t>>{frame});
    ASSERT_TRUE(WaitFor([&] {
        return Raised([&] { Manager().WriteAsync(0, frame.data(), 32, nullptr); }).code == 0;
    }));
}

TEST_F(PortIO, StalePacketsAreDiscardedUpTo1024)
{
    echo = Model(DeviceIdentity::Instrument(7));
    auto device = PlugAndScan(echo);
    ASSERT_TRUE(Manager().GetDeviceInfo(0)->registersEvents);
    for (int i = 0; i < 1500; ++i)
        device->QueueInterrupt(Packet(i));
    // After packet 7 (below) the fetch fails, and packet 8 comes while the listener is still
    // draining (between its delivery of packet 7 and its next fetch): the failure is reported
    // at once, and again when the listener wakes for packet 8, which set the event meanwhile.
    stream.onInterrupt = [&](size_t count) {
        if (count != 477)
            return;
        device->FailInterruptFetch(Platform::Err::IoFailed);
        device->QueueInterrupt(Packet(8));
    };
    Manager().OpenPort(0, &stream, true);

    // 1024 were thrown away; the driver still had the rest queued when the event was registered.
    ASSERT_TRUE(WaitFor([&] { return stream.InterruptCount() == 476; }));
    EXPECT_EQ(stream.Get(&CFakeStream::interrupts)[0].bytes, Packet(1024));
    EXPECT_EQ(device->QueuedInterrupts(), 0u);

    device->QueueInterrupt(Packet(7));
    ASSERT_TRUE(WaitFor([&] { return stream.InterruptCount() >= 479; }));
    const auto interrupts = stream.Get(&CFakeStream::interrupts);
    EXPECT_EQ(interrupts[476].result, (USBResult{0, 0}));
    EXPECT_EQ(interrupts[476].bytes, Packet(7));
    for (size_t i = 477; i < interrupts.size(); ++i)
    {
        EXPECT_EQ(interrupts[i].result, (USBResult{USBResult::InterruptReadFailed, Platform::Err::IoFailed}));
        EXPECT_TRUE(interrupts[i].bytes.empty());
    }
}

TEST_F(PortIO, FailedOpensLeaveTheSlotClosedAndTheDeviceFree)
{
    struct Case
    {
        const char* name;
        std::function<void(CVirtualDevice&)> fault;
        USBResult expected;
    } const cases[] = {
        {"no permission", [](CVirtualDevice& d) { d.FailOpen(Platform::Err::NoPermission); }, {USBResult::OpenFailed, Platform::Err::NoPermission}},
        {"held by another program", [](CVirtualDevice& d) { d.SetHeldByOtherProgram(true); },
         {USBResult::AlreadyOpened, 0}},
        {"stale packets cannot be fetched", [](CVirtualDevice& d) { d.FailInterruptFetch(Platform::Err::IoFailed); },
         {USBResult::InterruptReadFailed, Platform::Err::IoFailed}},
        {"event registration refused", [](CVirtualDevice& d) { d.FailPacketEvent(Platform::Err::InvalidArgument, 0); },
         {USBResult::RegisterEventFailed, Platform::Err::InvalidArgument}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto device = PlugAndScan(Model(DeviceIdentity::Instrument(7)));
        c.fault(*device);
        EXPECT_EQ(Raised([&] { Manager().OpenPort(0, &stream, true); }), c.expected);
        EXPECT_FALSE(Manager().IsPortOpen(0));
        EXPECT_FALSE(device->IsOpen());
        device->QueueInterrupt(Packet(1));
        bus->Unplug(device);
        Manager().RefreshDevices();
        EXPECT_FALSE(Manager().SlotInUse(0));
    }
    EXPECT_EQ(stream.calls, 0); // the stream of a failed open is not called back
}

TEST_F(PortIO, CompletionPortBindingFailureLeavesTheSlotOpenUntilClosed)
{
    auto device = PlugAndScan(Model());
    device->FailBinding(Platform::Err::NoMemory);
    EXPECT_EQ(Raised([&] { Manager().OpenPort(0, &stream, true); }),
              (USBResult{USBResult::CreateIoCompletionPortFailed, Platform::Err::NoMemory}));
    EXPECT_TRUE(Manager().IsPortOpen(0));
    Manager().ClosePort(0);
    EXPECT_FALSE(Manager().IsPortOpen(0));
    EXPECT_FALSE(device->IsOpen());
}

TEST_F(PortIO, RefusedUnregistrationIsRaisedAfterTheSlotWasReset)
{
    auto device = OpenEcho(Model(DeviceIdentity::Instrument(7)));
    device->FailPacketEvent(0, Platform::Err::InvalidArgument);
    EXPECT_EQ(Raised([&] { Manager().ClosePort(0); }), (USBResult{USBResult::UnregisterEventFailed, Platform::Err::InvalidArgument}));
    EXPECT_FALSE(Manager().SlotInUse(0));
    EXPECT_FALSE(device->IsOpen());
    // Still present, so the next scan finds it again.
    Manager().RefreshDevices();
    EXPECT_EQ(factory.Slots(CFakeFactory::Report::Arrived), (std::vector<int>{0, 0}));
}

TEST_F(PortIO, FailedReadDuringTheOpeningGraceIsReArmed)
{
    auto hook = std::make_shared<CHookBackend>(bus);
    SetBackend(hook);
    auto device = PlugAndScan(Model());
    device->FailNextRead(Platform::Err::IoFailed, {1, 2, 3});
    // Hold the open inside its grace until the failed read has been delivered.
    hook->afterFirstRead = [&] { ASSERT_TRUE(WaitFor([&] { return stream.ReadCount() == 1; })); };
    Manager().OpenPort(0, &stream, true);
    const auto first = stream.Get(&CFakeStream::reads)[0];
    EXPECT_EQ(first.result, (USBResult{USBResult::Success, Platform::Err::IoFailed}));
    EXPECT_EQ(first.bytes, (std::vector<uint8_t>{1, 2, 3}));

    device->QueueBulkIn(Frame(5, 5));
    ASSERT_TRUE(RunUntilReads(2));
    EXPECT_EQ(stream.Get(&CFakeStream::reads)[1].bytes, Frame(5, 5));
}

TEST_F(PortIO, FailedReadAfterTheGraceStopsReading)
{
    auto device = OpenEcho();
    device->FailNextRead(Platform::Err::IoFailed, {9, 9});
    ASSERT_TRUE(WaitFor([&] { return stream.ReadCount() == 1; }));
    EXPECT_EQ(stream.Get(&CFakeStream::reads)[0].result, (USBResult{USBResult::BulkReadFailed, Platform::Err::IoFailed}));

    // Stalled: nothing is re-armed and nothing else is reported.
    device->QueueBulkIn(Frame(4, 4));
    TestSupport::RunFor(300ms);
    EXPECT_FALSE(Manager().IsReadPending(0));
    EXPECT_EQ(stream.ReadCount(), 1u);
    EXPECT_EQ(stream.ErrorCount(), 0u);
    EXPECT_EQ(device->QueuedBulkIn(), 1u);
}

TEST_F(PortIO, ReadThatCannotBeReArmedIsReportedAsAnError)
{
    auto device = OpenEcho();
    device->QueueBulkIn(Frame(4, 1));
    ASSERT_TRUE(WaitFor([&] { return stream.ReadCount() == 1; }));
    device->Unplug(); // before the main thread re-arms the read
    ASSERT_TRUE(TestSupport::RunUntil([&] { return stream.ErrorCount() == 1; }));
    EXPECT_EQ(stream.Get(&CFakeStream::errors)[0], (USBResult{USBResult::BulkReadFailed, Platform::Err::NoDevice}));
}

TEST_F(PortIO, CompletionOfNeitherTransferIsAnError)
{
    auto hook = std::make_shared<CHookBackend>(bus);
    SetBackend(hook);
    OpenEcho();
    ASSERT_NE(hook->sink, nullptr);
    hook->sink->Post({hook->boundKey, hook->boundHandle, static_cast<USBTransfer>(3), 0, 0});
    ASSERT_TRUE(WaitFor([&] { return stream.ErrorCount() == 1; }));
    EXPECT_EQ(stream.Get(&CFakeStream::errors)[0], (USBResult{USBResult::NoMatchingOverlapped, 0}));
    // Completions of another handle or slot are not this slot's business.
    hook->sink->Post({hook->boundKey, static_cast<USBHandle>(999999), USBTransfer::Read, 4, 0});
    hook->sink->Post({200, hook->boundHandle, USBTransfer::Read, 4, 0});
    TestSupport::RunFor(50ms);
    EXPECT_EQ(stream.calls, 1);
    EXPECT_TRUE(Manager().IsReadPending(0));
}

TEST_F(PortIO, CloseWithAReadOutstandingCancelsItUnreported)
{
    auto device = OpenEcho();
    ASSERT_TRUE(Manager().IsReadPending(0));
    Manager().ClosePort(0);
    EXPECT_FALSE(Manager().IsPortOpen(0));
    EXPECT_FALSE(device->IsOpen());
    EXPECT_GE(device->CancelCount(), 1);
    EXPECT_TRUE(echo->Received().empty());
    Manager().ClosePort(0); // closing twice does nothing
    TestSupport::RunFor(50ms);
    EXPECT_EQ(stream.calls, 0);
}

TEST_F(PortIO, CloseWithoutCancelWakesTheReadWithTheWakeUpFrame)
{
    auto device = OpenEcho();
    device->RefuseCancel(true);
    Manager().ClosePort(0);
    const auto frame = WakeUpFrame();
    EXPECT_EQ(echo->Received(), std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(frame.begin(), frame.end())});
    EXPECT_FALSE(Manager().IsPortOpen(0));
    TestSupport::RunFor(50ms);
    EXPECT_EQ(stream.calls, 0); // neither the echo nor the write's completion
}

TEST_F(PortIO, NothingReachesTheStreamOnceItsSlotIsClosed)
{
    auto device = OpenEcho(Model(DeviceIdentity::Instrument(7)));
    device->StallWrites(true);
    Manager().WriteAsync(0, Frame(4, 1).data(), 4, nullptr);
    Manager().ClosePort(0);
    device->QueueInterrupt(Packet(1));
    device->QueueBulkIn(Frame(4, 2));
    TestSupport::RunFor(50ms);
    EXPECT_EQ(stream.calls, 0);
}

TEST_F(PortIO, SuspendThenResume)
{
    auto device = OpenEcho();
    bus->Suspend();
    TestSupport::RunFor(20ms);
    device->QueueBulkIn(Frame(4, 1));
    ASSERT_TRUE(WaitFor([&] { return !Manager().IsReadPending(0); }));

    bus->Resume();
    ASSERT_TRUE(TestSupport::RunUntil([&] { return Manager().IsReadPending(0); }));
    device->QueueBulkIn(Frame(4, 2));
    ASSERT_TRUE(RunUntilReads(1));
    EXPECT_EQ(stream.Get(&CFakeStream::reads)[0].bytes, Frame(4, 2)); // the first was not reported
    EXPECT_EQ(stream.ErrorCount(), 0u);
}

TEST_F(PortIO, ResumeWhileTheReadIsStillOutstandingLetsItGoOn)
{
    OpenEcho();
    Manager().OnPowerBroadcast(static_cast<int>(USBPowerEvent::Suspending));
    Manager().OnPowerBroadcast(static_cast<int>(USBPowerEvent::ResumeAutomatic));
    Manager().OnPowerBroadcast(10); // any other power event: nothing
    EXPECT_EQ(stream.ErrorCount(), 0u);
    const auto frame = Frame(6, 6);
    Manager().WriteAsync(0, frame.data(), 6, nullptr);
    ASSERT_TRUE(RunUntilReads(1));
    EXPECT_EQ(stream.Get(&CFakeStream::reads)[0].bytes, frame);
}

TEST_F(PortIO, ReArmQueuedBeforeASuspendAndResumeFindsTheReadGoingOn)
{
    auto device = OpenEcho();
    device->QueueBulkIn(Frame(4, 1));
    // The read completed and queued its re-arm; the main loop has not run it yet.
    ASSERT_TRUE(WaitFor([&] { return stream.ReadCount() == 1; }));
    Manager().OnPowerBroadcast(static_cast<int>(USBPowerEvent::Suspending));
    Manager().OnPowerBroadcast(static_cast<int>(USBPowerEvent::ResumeAutomatic));
    ASSERT_TRUE(Manager().IsReadPending(0)); // the resume started it

    TestSupport::RunFor(50ms); // now the queued re-arm runs
    EXPECT_EQ(stream.ErrorCount(), 0u);
    device->QueueBulkIn(Frame(4, 2));
    ASSERT_TRUE(RunUntilReads(2));
    EXPECT_EQ(stream.Get(&CFakeStream::reads)[1].bytes, Frame(4, 2));
    EXPECT_EQ(stream.ErrorCount(), 0u);
}

TEST_F(PortIO, ManagerDestroyedWithASlotOpenClosesItFirst)
{
    auto device = OpenEcho();
    device->StallWrites(true);
    Manager().WriteAsync(0, Frame(4, 1).data(), 4, nullptr);
    manager.reset();
    EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(stream.calls, 0);
    EXPECT_EQ(CUSBMan::Get(), nullptr);
}

TEST_F(PortIO, FetchOfAClosedHandleNeverReachesTheStreamOfTheReopenedSlot)
{
    auto gate = std::make_shared<CFetchGate>(bus);
    SetBackend(gate);
    auto device = PlugAndScan(Model(DeviceIdentity::Instrument(7)));
    Manager().OpenPort(0, &stream, true);

    // The listener starts a fetch on the first session's handle...
    gate->armed = true;
    device->QueueInterrupt(Packet(1));
    ASSERT_TRUE(gate->WaitUntilHeld());
    // ...which is closed, and the slot opened for a new stream, before the fetch ends.
    Manager().ClosePort(0);
    CFakeStream fresh;
    Manager().OpenPort(0, &fresh, true);
    gate->Release();

    // The listener handles one wake-up after the other: once the new session's packet is in,
    // the old fetch's outcome has been dealt with.
    device->QueueInterrupt(Packet(2));
    ASSERT_TRUE(WaitFor([&] { return fresh.InterruptCount() >= 1; }));
    const auto interrupts = fresh.Get(&CFakeStream::interrupts);
    ASSERT_EQ(interrupts.size(), 1u);
    EXPECT_EQ(interrupts[0].result, (USBResult{0, 0}));
    EXPECT_EQ(interrupts[0].bytes, Packet(2));
    EXPECT_EQ(fresh.ErrorCount(), 0u);
    EXPECT_EQ(stream.InterruptCount(), 0u);
    Manager().ClosePort(0);
}
}

namespace UsbTest
{
// A wake-up of the listener that outlives its session (the device left as a packet came) finds
// the slot without a handle; the slot is opened again for a new stream meanwhile. The new
// stream may hear nothing of the old session: no failed fetch of "no handle" while its open is
// still under way (it already holds the slot then, but no new session has begun).
TEST_F(PortIO, AWakeUpWithoutAHandleNeverReachesAStreamBeingOpened)
{
    auto gate = std::make_shared<COpenRaceGate>(bus);
    SetBackend(gate);
    auto device = PlugAndScan(Model(DeviceIdentity::Instrument(7)));
    Manager().OpenPort(0, &stream, true);
    ASSERT_TRUE(WaitFor([&] { return Manager().IsPortOpen(0); }));

    // Two wake-ups; the slot is closed before the listener has handled the second.
    gate->holdFirst = true;
    gate->holdFetch = true;
    device->QueueInterrupt(Packet(1));
    ASSERT_TRUE(gate->Wait(gate->firstHeld, 10000ms));
    device->QueueInterrupt(Packet(2));
    device->Unplug();
    Manager().RefreshDevices();
    ASSERT_FALSE(Manager().SlotInUse(0));
    gate->Set(gate->firstReleased);
    const bool fetchedWithoutHandle = gate->Wait(gate->fetchHeld, 1000ms);
    // The instrument is back (after a reboot) in the same slot.
    auto again = PlugAndScan(Model(DeviceIdentity::Instrument(7)));
    ASSERT_TRUE(Manager().SlotInUse(0));

    CFakeStream fresh;
    gate->holdOpen = true;
    std::thread helper([&] {
        if (!gate->Wait(gate->openHeld, 10000ms))
            return;
        gate->Set(gate->fetchReleased);
        // Time for the listener to report what its fetch found, if it does.
        WaitFor([&] { return fresh.InterruptCount() > 0; }, 300ms);
        gate->Set(gate->openReleased);
    });
    Manager().OpenPort(0, &fresh, true);
    helper.join();
    gate->Set(gate->fetchReleased);

    EXPECT_EQ(fresh.InterruptCount(), 0u) << (fetchedWithoutHandle ? "fetched without a handle" : "");
    EXPECT_EQ(fresh.ErrorCount(), 0u);
    Manager().ClosePort(0);
}
}
