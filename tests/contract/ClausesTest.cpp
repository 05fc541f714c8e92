// The clauses of the USB backend interface, one case (or a table) each, against every backend
// this system has: the manager above cannot tell them apart, so neither may these cases.
#include "ContractBackends.h"
#include "platform/SystemError.h"

namespace ContractTest
{
TYPED_TEST_SUITE(CContract, ContractBackends, CBackendName);

// Busy from Open means held, by another program or by another of our handles; the handle
// asked for is left alone.
TYPED_TEST(CContract, HeldMeansBusyInEitherMode)
{
    this->Run([](auto& t) {
        CPlugged plugged = t.f.Plug();
        const USBHandle untouched = static_cast<USBHandle>(0xABCDu);
        const auto refusedInBothModes = [&](const char* holder) {
            for (const USBOpenMode mode : {USBOpenMode::Identify, USBOpenMode::Transfer})
            {
                USBHandle handle = untouched;
                EXPECT_EQ(t.Backend().Open(plugged.path, mode, handle), Platform::Err::Busy) << holder;
                EXPECT_EQ(handle, untouched) << holder;
            }
        };

        t.f.HoldElsewhere(plugged, true);
        refusedInBothModes("another program");
        t.f.HoldElsewhere(plugged, false);

        USBHandle ours = USBHandle::Invalid;
        ASSERT_EQ(t.Backend().Open(plugged.path, USBOpenMode::Transfer, ours), 0);
        refusedInBothModes("our own handle");
        ASSERT_EQ(t.Backend().Close(ours), 0);

        ASSERT_EQ(t.Backend().Open(plugged.path, USBOpenMode::Identify, ours), 0);
        EXPECT_EQ(t.Backend().Close(ours), 0);
    });
}

// Handles are never reused, and one that is closed is a bad handle for every operation.
TYPED_TEST(CContract, HandlesAreNeverReusedAndAClosedOneIsBad)
{
    this->Run([](auto& t) {
        CPlugged plugged = t.f.Plug();
        std::vector<USBHandle> seen;
        for (int i = 0; i < 4; ++i)
        {
            USBHandle handle = USBHandle::Invalid;
            ASSERT_EQ(t.Backend().Open(plugged.path, i % 2 ? USBOpenMode::Transfer : USBOpenMode::Identify, handle),
                      0);
            EXPECT_NE(handle, USBHandle::Invalid);
            EXPECT_EQ(std::find(seen.begin(), seen.end(), handle), seen.end()) << "handle reused";
            seen.push_back(handle);
            ASSERT_EQ(t.Backend().Close(handle), 0);
        }
        const USBHandle closed = seen.back();
        uint16_t number = 0;
        uint8_t packet[EventPacketSize];
        uint32_t returned = 0;
        EXPECT_EQ(t.Backend().Close(closed), Platform::Err::BadHandle);
        EXPECT_EQ(t.Backend().GetInterfaceNumber(closed, number), Platform::Err::BadHandle);
        EXPECT_EQ(t.Backend().BindCompletions(closed, &t.sink, 0), Platform::Err::BadHandle);
        EXPECT_EQ(t.SubmitRead(closed), Platform::Err::BadHandle);
        EXPECT_EQ(t.SubmitWrite(closed, FrameOf(10, 1)), Platform::Err::BadHandle);
        EXPECT_EQ(t.Backend().FetchInterruptPacket(closed, packet, sizeof packet, returned),
                  Platform::Err::BadHandle);
        EXPECT_EQ(t.sink.Count(), 0u);
    });
}

// Opened for transfers, the frames the device queued before (for a program gone since) are
// dropped: the first read returns the answer to this session's first request.
TYPED_TEST(CContract, StaleFramesAreDroppedAtOpen)
{
    this->Run([](auto& t) {
        CPlugged plugged = t.f.Plug();
        t.OnDevice(plugged, [&](CVirtualDevice& d) { d.QueueBulkIn(FrameOf(30, 9)); });
        t.OnDevice(plugged, [&](CVirtualDevice& d) { d.QueueBulkIn(FrameOf(600, 8)); });
        USBHandle handle = USBHandle::Invalid;
        ASSERT_EQ(t.Backend().Open(plugged.path, USBOpenMode::Transfer, handle), 0);
        ASSERT_EQ(t.Backend().BindCompletions(handle, &t.sink, 5), 0);
        t.OnDevice(plugged, [](CVirtualDevice& d) { EXPECT_EQ(d.QueuedBulkIn(), 0u); });

        const Bytes frame = FrameOf(20, 1);
        ASSERT_EQ(t.SubmitRead(handle), 0);
        ASSERT_EQ(t.SubmitWrite(handle, frame), 0);
        ASSERT_TRUE(t.sink.WaitForCount(2));
        const std::optional<USBCompletion> read = t.sink.Of(USBTransfer::Read);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->bytes, 20u);
        EXPECT_EQ(t.ReadBytes(20), frame);
        EXPECT_EQ(t.Backend().Close(handle), 0);
    });
}

// Each submit that succeeds ends in exactly one completion, with the bound key, the handle
// and the bytes, posted off the submitting call; a read takes one frame.
TYPED_TEST(CContract, EveryTransferCompletesOnceWithItsKeyHandleAndBytesOneFramePerRead)
{
    this->Run([](auto& t) {
        CPlugged plugged;
        const USBHandle handle = t.OpenEcho(plugged);
        size_t expected = 0;
        for (const uint32_t size : {1u, 64u, 700u, TransferBufferSize})
        {
            SCOPED_TRACE(size);
            const Bytes frame = FrameOf(size, static_cast<uint8_t>(size));
            ASSERT_EQ(t.SubmitRead(handle), 0);
            ASSERT_EQ(t.SubmitWrite(handle, frame), 0);
            expected += 2;
            ASSERT_TRUE(t.sink.WaitForCount(expected));
            const std::vector<USBCompletion> seen = t.sink.Seen();
            ASSERT_EQ(seen.size(), expected);
            EXPECT_NE(seen[expected - 2].transfer, seen[expected - 1].transfer);
            for (size_t i = expected - 2; i < expected; ++i)
            {
                EXPECT_EQ(seen[i].key, 5);
                EXPECT_EQ(seen[i].handle, handle);
                EXPECT_EQ(seen[i].bytes, size);
                EXPECT_EQ(seen[i].error, 0);
            }
            EXPECT_EQ(t.ReadBytes(size), frame);
        }

        // Two frames waiting: two reads, one frame each.
        const Bytes first = FrameOf(30, 0x40);
        const Bytes second = FrameOf(600, 0x50);
        for (const Bytes* frame : {&first, &second})
        {
            ASSERT_EQ(t.SubmitWrite(handle, *frame), 0);
            ASSERT_TRUE(t.sink.WaitForCount(++expected));
        }
        t.OnDevice(plugged, [](CVirtualDevice& d) { ASSERT_TRUE(Eventually([&] { return d.QueuedBulkIn() == 2; })); });
        for (const Bytes* frame : {&first, &second})
        {
            ASSERT_EQ(t.SubmitRead(handle), 0);
            ASSERT_TRUE(t.sink.WaitForCount(++expected));
            EXPECT_EQ(t.sink.Seen().back().bytes, frame->size());
            EXPECT_EQ(t.ReadBytes(static_cast<uint32_t>(frame->size())), *frame);
        }
        EXPECT_EQ(t.Backend().Close(handle), 0);
        EXPECT_EQ(t.sink.Count(), expected);
        EXPECT_EQ(t.sink.FromInsideSubmit(), 0) << "a completion was posted from inside a submit";
    });
}

// A cancel ends the outstanding transfer with Cancelled; with nothing outstanding it is 0.
TYPED_TEST(CContract, ACancelEndsInCancelled)
{
    this->Run([](auto& t) {
        CPlugged plugged;
        const USBHandle handle = t.OpenEcho(plugged);
        EXPECT_EQ(t.Backend().CancelTransfer(handle, USBTransfer::Read), 0) << "nothing outstanding";
        EXPECT_EQ(t.Backend().CancelTransfer(handle, USBTransfer::Write), 0) << "nothing outstanding";

        ASSERT_EQ(t.SubmitRead(handle), 0);
        ASSERT_EQ(t.Backend().CancelTransfer(handle, USBTransfer::Read), 0);
        ASSERT_TRUE(t.sink.WaitForCount(1));
        EXPECT_EQ(t.sink.Seen()[0].transfer, USBTransfer::Read);
        EXPECT_EQ(t.sink.Seen()[0].error, Platform::Err::Cancelled);
        EXPECT_EQ(t.sink.Seen()[0].bytes, 0u);

        t.OnDevice(plugged, [&](CVirtualDevice& d) { d.StallWrites(true); });
        ASSERT_EQ(t.SubmitWrite(handle, FrameOf(100, 2)), 0);
        ASSERT_EQ(t.Backend().CancelTransfer(handle, USBTransfer::Write), 0);
        ASSERT_TRUE(t.sink.WaitForCount(2));
        EXPECT_EQ(t.sink.Seen()[1].transfer, USBTransfer::Write);
        EXPECT_EQ(t.sink.Seen()[1].error, Platform::Err::Cancelled);
        t.OnDevice(plugged, [&](CVirtualDevice& d) { d.StallWrites(false); });
        EXPECT_EQ(t.Backend().Close(handle), 0);
        EXPECT_EQ(t.sink.Count(), 2u);
    });
}

// Close ends what is outstanding and posts its completions before it returns; the sink never
// hears of the handle afterwards.
TYPED_TEST(CContract, CloseWaitsForTheEndOfEveryTransfer)
{
    this->Run([](auto& t) {
        CPlugged plugged;
        const USBHandle handle = t.OpenEcho(plugged);
        t.OnDevice(plugged, [&](CVirtualDevice& d) { d.StallWrites(true); });
        ASSERT_EQ(t.SubmitRead(handle), 0);
        ASSERT_EQ(t.SubmitWrite(handle, FrameOf(100, 1)), 0);
        EXPECT_EQ(t.Backend().Close(handle), 0);

        const std::vector<USBCompletion> atClose = t.sink.Seen();
        ASSERT_EQ(atClose.size(), 2u);
        EXPECT_NE(atClose[0].transfer, atClose[1].transfer);
        for (const USBCompletion& completion : atClose)
        {
            EXPECT_EQ(completion.error, Platform::Err::Cancelled);
            EXPECT_EQ(completion.handle, handle);
        }
        t.OnDevice(plugged, [&](CVirtualDevice& d) { d.StallWrites(false); });
        t.f.Settle();
        EXPECT_EQ(t.sink.Count(), 2u) << "the sink heard of a closed handle";
    });
}

// A device that leaves ends its transfers with NoDevice; what is asked of its handle later
// fails the same way, closing it does not, and its path no longer opens.
TYPED_TEST(CContract, ALeavingDeviceEndsItsTransfers)
{
    this->Run([](auto& t) {
        CPlugged plugged;
        const USBHandle handle = t.OpenEcho(plugged);
        Platform::CWaitableEvent event;
        ASSERT_TRUE(event.IsValid());
        ASSERT_EQ(t.Backend().RegisterPacketEvent(handle, event.Native()), 0);
        t.OnDevice(plugged, [&](CVirtualDevice& d) { d.StallWrites(true); });
        ASSERT_EQ(t.SubmitRead(handle), 0);
        const Bytes frame = FrameOf(300, 9);
        ASSERT_EQ(t.SubmitWrite(handle, frame), 0);

        t.f.Unplug(plugged);
        ASSERT_TRUE(t.sink.WaitForCount(2));
        for (const USBTransfer transfer : {USBTransfer::Read, USBTransfer::Write})
        {
            const std::optional<USBCompletion> completion = t.sink.Of(transfer);
            ASSERT_TRUE(completion);
            EXPECT_EQ(completion->error, Platform::Err::NoDevice);
        }

        EXPECT_EQ(t.SubmitRead(handle), Platform::Err::NoDevice);
        EXPECT_EQ(t.SubmitWrite(handle, frame), Platform::Err::NoDevice);
        uint8_t answer[2];
        uint32_t returned = 0;
        EXPECT_EQ(t.Backend().ControlTransfer(handle, DeviceVendorRequest(OsVersionRequest, 2).Encode(), answer, 2,
                                                  returned),
                  Platform::Err::NoDevice);
        EXPECT_EQ(t.Backend().CancelTransfer(handle, USBTransfer::Read), 0) << "nothing outstanding";
        EXPECT_EQ(t.Backend().UnregisterPacketEvent(handle, event.Native()), 0);
        EXPECT_EQ(t.Backend().Close(handle), 0);
        EXPECT_EQ(t.sink.Count(), 2u);

        USBHandle again = USBHandle::Invalid;
        const int reopened = t.Backend().Open(plugged.path, USBOpenMode::Transfer, again);
        EXPECT_TRUE(reopened == Platform::Err::NoDevice || reopened == Platform::Err::NotFound) << reopened;
        EXPECT_EQ(again, USBHandle::Invalid);
    });
}

// While registered, the event is signalled when packets are queued; a fetch takes one, and 0
// bytes mean the queue is empty. Unregistered, the event is left alone.
TYPED_TEST(CContract, TheRegisteredPacketEventIsSignalled)
{
    this->Run([](auto& t) {
        CPlugged plugged;
        const USBHandle handle = t.OpenEcho(plugged);
        Platform::CWaitableEvent event;
        ASSERT_TRUE(event.IsValid());
        uint8_t buffer[EventPacketSize] = {};
        uint32_t returned = 99;
        const auto fetch = [&] {
            returned = 99;
            EXPECT_EQ(t.Backend().FetchInterruptPacket(handle, buffer, sizeof buffer, returned), 0);
            return Bytes(buffer, buffer + std::min<uint32_t>(returned, sizeof buffer));
        };

        ASSERT_EQ(t.Backend().RegisterPacketEvent(handle, event.Native()), 0);
        const Bytes first = FrameOf(EventPacketSize, 1);
        const Bytes second = FrameOf(EventPacketSize, 2);
        t.OnDevice(plugged, [&](CVirtualDevice& d) {
            d.QueueInterrupt(first);
            d.QueueInterrupt(second);
        });
        ASSERT_TRUE(Eventually([&] { return IsSet(event); }));
        // The event may come before the packets are taken off the pipe; they come in order.
        ASSERT_TRUE(Eventually([&] { return fetch() == first; }));
        ASSERT_TRUE(Eventually([&] { return fetch() == second; }));
        EXPECT_TRUE(fetch().empty());
        EXPECT_EQ(returned, 0u);

        ASSERT_EQ(t.Backend().UnregisterPacketEvent(handle, event.Native()), 0);
        IsSet(event);
        t.OnDevice(plugged, [&](CVirtualDevice& d) { d.QueueInterrupt(FrameOf(EventPacketSize, 3)); });
        t.f.Settle();
        EXPECT_FALSE(IsSet(event)) << "signalled after it was unregistered";
        EXPECT_EQ(t.Backend().Close(handle), 0);
    });
}

// The listener hears of devices that come and go; once cleared, it is never called again.
TYPED_TEST(CContract, TheListenerHearsOfChangesUntilItIsCleared)
{
    this->Run([](auto& t) {
        // Each change follows a request to the device, as it would in a program.
        const auto identify = [&](const CPlugged& plugged) {
            USBHandle handle = USBHandle::Invalid;
            ASSERT_EQ(t.Backend().Open(plugged.path, USBOpenMode::Identify, handle), 0);
            EXPECT_EQ(t.Backend().Close(handle), 0);
        };
        CCountingListener listener;
        t.Backend().SetListener(&listener);
        CPlugged first = t.f.Plug();
        EXPECT_TRUE(Eventually([&] { return listener.changes > 0; })) << "an arrival";
        identify(first);
        const int beforeLeaving = listener.changes;
        t.f.Unplug(first);
        EXPECT_TRUE(Eventually([&] { return listener.changes > beforeLeaving; })) << "a departure";

        CPlugged second = t.f.Plug();
        t.Backend().SetListener(nullptr);
        const int cleared = listener.changes;
        identify(second);
        t.f.Unplug(second);
        t.f.Settle();
        EXPECT_EQ(listener.changes, cleared);
    });
}

// Control transfers: the data stage is at most min(wLength, size) bytes and a request the
// device refuses is Stalled.
TYPED_TEST(CContract, ControlTransfersReturnAtMostWhatWasAskedAndAStallIsStalled)
{
    this->Run([](auto& t) {
        CPlugged plugged = t.f.Plug();
        USBHandle handle = USBHandle::Invalid;
        ASSERT_EQ(t.Backend().Open(plugged.path, USBOpenMode::Identify, handle), 0);
        struct Row
        {
            const char* what;
            SetupPacket setup;
            uint32_t size;
            int error;
            uint32_t returned;
        };
        const Row rows[] = {
            {"device descriptor", DescriptorRequest(DescriptorTypeDevice, 0, 0, 18), 255, 0, 18},
            {"device descriptor into a small buffer", DescriptorRequest(DescriptorTypeDevice, 0, 0, 18), 8, 0, 8},
            {"string head", DescriptorRequest(DescriptorTypeString, 1, LanguageEnglishUS, 2), 255, 0, 2},
            {"unanswered", DeviceVendorRequest(7, 2), 255, Platform::Err::Stalled, 0},
        };
        for (const Row& row : rows)
        {
            Bytes buffer(256, 0xEE);
            uint32_t returned = 12345;
            EXPECT_EQ(t.Backend().ControlTransfer(handle, row.setup.Encode(), buffer.data(), row.size, returned),
                      row.error)
                << row.what;
            if (row.error == 0)
            {
                EXPECT_EQ(returned, row.returned) << row.what;
                EXPECT_EQ(buffer[row.size], 0xEE) << row.what << ": written past the buffer";
            }
            else
            {
                EXPECT_EQ(returned, 12345u) << row.what << ": output left alone on failure";
            }
        }
        EXPECT_EQ(t.Backend().Close(handle), 0);
    });
}
}
