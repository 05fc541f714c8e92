// The virtual bus behaves as a real device behind the backend interface would.
#include <condition_variable>

#include "UsbFixture.h"
#include "platform/SystemError.h"

namespace UsbTest
{
namespace
{
// Collects completions together with the thread that posted each one; equal indexes in the two
// lists belong to the same Post.
class CRecordingSink : public IUSBCompletionSink
{
public:
    void Post(const USBCompletion& completion) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_completions.push_back(completion);
        m_threads.push_back(std::this_thread::get_id());
        m_posted.notify_all();
    }
    // Waits until count completions have been recorded since the last Clear, not count new ones.
    // After 10 seconds it returns whatever is there, so callers check the size before indexing.
    // WaitFor(0) returns a snapshot at once.
    std::vector<USBCompletion> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_posted.wait_for(lock, 10s, [&] { return m_completions.size() >= count; });
        return m_completions;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_completions.clear();
        m_threads.clear();
    }
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_threads;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_posted;
    std::vector<USBCompletion> m_completions;
    std::vector<std::thread::id> m_threads;
};

// Drives its own bus directly through the backend calls, with no manager and no SetBackend.
class VirtualBus : public testing::Test
{
protected:
    USBHandle OpenForTransfers(const std::shared_ptr<CVirtualDevice>& device)
    {
        USBHandle handle = USBHandle::Invalid;
        EXPECT_EQ(bus.Open(device->Path(), USBOpenMode::Transfer, handle), 0);
        // The 4 is the key that comes back in the completions for this handle; the first test
        // checks it.
        EXPECT_EQ(bus.BindCompletions(handle, &sink, 4), 0);
        return handle;
    }
    // Offers a 255-byte buffer and trims answer to the bytes actually returned, so its size can be
    // compared. On an error answer is left empty, and no bytes from an earlier request remain.
    int Control(USBHandle handle, const SetupPacket& setup, std::vector<uint8_t>& answer)
    {
        uint32_t returned = 0;
        answer.assign(255, 0);
        const int error = bus.ControlTransfer(handle, setup.Encode(), answer.data(),
                                              static_cast<uint32_t>(answer.size()), returned);
        // An 18-byte descriptor leaves answer with 18 entries rather than 255.
        answer.resize(error ? 0 : returned);
        return error;
    }

    CVirtualBus bus;
    CRecordingSink sink;
};
}

TEST_F(VirtualBus, TransfersCompleteOnTheBusThreadOneFramePerRead)
{
    auto model = std::make_shared<CEchoDevice>();
    auto device = bus.Plug(model);
    const USBHandle handle = OpenForTransfers(device);
    // Three frames for two reads: the first read must stop at the end of its frame, and the third
    // frame must stay queued.
    device->QueueBulkIn(Frame(10, 1));
    device->QueueBulkIn(Frame(20, 2));
    device->QueueBulkIn(Frame(30, 3));
    uint8_t first[64], second[16];
    ASSERT_EQ(bus.SubmitBulkRead(handle, first, sizeof first), 0);
    ASSERT_EQ(bus.SubmitBulkRead(handle, second, sizeof second), 0);

    const auto completions = sink.WaitFor(2);
    ASSERT_EQ(completions.size(), 2u);
    // The 64-byte buffer had room for the 20-byte frame as well, but a read ends with its frame
    // and gets 10 bytes.
    EXPECT_EQ(completions[0].bytes, 10u);
    EXPECT_EQ(completions[0].error, 0);
    EXPECT_EQ(completions[0].key, 4);
    EXPECT_EQ(completions[0].handle, handle);
    EXPECT_EQ(std::vector<uint8_t>(first, first + 10), Frame(10, 1));
    // A frame larger than the transfer: what fits, and an overflow.
    EXPECT_EQ(completions[1].bytes, 16u);
    EXPECT_EQ(completions[1].error, Platform::Err::Overflow);
    // Only the 30-byte frame is left. The 4 bytes of the second frame that did not fit in 16 are
    // gone and are not offered to a later read.
    EXPECT_EQ(device->QueuedBulkIn(), 1u);
    // Completions must come from a thread other than the one that submitted the reads, so a sink
    // has to do its own locking.
    for (const auto& thread : sink.Threads())
        EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(bus.Close(handle), 0);
}

// A reply the device queued just before a program closed (its read had failed, or was
// cancelled) is not the next session's: opening for transfers drops it, unless a real backend
// above the bus does that itself.
TEST_F(VirtualBus, FramesLeftFromAnEarlierSessionAreDroppedAtTheNextOpen)
{
    for (const bool keep : {false, true})
    {
        SCOPED_TRACE(keep ? "kept for the backend above" : "dropped by the bus");
        bus.KeepStaleFramesAtOpen(keep);
        auto device = bus.Plug(std::make_shared<CEchoDevice>());
        USBHandle first = USBHandle::Invalid;
        ASSERT_EQ(bus.Open(device->Path(), USBOpenMode::Transfer, first), 0);
        // One frame is queued during the first session and one after it, so both kinds of leftover
        // are covered.
        device->QueueBulkIn(Frame(10, 1));
        ASSERT_EQ(bus.Close(first), 0);
        device->QueueBulkIn(Frame(12, 2)); // while nobody has it open

        const USBHandle second = OpenForTransfers(device);
        // Checked straight after the open and before a new frame is queued, so the count shows
        // only what the open did with the two old frames.
        EXPECT_EQ(device->QueuedBulkIn(), keep ? 2u : 0u);
        device->QueueBulkIn(Frame(20, 3));
        uint8_t buffer[64];
        ASSERT_EQ(bus.SubmitBulkRead(second, buffer, sizeof buffer), 0);
        const auto completions = sink.WaitFor(1);
        ASSERT_EQ(completions.size(), 1u);
        // Frames are delivered in order: with the old ones kept the read gets the 10-byte frame
        // first, otherwise the new 20-byte one.
        EXPECT_EQ(completions[0].bytes, keep ? 10u : 20u);
        EXPECT_EQ(bus.Close(second), 0);
        bus.Unplug(device);
        // WaitFor counts from the last Clear. Without this the second round's WaitFor(1) would be
        // satisfied by the first round's completion.
        sink.Clear();
    }
}

TEST_F(VirtualBus, ExclusiveOpenAndDriverRequests)
{
    DeviceIdentity identity = DeviceIdentity::Instrument(7, 0, 0x0102, 345, 4096);
    // A number other than 0, so that a request addressed to interface 0 can be told apart from one
    // addressed to the right interface.
    identity.interfaceNumber = 2;
    auto device = bus.Plug(std::make_shared<CEchoDevice>(identity));
    USBHandle handle = USBHandle::Invalid, second = USBHandle::Invalid;
    ASSERT_EQ(bus.Open(device->Path(), USBOpenMode::Identify, handle), 0);
    // Even an open for identification only holds the device exclusively; the second open fails
    // whatever its mode.
    EXPECT_EQ(bus.Open(device->Path(), USBOpenMode::Transfer, second), Platform::Err::Busy);
    EXPECT_EQ(bus.Open("virtual-9-9:1.0", USBOpenMode::Transfer, second), Platform::Err::NoDevice);
    uint8_t buffer[8];
    EXPECT_EQ(bus.SubmitBulkRead(handle, buffer, sizeof buffer), Platform::Err::InvalidArgument); // identification only

    std::vector<uint8_t> answer;
    ASSERT_EQ(Control(handle, DescriptorRequest(3, 2, 0x0409, 255), answer), 0);
    // A string descriptor holds its length, the type 3, then UTF-16 little-endian text: 2 header
    // bytes and 8 characters of 2 bytes make 18.
    EXPECT_EQ(answer, (std::vector<uint8_t>{18, 3, 'O', 0, 's', 0, 't', 0, 'r', 0, 'e', 0, 'l', 0, ' ', 0,
                                            '3', 0}));
    ASSERT_EQ(Control(handle, DescriptorRequest(1, 0, 0, 18), answer), 0);
    ASSERT_EQ(answer.size(), 18u);
    // In the device descriptor bytes 8 and 9 hold the vendor ID and bytes 10 and 11 the product
    // ID, low byte first. The 7 is the first argument given to Instrument above.
    EXPECT_EQ(answer[8] | answer[9] << 8, MakerVendorId());
    EXPECT_EQ(answer[10] | answer[11] << 8, 7);
    ASSERT_EQ(Control(handle, DeviceVendorRequest(OsBuildRequest, 1), answer), 0);
    // 345 is 0x159, so a request for one byte returns only the low byte, 0x59.
    EXPECT_EQ(answer, std::vector<uint8_t>{345 & 0xFF}); // never more than wLength
    ASSERT_EQ(Control(handle, InterfaceVendorRequest(ModeRequest, 2, 2), answer), 0);
    // The same request succeeds for interface 2 and stalls for interface 0. A stall fails only
    // that request, and the handle keeps working for the calls below.
    EXPECT_EQ(Control(handle, InterfaceVendorRequest(ModeRequest, 0, 2), answer), Platform::Err::Stalled);
    EXPECT_EQ(Control(handle, DeviceVendorRequest(7, 2), answer), Platform::Err::Stalled);

    uint16_t number = 0;
    EXPECT_EQ(bus.GetInterfaceNumber(handle, number), 0);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(bus.Close(handle), 0);
    EXPECT_EQ(bus.Close(handle), Platform::Err::BadHandle);
    // Closing gave up the exclusive hold, so the transfer open that was refused as busy now
    // succeeds.
    EXPECT_EQ(bus.Open(device->Path(), USBOpenMode::Transfer, second), 0);
    EXPECT_NE(second, handle); // handles are never reused
    EXPECT_EQ(bus.Close(second), 0);
}

TEST_F(VirtualBus, UnplugEndsTransfersAndCloseEndsTheRest)
{
    auto model = std::make_shared<CEchoDevice>();
    auto device = bus.Plug(model);
    USBHandle handle = OpenForTransfers(device);
    uint8_t buffer[16];
    // No frame is queued, so this read stays outstanding until the unplug ends it.
    ASSERT_EQ(bus.SubmitBulkRead(handle, buffer, sizeof buffer), 0);
    device->Unplug();
    auto completions = sink.WaitFor(1);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].error, Platform::Err::NoDevice);
    // The handle outlives the device: new transfers are refused with NoDevice, yet the handle
    // still has to be closed, and that succeeds.
    EXPECT_EQ(bus.SubmitBulkRead(handle, buffer, sizeof buffer), Platform::Err::NoDevice);
    EXPECT_TRUE(bus.Devices().empty());
    EXPECT_EQ(bus.Close(handle), 0);

    // Close: an outstanding transfer is posted as cancelled before Close returns.
    device = bus.Plug(model);
    handle = OpenForTransfers(device);
    ASSERT_EQ(bus.SubmitBulkRead(handle, buffer, sizeof buffer), 0);
    EXPECT_EQ(bus.Close(handle), 0);
    // The sink was not cleared, so the total is 2: the read ended by the unplug at index 0 and the
    // cancelled one at index 1.
    completions = sink.WaitFor(2);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].error, Platform::Err::Cancelled);
    // A frame arriving after the close must not complete the cancelled read a second time. Settle
    // comes before the count so that a late completion would have been seen.
    device->QueueBulkIn(Frame(4, 4));
    bus.Settle();
    EXPECT_EQ(sink.WaitFor(0).size(), 2u);
}

TEST_F(VirtualBus, DeviceDroppingOffMidTransferAndRebooting)
{
    auto model = std::make_shared<CEchoDevice>();
    auto device = bus.Plug(model);
    const std::string path = device->Path();
    const USBHandle handle = OpenForTransfers(device);
    device->DropOffOnNextWrite();
    const auto frame = Frame(8, 1);
    // Submitting still succeeds; the loss of the device shows only in the completion, and the
    // model never receives the frame.
    ASSERT_EQ(bus.SubmitBulkWrite(handle, frame.data(), 8), 0);
    const auto completions = sink.WaitFor(1);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].transfer, USBTransfer::Write);
    EXPECT_EQ(completions[0].error, Platform::Err::NoDevice);
    EXPECT_TRUE(model->Received().empty());
    EXPECT_EQ(bus.Close(handle), 0);

    device = bus.Plug(model);
    device->Replug();
    bus.Settle();
    // Checking the count alone is not enough, since the old device may still be the one listed.
    // The wait ends when the single entry is a different object.
    ASSERT_TRUE(WaitFor([&] { return bus.Devices().size() == 1 && bus.Devices()[0] != device; }));
    // The returning device gets a new path, different from the one it had before the replug and
    // from that of the first device, so a stored path cannot be used to find it again.
    EXPECT_NE(bus.Devices()[0]->Path(), device->Path());
    EXPECT_NE(bus.Devices()[0]->Path(), path);
}
}
