// The libusb backend on its own, through libusb and the emulated usbfs devices: enumeration,
// the driver's requests, frames without an empty packet, the interrupt pipe's faults and
// missing rights. What every backend must do is checked in tests/contract.
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>

#include "LibusbFixture.h"
#include "backends/libusb/ClassesAndPaths.h"
#include "platform/SystemError.h"

namespace LibusbTest
{
namespace
{
// Keeps every completion in order of arrival and removes none, so counts run over the sink's whole
// life. The lock lets the backend post from a thread of its own while the test waits or reads.
class CSink final : public IUSBCompletionSink
{
public:
    void Post(const USBCompletion& completion) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_completions.push_back(completion);
        m_posted.notify_all();
    }
    // The count is the total since the sink was made, not the number still to come. Completions
    // posted before the call count too, because the condition is tested before waiting. Returns
    // false after ten seconds.
    bool WaitForCount(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_posted.wait_for(guard, 10s, [&] { return m_completions.size() >= count; });
    }
    // Returns a copy, so the caller can walk through it without the lock while more completions
    // arrive.
    std::vector<USBCompletion> Completions() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_completions;
    }
    std::optional<USBCompletion> Of(USBTransfer transfer) const
    {
        for (const USBCompletion& completion : Completions())
            if (completion.transfer == transfer)
                return completion;
        return std::nullopt;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_lock;
    std::condition_variable m_posted;
    std::vector<USBCompletion> m_completions;
};

// True when the eventfd is (or becomes) readable; reads it back to zero.
bool Signalled(int eventFd)
{
    pollfd wait{eventFd, POLLIN, 0};
    // A timeout gives 0 and a failure gives -1, and both count as not signalled.
    if (poll(&wait, 1, 10000) != 1)
        return false;
    // An eventfd is read as one 8-byte counter, and the read resets it. Several signals that
    // arrive before the read therefore count as one, so callers can't use this to count packets.
    uint64_t count = 0;
    return read(eventFd, &count, sizeof count) == sizeof count && count > 0;
}

// A full event packet; the tests tell packets apart by their seed.
std::vector<uint8_t> Packet(uint8_t seed)
{
    return Frame(EventPacketSize, seed);
}

// Starts from the usual instrument and changes only the interface class, so that one echo model
// can be plugged as each of the maker's kinds of device.
DeviceIdentity InstrumentOfClass(const Guid& interfaceClass, uint16_t productId)
{
    DeviceIdentity identity = DeviceIdentity::Instrument(productId);
    identity.interfaceClass = interfaceClass;
    return identity;
}

// OpenEcho gives the backend the address of sink. Members declared here are destroyed before
// inherited ones, so a test closes its handle before it ends and no completion can reach a sink
// that is gone.
class CBackendTest : public CLibusbTest
{
protected:
    // A plugged echo device opened for transfers with its completions bound to sink.
    USBHandle OpenEcho(const std::shared_ptr<CEchoDevice>& model = nullptr)
    {
        // A second call replaces echo, path and device, which then describe the newest device
        // only.
        echo = model ? model : std::make_shared<CEchoDevice>();
        path = Plug(echo);
        // The device just plugged is the last in the list, so this must directly follow Plug.
        device = bus->Devices().back();
        USBHandle handle = USBHandle::Invalid;
        // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns one. After a failed open the caller gets whatever is in handle.
        EXPECT_EQ(backend->Open(path, USBOpenMode::Transfer, handle), 0);
        // The key 5 comes back in each completion, where the echo test checks it.
        EXPECT_EQ(backend->BindCompletions(handle, &sink, 5), 0);
        return handle;
    }

    std::shared_ptr<CEchoDevice> echo;
    std::shared_ptr<CVirtualDevice> device;
    std::string path;
    CSink sink;
    // A member, so that it outlives a read still pending when a test body returns early.
    std::vector<uint8_t> readBuffer = std::vector<uint8_t>(TransferBufferSize);
};
}

TEST(InterfaceClasses, VendorInterfacesWithBulkPipesMapToTheFourClasses)
{
    using Backends::Libusb::ClassifyInterface;
    using Backends::Libusb::InterfaceTraits;
    struct Row
    {
        InterfaceTraits traits;
        std::optional<Guid> expected;
    };
    // The traits are product, class, subclass and the two bulk pipes. Subclass 1 means trace for
    // products 7 and 2 alike, while at subclass 0 the product decides: 7 is generic, 2 is MaskelG2
    // and 1 is LegacyOstrel. Another class than 0xFF, or one missing pipe, leaves the interface
    // unlisted.
    const Row rows[] = {
        {{7, 0xFF, 0, true, true}, GenericClassGuid},
        {{7, 0xFF, 2, true, true}, GenericClassGuid}, // a DSP monitor interface
        {{7, 0xFF, 1, true, true}, TraceClassGuid},
        {{2, 0xFF, 1, true, true}, TraceClassGuid}, // any product's trace interface
        {{2, 0xFF, 0, true, true}, MaskelG2ClassGuid},
        {{1, 0xFF, 0, true, true}, LegacyOstrelClassGuid},
        {{7, 0x01, 0, true, true}, std::nullopt}, // audio: the system's own driver has it
        {{7, 0xFF, 0, true, false}, std::nullopt},
        {{7, 0xFF, 0, false, true}, std::nullopt},
    };
    // The casts to int in the message make the class and subclass print as numbers; as 8-bit
    // values they would print as characters.
    for (const Row& row : rows)
        EXPECT_EQ(ClassifyInterface(row.traits), row.expected)
            << "product " << row.traits.productId << " class " << int(row.traits.interfaceClass)
            << " subclass " << int(row.traits.interfaceSubClass);
}

TEST_F(CBackendTest, ListsTheMakersInterfacesUnderTheirClassesWithBusPortInterfaceAndAddress)
{
    // Somebody else's device first: when ours are listed, it has been seen and left out.
    DeviceIdentity stranger = DeviceIdentity::Instrument();
    stranger.vendorId = 0x1234;
    bus->Plug(std::make_shared<CEchoDevice>(stranger));
    ASSERT_TRUE(bridge->Settle());

    struct Row
    {
        Guid interfaceClass;
        uint16_t productId;
    };
    // Class and product have to agree with the classification above, since the backend derives the
    // class from the descriptors and Plug is told to expect the device under that class.
    const Row rows[] = {{GenericClassGuid, 7}, {TraceClassGuid, 7}, {MaskelG2ClassGuid, 2}, {LegacyOstrelClassGuid, 1}};
    for (const Row& row : rows)
    {
        const std::string listed =
            Plug(std::make_shared<CEchoDevice>(InstrumentOfClass(row.interfaceClass, row.productId)),
                 row.interfaceClass);
        const EmulatedNode node = NodeOf(bus->Devices().back());
        // The port chain has a single element because the device is plugged straight into the bus.
        // The 1 and 0 are the part that reads 1.3 for interface 3 in the driver request test.
        EXPECT_EQ(listed, Backends::Libusb::FormatDevicePath(node.bus, {node.port}, 1, 0, node.address));
    }
    // Runs once all four are plugged: one path per class shows that no device appears under a
    // second class and that the stranger appears under none.
    for (const Row& row : rows)
        EXPECT_EQ(Paths(row.interfaceClass).size(), 1u) << row.interfaceClass.ToString();
}

// The system's record of a device can go before its departure is announced: a scan then
// meets a device that is gone, which is no device that cannot be read.
TEST_F(CBackendTest, ADeviceThatLeavesDuringAScanIsNotListedAsUnreadable)
{
    path = Plug(std::make_shared<CEchoDevice>());
    device = bus->Devices().back();
    // Removes only the system's record; the device itself stays plugged until Unplug below.
    ASSERT_TRUE(bridge->LoseSysfsEntry(device->Path()));
    std::vector<USBInterfaceEntry> entries;
    ASSERT_EQ(backend->EnumerateInterfaces(GenericClassGuid, entries), 0);
    // The list may be empty or still hold the device. What must not appear is an entry with an
    // error, since that would report a departing device as unreadable.
    for (const USBInterfaceEntry& entry : entries)
        EXPECT_EQ(entry.error, 0) << "listed as " << (entry.path.empty() ? "unreadable" : entry.path);
    device->Unplug();
    // The departure is noticed some time after Unplug, so the empty list is waited for.
    EXPECT_TRUE(WaitForPaths(GenericClassGuid, {}));
}

TEST_F(CBackendTest, AnswersTheDriverRequestsFromTheDescriptorsAndPassesControlTransfers)
{
    // The four string indices and the interface number all differ, so an answer taken from the
    // wrong descriptor field can't pass by chance.
    DeviceIdentity identity = DeviceIdentity::Instrument(7, 0, 0x0315, 371);
    identity.manufacturerIndex = 5;
    identity.productIndex = 6;
    identity.serialIndex = 7;
    identity.interfaceIndex = 8;
    identity.interfaceNumber = 3;
    identity.strings = {{5, "Tavrin Audio AB"}, {6, "Vorla Ostrel 3"}, {7, "VO3-1"}, {8, "Control"}};
    const std::string listed = Plug(std::make_shared<CEchoDevice>(identity));
    EXPECT_NE(listed.find(":1.3@"), std::string::npos) << listed;

    USBHandle handle = USBHandle::Invalid;
    ASSERT_EQ(backend->Open(listed, USBOpenMode::Identify, handle), 0);

    uint8_t text[IdTextSize] = {};
    uint32_t length = 0;
    ASSERT_EQ(backend->GetIdentificationText(handle, text, sizeof text, length), 0);
    const std::string id(reinterpret_cast<const char*>(text), length);
    EXPECT_EQ(id, Backends::Libusb::IdentificationText());
    // Searching backwards from position 0 can match only at the start, so this requires that the
    // text does not begin with that prefix.
    EXPECT_NE(id.rfind("TAVRNUSB", 0), 0u);

    const std::pair<StringIndexRequest, uint8_t> indices[] = {{StringIndexRequest::Manufacturer, 5},
                                                              {StringIndexRequest::Product, 6},
                                                              {StringIndexRequest::Serial, 7},
                                                              {StringIndexRequest::Interface, 8}};
    for (const auto& [request, expected] : indices)
    {
        uint8_t index = 0;
        EXPECT_EQ(backend->GetStringIndex(handle, request, index), 0);
        EXPECT_EQ(index, expected);
    }
    uint16_t number = 0;
    EXPECT_EQ(backend->GetInterfaceNumber(handle, number), 0);
    EXPECT_EQ(number, 3);

    struct Row
    {
        const char* what;
        SetupPacket setup;
        int error;
        std::vector<uint8_t> answer;
    };
    const uint16_t vendor = MakerVendorId();
    // Numbers of two bytes come low byte first: 0x0315 is answered as 0x15, 0x03. The string VO3-1
    // takes 2 header bytes and 5 characters of 2 bytes, 12 in all. Asked for 2 bytes, the device
    // returns the header alone, and its first byte still gives the full length of 12.
    const Row rows[] = {
        {"device descriptor", DescriptorRequest(DescriptorTypeDevice, 0, 0, 18), 0,
         {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, static_cast<uint8_t>(vendor), static_cast<uint8_t>(vendor >> 8), 7, 0,
          0x00, 0x01, 5, 6, 7, 1}},
        {"string", DescriptorRequest(DescriptorTypeString, 7, LanguageEnglishUS, 255), 0,
         {12, 3, 'V', 0, 'O', 0, '3', 0, '-', 0, '1', 0}},
        {"string head", DescriptorRequest(DescriptorTypeString, 7, LanguageEnglishUS, 2), 0, {12, 3}},
        {"OS version", DeviceVendorRequest(OsVersionRequest, 2), 0, {0x15, 0x03}},
        {"mode", InterfaceVendorRequest(ModeRequest, 3, 2), 0, {0, 0}},
        {"unanswered", DeviceVendorRequest(7, 2), Platform::Err::Stalled, {}},
    };
    for (const Row& row : rows)
    {
        // The filler is not zero, so the expected answer 0, 0 to the mode request can't come from
        // bytes that were never written.
        std::vector<uint8_t> buffer(255, 0xEE);
        uint32_t returned = 0;
        EXPECT_EQ(backend->ControlTransfer(handle, row.setup.Encode(), buffer.data(), 255, returned), row.error)
            << row.what;
        if (row.error == 0)
        {
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + returned), row.answer) << row.what;
        }
    }
    // Only device-to-host requests belong to the contract.
    SetupPacket out = DeviceVendorRequest(4, 2);
    // The top bit of the request type gives the direction; 0x40 has it clear and so makes this a
    // host-to-device request.
    out.bmRequestType = 0x40;
    uint8_t buffer[2];
    uint32_t returned = 0;
    EXPECT_EQ(backend->ControlTransfer(handle, out.Encode(), buffer, 2, returned), Platform::Err::InvalidArgument);
    EXPECT_EQ(backend->Close(handle), 0);
}

TEST_F(CBackendTest, EchoesFramesOfEverySizeOneFramePerTransfer)
{
    const USBHandle handle = OpenEcho();
    size_t expected = 0;
    // The sizes cover frames that end in a short packet (1 and 64) and frames that fill their last
    // one. Seeds are the low byte of the size: 1, 64, then 0 for the three largest, which their
    // length tells apart.
    for (const uint32_t size : {1u, 64u, 512u, 4096u, TransferBufferSize})
    {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> frame = Frame(size, static_cast<uint8_t>(size));
        // The read is submitted first, so that a buffer is already waiting when the echo comes
        // back.
        ASSERT_EQ(backend->SubmitBulkRead(handle, readBuffer.data(), TransferBufferSize), 0);
        ASSERT_EQ(backend->SubmitBulkWrite(handle, frame.data(), size), 0);
        // Each round adds one read and one write completion. They may arrive in either order, and
        // the loop below doesn't care, since both must report the same key, handle and size.
        expected += 2;
        // Must pass before readBuffer is looked at, because the buffer belongs to the transfer
        // until its completion is posted.
        ASSERT_TRUE(sink.WaitForCount(expected));
        const std::vector<USBCompletion> completions = sink.Completions();
        for (auto it = completions.end() - 2; it != completions.end(); ++it)
        {
            EXPECT_EQ(it->key, 5);
            EXPECT_EQ(it->handle, handle);
            EXPECT_EQ(it->bytes, size);
            EXPECT_EQ(it->error, 0);
        }
        EXPECT_EQ(std::vector<uint8_t>(readBuffer.begin(), readBuffer.begin() + size), frame);
        EXPECT_EQ(echo->Received().back(), frame);
    }
    // No empty packet after the frames that fill their last packet (512, 4096, 49152 bytes):
    // the device got five transfers, and usbfs was never asked for one.
    EXPECT_EQ(echo->Received().size(), 5u);
    for (const BulkOutRequest& request : bridge->BulkOutRequests())
        EXPECT_EQ(request.flags & USBDEVFS_URB_ZERO_PACKET, 0u) << request.length << " bytes";
    EXPECT_EQ(backend->Close(handle), 0);
}

TEST_F(CBackendTest, StalledOrOverflowingInterruptPipeIsClearedAndReadOn)
{
    for (const InterruptFault fault : {InterruptFault::Stall, InterruptFault::Overflow})
    {
        SCOPED_TRACE(fault == InterruptFault::Stall ? "stall" : "overflow");
        const USBHandle handle = OpenEcho();
        const int eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        uint8_t packet[EventPacketSize] = {};
        // Returns an empty vector when no packet is waiting, so it can be polled. The smaller of
        // the two lengths keeps the copy inside packet.
        const auto fetch = [&] {
            uint32_t returned = 0;
            EXPECT_EQ(backend->FetchInterruptPacket(handle, packet, sizeof packet, returned), 0);
            return std::vector<uint8_t>(packet, packet + std::min<uint32_t>(returned, sizeof packet));
        };
        // Both rounds use the same bridge, so the count is compared with its value at the start of
        // this round.
        const uint64_t clearedBefore = bridge->Counters().clearHalts;
        ASSERT_EQ(backend->RegisterPacketEvent(handle, eventFd), 0);
        bridge->BreakInterruptPipe(fault, 1); // the second packet meets it
        device->QueueInterrupt(Packet(1));
        // Packet 1 has to be through before the next is queued, so that packet 2 is the one that
        // meets the fault.
        ASSERT_TRUE(WaitFor([&] { return fetch() == Packet(1); }));
        device->QueueInterrupt(Packet(2)); // lost
        // An empty queue shows that packet 2 has been taken from the device; only then can packet
        // 3 test whether reading has resumed.
        ASSERT_TRUE(WaitFor([&] { return device->QueuedInterrupts() == 0; }));
        device->QueueInterrupt(Packet(3));
        // The packet must arrive without a new registration: the backend recovers the pipe by
        // itself.
        ASSERT_TRUE(WaitFor([&] { return fetch() == Packet(3); }));
        // Only the stall is required to clear the pipe, and exactly once; for the overflow no
        // count is checked.
        if (fault == InterruptFault::Stall)
        {
            EXPECT_EQ(bridge->Counters().clearHalts, clearedBefore + 1);
        }
        EXPECT_EQ(backend->Close(handle), 0);
        close(eventFd);
    }
}

TEST_F(CBackendTest, InterruptPipeThatCannotBeClearedIsReportedOnce)
{
    const USBHandle handle = OpenEcho();
    const int eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_EQ(backend->RegisterPacketEvent(handle, eventFd), 0);
    // Set before the pipe breaks, so that the first attempt to clear it already fails. The 0 below
    // lets no packet through before the stall.
    bridge->FailClearHalt(Platform::Err::Stalled);
    bridge->BreakInterruptPipe(InterruptFault::Stall, 0);
    device->QueueInterrupt(Packet(1));
    // A failure signals the event just as a packet does; otherwise a client waiting on it would
    // never learn of the error.
    ASSERT_TRUE(Signalled(eventFd));
    uint8_t packet[EventPacketSize] = {};
    uint32_t returned = 99;
    // The first fetch takes the error away with it. The second succeeds with no packet, and the
    // starting value 99 shows that the length of 0 was really written.
    EXPECT_EQ(backend->FetchInterruptPacket(handle, packet, sizeof packet, returned), Platform::Err::Stalled);
    EXPECT_EQ(backend->FetchInterruptPacket(handle, packet, sizeof packet, returned), 0);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(backend->Close(handle), 0);
    close(eventFd);
}

TEST_F(CBackendTest, ReadsTheInterruptPipeOnlyWhileAPacketEventIsRegistered)
{
    const USBHandle handle = OpenEcho();
    const int eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    uint8_t packet[EventPacketSize] = {};
    uint32_t returned = 99;
    const auto fetch = [&] {
        returned = 99;
        EXPECT_EQ(backend->FetchInterruptPacket(handle, packet, sizeof packet, returned), 0);
        return std::vector<uint8_t>(packet, packet + std::min<uint32_t>(returned, sizeof packet));
    };

    // The fetch succeeds with nothing, since reading starts with the registration. The packet
    // isn't lost: it is the first to arrive once the event is registered.
    device->QueueInterrupt(Packet(1)); // before anyone listens: stays on the device
    EXPECT_TRUE(fetch().empty());

    ASSERT_EQ(backend->RegisterPacketEvent(handle, eventFd), 0);
    ASSERT_TRUE(Signalled(eventFd));
    EXPECT_EQ(fetch(), Packet(1));
    device->QueueInterrupt(Packet(2));
    device->QueueInterrupt(Packet(3));
    // Each try first waits for the signal and then fetches, so packet 2 must come out before
    // packet 3.
    ASSERT_TRUE(WaitFor([&] {
        return Signalled(eventFd) && fetch() == Packet(2);
    }));
    // Polls without waiting for the event, because the signals for packets 2 and 3 may have merged
    // into the one already read.
    ASSERT_TRUE(WaitFor([&] { return fetch() == Packet(3); }));
    EXPECT_TRUE(fetch().empty());
    EXPECT_EQ(returned, 0u);

    ASSERT_EQ(backend->UnregisterPacketEvent(handle, eventFd), 0);
    device->QueueInterrupt(Packet(4));
    // Both sides are given time to finish, so that a read wrongly left running would have taken
    // the packet by now.
    bus->Settle();
    ASSERT_TRUE(bridge->Settle());
    EXPECT_TRUE(fetch().empty());
    // The packet is still queued on the device, so it was not read and then thrown away.
    EXPECT_EQ(device->QueuedInterrupts(), 1u);
    EXPECT_EQ(backend->Close(handle), 0);
    close(eventFd);
}

TEST_F(CBackendTest, WithoutAccessRightsTransfersAreRefusedAndIdentificationUsesTheDescriptors)
{
    path = Plug(std::make_shared<CEchoDevice>());
    device = bus->Devices().back();
    // Comes after Plug, so the device is listed while its node can still be opened, and stays in
    // force until the test ends.
    CWithoutAccessRights noRights(NodeOf(device).nodeFile);

    USBHandle handle = USBHandle::Invalid;
    EXPECT_EQ(backend->Open(path, USBOpenMode::Transfer, handle), Platform::Err::NoPermission);
    ASSERT_EQ(backend->Open(path, USBOpenMode::Identify, handle), 0);

    struct Row
    {
        const char* what;
        SetupPacket setup;
        int error;
        std::vector<uint8_t> answer;
    };
    const uint16_t vendor = MakerVendorId();
    // The device descriptor and the mode are answered without opening the node, here with the
    // default string indices 1, 2 and 3. The string and the OS version have to be asked of the
    // device itself, so they fail with NoPermission.
    const Row rows[] = {
        {"device descriptor", DescriptorRequest(DescriptorTypeDevice, 0, 0, 18), 0,
         {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, static_cast<uint8_t>(vendor), static_cast<uint8_t>(vendor >> 8), 7, 0,
          0x00, 0x01, 1, 2, 3, 1}},
        {"mode", InterfaceVendorRequest(ModeRequest, 0, 2), 0, {0, 0}},
        {"string", DescriptorRequest(DescriptorTypeString, 1, LanguageEnglishUS, 255), Platform::Err::NoPermission, {}},
        {"OS version", DeviceVendorRequest(OsVersionRequest, 2), Platform::Err::NoPermission, {}},
    };
    for (const Row& row : rows)
    {
        std::vector<uint8_t> buffer(255);
        uint32_t returned = 0;
        EXPECT_EQ(backend->ControlTransfer(handle, row.setup.Encode(), buffer.data(), 255, returned), row.error)
            << row.what;
        if (row.error == 0)
        {
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + returned), row.answer) << row.what;
        }
    }
    // A handle opened for Identify is refused here with InvalidArgument and not NoPermission.
    EXPECT_EQ(backend->BindCompletions(handle, &sink, 0), Platform::Err::InvalidArgument);
    EXPECT_EQ(backend->Close(handle), 0);
}
}
