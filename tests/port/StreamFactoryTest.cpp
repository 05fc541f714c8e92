// Streams and the device factory over the virtual bus: which stream takes an arriving device,
// where unclaimed arrivals end up, how a stream follows its device away and back, and how the
// factory chooses devices for new streams.
#include "PortRig.h"
#include "platform/SystemError.h"

#include <wx/app.h>

namespace PortTest
{
namespace
{
class StreamFactory : public CPortRig
{
};

// An instrument that fails chosen control requests, each time it is asked: with a refusal (a
// short answer), a stall or no answer at all.
enum class Fault
{
    Refused,
    Stalled,
    TimedOut,
};

struct FailedRequest
{
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue; // descriptor requests only
    Fault fault;
};

FailedRequest Descriptor(uint8_t type, uint8_t index, Fault fault)
{
    return {0x80, 6, static_cast<uint16_t>(type << 8 | index), fault};
}

FailedRequest Vendor(uint8_t request, Fault fault)
{
    return {request == ModeRequest || request == DescriptionRequest ? uint8_t(0xC1) : uint8_t(0xC0),
            request, 0, fault};
}

class CFailingRequests final : public CEchoDevice
{
public:
    CFailingRequests(const DeviceIdentity& identity, std::vector<FailedRequest> failures)
        : CEchoDevice(identity), m_failures(std::move(failures))
    {
    }
    std::optional<ControlAnswer> OnControl(const SetupPacket& setup) override
    {
        for (const FailedRequest& failure : m_failures)
        {
            if (failure.bmRequestType != setup.bmRequestType || failure.bRequest != setup.bRequest ||
                (setup.bmRequestType == 0x80 && failure.wValue != setup.wValue))
                continue;
            switch (failure.fault)
            {
            case Fault::Refused: return ControlAnswer{false, {0x01}, 0};
            case Fault::Stalled: return ControlAnswer{true, {}, 0};
            case Fault::TimedOut: return ControlAnswer{false, {}, Platform::Err::TimedOut};
            }
        }
        return std::nullopt;
    }

private:
    const std::vector<FailedRequest> m_failures;
};

TEST_F(StreamFactory, TheFactoryChainRunsFromTheNewestStreamToTheSink)
{
    CPortUSB& port = MakePort();
    CStreamDuplex* stream = port.GetStream();
    ASSERT_NE(stream, nullptr);

    EXPECT_EQ(factory->GetChainHead(), stream);
    EXPECT_EQ(stream->GetNextHandler(), &port);
    EXPECT_EQ(port.GetNextHandler(), &sink);
    EXPECT_EQ(sink.GetPreviousHandler(), &port);
    // Everything the stream posts goes to its port, everything the port posts to the sink.
    EXPECT_EQ(stream->GetChainHead(), &port);
    EXPECT_EQ(port.GetChainHead(), &sink);
}

TEST_F(StreamFactory, OfTwoWaitingStreamsOnlyTheNewestTakesTheDevice)
{
    CPortUSB& older = MakePort();
    CPortUSB& newer = MakePort();
    CRecorder& olderCtrl = Register(older, 7);
    CRecorder& newerCtrl = Register(newer, 7);

    Plug();
    ASSERT_TRUE(Run([&] { return newerCtrl.opened == 1; }));
    EXPECT_TRUE(newer.IsConnected());
    EXPECT_EQ(newer.GetStream()->GetIndex(), 0);
    // The older stream's filter matches too: had it seen the arrival it would be bound now.
    EXPECT_FALSE(older.IsConnected());
    EXPECT_EQ(older.GetStream()->GetIndex(), CStreamDuplex::Unbound);
    EXPECT_EQ(olderCtrl.opened, 0);

    // A bound stream passes arrivals on: the next device goes to the older one.
    Plug();
    ASSERT_TRUE(Run([&] { return olderCtrl.opened == 1; }));
    EXPECT_EQ(older.GetStream()->GetIndex(), 1);
    EXPECT_EQ(newerCtrl.opened, 1);
    EXPECT_EQ(sink.Count(EVT_DEVICE_ARRIVED), 0u);
}

TEST_F(StreamFactory, AnUnclaimedArrivalReachesTheSink)
{
    CPortUSB& port = MakePort();
    CRecorder& ctrl = Register(port, 7);

    auto trace = Plug(Instrument(7, 1)); // the instrument in trace mode
    ASSERT_TRUE(Run([&] { return sink.Count(EVT_DEVICE_ARRIVED) == 1; }));
    const CEventSink::Record arrival = sink.Of(EVT_DEVICE_ARRIVED).front();
    EXPECT_EQ(arrival.value, 0);
    EXPECT_EQ(arrival.id, kFactoryId);
    EXPECT_FALSE(port.IsConnected());
    EXPECT_EQ(ctrl.opened, 0);

    Unplug(trace);
    ASSERT_TRUE(Run([&] { return sink.Count(EVT_DEVICE_REMOVED) == 1; }));
    EXPECT_EQ(sink.Of(EVT_DEVICE_REMOVED).front().value, 0);
    EXPECT_EQ(ctrl.closed, 0);
}

TEST_F(StreamFactory, AnArrivalForASlotWithNoRecordIsSwallowed)
{
    CPortUSB& port = MakePort();
    factory->DeviceArrived(7);
    factory->DeviceRemoved(7); // queued behind it: once this is seen, the arrival was handled
    ASSERT_TRUE(Run([&] { return sink.Count(EVT_DEVICE_REMOVED) == 1; }));
    EXPECT_EQ(sink.Count(EVT_DEVICE_ARRIVED), 0u);
    EXPECT_FALSE(port.IsConnected());
}

TEST_F(StreamFactory, AFactoryErrorReachesTheSinkAndNoProtocolObject)
{
    CPortUSB& port = MakePort();
    CRecorder& ctrl = Register(port, 7);

    auto held = bus->Plug(std::make_shared<CEchoDevice>(Instrument()));
    held->SetHeldByOtherProgram(true);
    Manager().RefreshDevices();
    ASSERT_TRUE(Run([&] { return sink.Count(EVT_DEVICE_ERROR) == 1; }));
    const CEventSink::Record error = sink.Of(EVT_DEVICE_ERROR).front();
    EXPECT_EQ(error.text, "Device already opened by another application");
    EXPECT_EQ(error.value, -1);
    EXPECT_EQ(error.id, kFactoryId);
    EXPECT_TRUE(ctrl.errors.empty());
    EXPECT_EQ(sink.Count(Olvar::Port::EVT_PORT_ERROR), 0u);
}

TEST_F(StreamFactory, FactoryErrorsMayComeFromAWorkerThread)
{
    MakePort();
    std::thread listener([this] {
        const USBResult failed{USBResult::WaitFailed, 0};
        factory->Error(&failed);
    });
    listener.join();
    ASSERT_TRUE(Run([&] { return sink.Count(EVT_DEVICE_ERROR) == 1; }));
    EXPECT_EQ(sink.Of(EVT_DEVICE_ERROR).front().text,
              GetResultText({USBResult::WaitFailed, 0}).utf8_string());
}

TEST_F(StreamFactory, AStreamFollowsItsDeviceAwayAndBack)
{
    CPortUSB& port = MakePort();
    CRecorder& ctrl = Register(port, 7);
    CRecorder& ui = Register(port, 6);
    CStreamDuplex* const stream = port.GetStream();

    auto first = Plug();
    ASSERT_TRUE(Run([&] { return ctrl.opened == 1 && ui.opened == 1; }));

    Unplug(first);
    ASSERT_TRUE(Run([&] { return ctrl.closed == 1 && ui.closed == 1; }));
    EXPECT_EQ(stream->GetIndex(), CStreamDuplex::Unbound);
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_EQ(stream->GetDeviceInfo(), nullptr);
    EXPECT_FALSE(port.IsConnected());
    EXPECT_EQ(port.GetDeviceInfo(), nullptr);
    ASSERT_TRUE(Run([&] { return sink.Count(Olvar::Port::EVT_PORT_CLOSED) == 1; }));
    EXPECT_EQ(sink.Texts(Olvar::Port::EVT_PORT_CLOSED), std::vector<std::string>{""});

    // The instrument comes back as a new device (after a reboot): same port, same stream.
    auto second = Plug();
    ASSERT_TRUE(Run([&] { return ctrl.opened == 2 && ui.opened == 2; }));
    EXPECT_EQ(port.GetStream(), stream);
    EXPECT_TRUE(port.IsConnected());
    EXPECT_NE(second->Path(), first->Path());
    ASSERT_TRUE(Run([&] { return sink.Count(Olvar::Port::EVT_PORT_OPENED) == 2; }));
    EXPECT_EQ(sink.Texts(Olvar::Port::EVT_PORT_OPENED),
              (std::vector<std::string>{"Ostrel 3 under test", "Ostrel 3 under test"}));
    EXPECT_EQ(sink.Count(EVT_DEVICE_ARRIVED), 0u);
}

TEST_F(StreamFactory, ABoundStreamKeepsItsDevicesProductAndModeAsFilter)
{
    auto first = Plug();
    CPortUSB& port = MakePort(USBDeviceFilter{{-2}, -2});
    // Known before the port was built: bound at once.
    EXPECT_TRUE(port.IsConnected());
    EXPECT_EQ(port.GetMaxMessageSize(), 4096u);
    const USBDeviceFilter& filter = port.GetStream()->GetFilter();
    EXPECT_EQ(filter.productIds, std::vector<int32_t>{7});
    EXPECT_EQ(filter.mode, 0);
    CRecorder& ctrl = Register(port, 7);
    EXPECT_EQ(ctrl.opened, 1);

    Unplug(first);
    ASSERT_TRUE(Run([&] { return ctrl.closed == 1; }));
    Plug(Instrument(7, 1));
    // The first arrival reached the sink directly: no port was there yet.
    ASSERT_TRUE(Run([&] { return sink.Count(EVT_DEVICE_ARRIVED) == 2; }));
    EXPECT_FALSE(port.IsConnected());
    Plug(Instrument(7, 0));
    ASSERT_TRUE(Run([&] { return ctrl.opened == 2; }));
    EXPECT_EQ(port.GetStream()->GetIndex(), 1);
}

TEST_F(StreamFactory, CreateStreamLooksAtEverySlotThatHoldsADevice)
{
    auto other = Plug(Instrument(9));
    Plug(Instrument(7)); // slot 1
    Unplug(other);       // one device known, in slot 1
    ASSERT_EQ(Manager().GetDeviceCount(), 1);

    CPortUSB& port = MakePort();
    EXPECT_TRUE(port.IsConnected());
    EXPECT_EQ(port.GetStream()->GetIndex(), 1);
}

TEST_F(StreamFactory, APassivePortWithoutDeviceHasNoStream)
{
    CPortUSB& port = MakePort(kInstrumentFilter, true);
    EXPECT_EQ(port.GetStream(), nullptr);
    EXPECT_FALSE(port.IsConnected());
    const USBDeviceInfo* info = port.GetDeviceInfo();
    ASSERT_NE(info, nullptr); // the default record
    EXPECT_EQ(info->productId, -1);
    EXPECT_EQ(info->messageBufferSize, 0u);
    EXPECT_FALSE(port.Reconnect());
    EXPECT_EQ(factory->GetChainHead(), &port);
}

TEST_F(StreamFactory, ReconnectSkipsTheDeviceItHad)
{
    auto first = Plug();
    auto second = Plug();
    CPortUSB& port = MakePort();
    ASSERT_EQ(port.GetStream()->GetIndex(), 0);

    EXPECT_TRUE(port.Reconnect());
    EXPECT_TRUE(port.IsConnected());
    EXPECT_EQ(port.GetStream()->GetIndex(), 1);
    EXPECT_FALSE(first->IsOpen());
    EXPECT_TRUE(Manager().GetDeviceInfo(0)->excluded);
}

TEST_F(StreamFactory, AFailedOpenLeavesTheStreamWaitingAndTheDeviceFree)
{
    CPortUSB& port = MakePort();
    CRecorder& ctrl = Register(port, 7);

    auto device = bus->Plug(std::make_shared<CEchoDevice>(Instrument()));
    device->FailBinding(Platform::Err::IoFailed);
    Manager().RefreshDevices();
    ASSERT_TRUE(Run([&] { return !ctrl.errors.empty(); }));
    const USBResult failure{USBResult::CreateIoCompletionPortFailed, Platform::Err::IoFailed};
    EXPECT_EQ(ctrl.errors, (std::vector<PortError>{{31, Platform::Err::IoFailed}}));
    EXPECT_EQ(ctrl.opened, 0);
    EXPECT_EQ(port.GetStream()->GetIndex(), CStreamDuplex::Unbound);
    EXPECT_FALSE(Manager().IsPortOpen(0));
    EXPECT_FALSE(device->IsOpen());
    ASSERT_TRUE(Run([&] { return sink.Count(Olvar::Port::EVT_PORT_ERROR) == 1; }));
    EXPECT_EQ(sink.Texts(Olvar::Port::EVT_PORT_ERROR).front(),
              GetResultText(failure).utf8_string());

    // The stream still waits: the same instrument returning works.
    Unplug(device);
    Plug();
    ASSERT_TRUE(Run([&] { return ctrl.opened == 1; }));
}

TEST_F(StreamFactory, AnArrivalForASlotAnotherStreamHoldsLeavesItWithThatStream)
{
    auto device = Plug();
    CPortUSB& holder = MakePort(); // takes the device at once
    ASSERT_TRUE(holder.IsConnected());
    CRecorder& holderCtrl = Register(holder, 7);
    CPortUSB& waiting = MakePort(); // finds it taken and waits
    ASSERT_EQ(waiting.GetStream()->GetIndex(), CStreamDuplex::Unbound);
    CRecorder& waitingCtrl = Register(waiting, 7);

    // A second notice of the same device reaches the waiting stream first: its open is refused.
    factory->DeviceArrived(0);
    ASSERT_TRUE(Run([&] { return !waitingCtrl.errors.empty(); }));
    EXPECT_EQ(waitingCtrl.errors, (std::vector<PortError>{{14, 0}})); // "Device already opened..."
    EXPECT_EQ(waiting.GetStream()->GetIndex(), CStreamDuplex::Unbound);

    // The holder keeps its device and hears of nothing.
    EXPECT_TRUE(holder.IsConnected());
    EXPECT_TRUE(device->IsOpen());
    ASSERT_GE(holderCtrl.SendQuery(3), 0);
    ASSERT_TRUE(Run([&] { return holderCtrl.dispatched.size() == 1; }));
    EXPECT_EQ(holderCtrl.closed, 0);
    EXPECT_TRUE(holderCtrl.errors.empty());
}

TEST_F(StreamFactory, DestroyingPortsLeavesTheFactoryChainWhole)
{
    auto device = Plug();
    CPortUSB& waiting = MakePort(USBDeviceFilter{{42}, 0});
    MakePort();
    ASSERT_TRUE(ports.back()->IsConnected());
    CRecorder& ctrl = Register(*ports.back(), 7);

    ports.pop_back(); // the newest, bound one
    EXPECT_EQ(ctrl.closed, 1);
    EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(factory->GetChainHead(), waiting.GetStream());
    EXPECT_EQ(sink.GetPreviousHandler(), &waiting);

    ports.pop_back();
    EXPECT_EQ(factory->GetChainHead(), &sink);
    EXPECT_TRUE(sink.IsUnlinked());

    // Arrivals now go straight to the sink; nothing freed is touched on the way.
    TestSupport::RunFor(20ms);
    const size_t before = sink.Count(EVT_DEVICE_ARRIVED);
    factory->DeviceArrived(0);
    ASSERT_TRUE(Run([&] { return sink.Count(EVT_DEVICE_ARRIVED) == before + 1; }));
}

TEST_F(StreamFactory, AFailingCloseInTheStreamsDestructorIsSwallowed)
{
    auto device = Plug();
    MakePort();
    ASSERT_TRUE(ports.back()->IsConnected());
    device->FailPacketEvent(0, Platform::Err::IoFailed); // the close's unregistration is refused: code 18

    ports.pop_back();
    EXPECT_FALSE(device->IsOpen());
    EXPECT_FALSE(Manager().IsPortOpen(0));
}

// A removal tells the stream first and closes the slot after: an I/O thread that was already
// past the manager's checks (its fetch or read failed as the device went) calls the stream in
// between. What it reports belongs to the session that is over and must not follow the close
// notice, where it would reach a protocol object already waiting for the device to return.
TEST_F(StreamFactory, NothingOfASessionFollowsItsCloseNotice)
{
    CPortUSB& port = MakePort();
    CRecorder& ctrl = Register(port, 7);
    auto device = Plug();
    ASSERT_TRUE(Run([&] { return ctrl.opened == 1; }));
    CStreamDuplex* const stream = port.GetStream();

    stream->OnClose();
    const USBResult interrupt{USBResult::InterruptReadFailed, Platform::Err::NoDevice};
    const USBResult read{USBResult::BulkReadFailed, Platform::Err::NoDevice};
    stream->OnInterrupt(&interrupt, nullptr, 0);
    stream->OnRead(&read, nullptr, 0);
    stream->OnError(&read);
    Manager().ClosePort(0);
    Unplug(device);

    ASSERT_TRUE(Run([&] { return ctrl.closed == 1; }));
    wxTheApp->ProcessPendingEvents(); // whatever was posted after the close notice
    EXPECT_EQ(ctrl.closed, 1);
    EXPECT_TRUE(ctrl.errors.empty());
    EXPECT_EQ(sink.Count(Olvar::Port::EVT_PORT_ERROR), 0u);
}

TEST_F(StreamFactory, IdentificationTakesPartialAnswersAndGivesUpOnlyWhatThePortCannotUse)
{
    using F = Fault;
    const uint8_t device = DescriptorTypeDevice, string = DescriptorTypeString;
    const struct
    {
        const char* name;
        std::vector<FailedRequest> failures;
        bool portGetsIt;
    } cases[] = {
        {"device descriptor unanswered", {Descriptor(device, 0, F::TimedOut)}, false},
        {"device descriptor stalled", {Descriptor(device, 0, F::Stalled)}, false},
        {"manufacturer string stalled", {Descriptor(string, 1, F::Stalled)}, true},
        {"product string unanswered", {Descriptor(string, 2, F::TimedOut)}, true},
        {"mode stalled", {Vendor(ModeRequest, F::Stalled)}, false},
        {"mode unanswered", {Vendor(ModeRequest, F::TimedOut)}, false},
        {"description unanswered", {Vendor(DescriptionRequest, F::TimedOut)}, true},
        {"message buffer size refused", {Vendor(MessageBufferRequest, F::Refused)}, false},
        {"message buffer size unanswered", {Vendor(MessageBufferRequest, F::TimedOut)}, false},
        {"OS version stalled", {Vendor(OsVersionRequest, F::Stalled)}, true},
        {"OS version refused", {Vendor(OsVersionRequest, F::Refused)}, true},
        {"OS build unanswered", {Vendor(OsBuildRequest, F::TimedOut)}, true},
        {"serial number string unanswered", {Descriptor(string, 3, F::TimedOut)}, true},
        {"image type stalled", {Vendor(ImageTypeRequest, F::Stalled)}, true},
        {"vendor word 1 refused", {Vendor(VendorWord1Request, F::Refused)}, true},
        {"vendor word 0 unanswered", {Vendor(VendorWord0Request, F::TimedOut)}, true},
        {"two unanswered, one between answered",
         {Vendor(OsBuildRequest, F::TimedOut), Vendor(ImageTypeRequest, F::TimedOut)}, true},
        {"two in a row unanswered",
         {Vendor(ImageTypeRequest, F::TimedOut), Vendor(BuildTypeRequest, F::TimedOut)}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sink.records.clear();
        CPortUSB& port = MakePort();
        CRecorder& ctrl = Register(port, 7);
        models.push_back(std::make_shared<CFailingRequests>(Instrument(), c.failures));
        auto synth = bus->Plug(models.back());
        // The instrument in trace mode, which no port takes: once its arrival reaches the sink,
        // the one before it has been handled.
        auto marker = bus->Plug(std::make_shared<CEchoDevice>(Instrument(7, 1)));
        Manager().RefreshDevices();
        ASSERT_TRUE(Run([&] { return sink.Count(EVT_DEVICE_ARRIVED) == 1; }));
        if (c.portGetsIt)
        {
            ASSERT_TRUE(Run([&] { return ctrl.opened == 1; }));
            EXPECT_EQ(port.GetMaxMessageSize(), 4096u);
        }
        else
        {
            EXPECT_EQ(ctrl.opened, 0);
            EXPECT_FALSE(port.IsConnected());
        }
        EXPECT_EQ(port.IsConnected(), c.portGetsIt);

        ports.clear();
        recorders.clear();
        synth->Unplug();
        marker->Unplug();
        Manager().RefreshDevices();
        wxTheApp->ProcessPendingEvents();
    }
}

TEST_F(StreamFactory, TheInstrumentGetsASlotOnceACrowdedDeviceLeaves)
{
    CPortUSB& port = MakePort();
    CRecorder& ctrl = Register(port, 7);
    // Another product of the maker with 30 vendor interfaces, then the instrument.
    std::vector<std::shared_ptr<CVirtualDevice>> crowded;
    for (int i = 0; i < 30; ++i)
        crowded.push_back(bus->Plug(std::make_shared<CEchoDevice>(Instrument(3)),
                                    "virtual-1-9:1." + std::to_string(i)));
    auto synth = bus->Plug(std::make_shared<CEchoDevice>(Instrument()));
    Manager().RefreshDevices();
    ASSERT_TRUE(Run([&] { return sink.Count(EVT_DEVICE_ARRIVED) == 20; }));
    EXPECT_EQ(Manager().FindSlotByPath(synth->Path()), CUSBMan::NoSlot);
    EXPECT_EQ(ctrl.opened, 0);

    for (const auto& interface : crowded)
        interface->Unplug();
    Manager().RefreshDevices();
    ASSERT_TRUE(Run([&] { return ctrl.opened == 1; }));
    ASSERT_NE(port.GetDeviceInfo(), nullptr);
    EXPECT_EQ(port.GetDeviceInfo()->productId, 7);
    EXPECT_EQ(Manager().FindSlotByPath(synth->Path()), 0);
    EXPECT_EQ(sink.Count(EVT_DEVICE_REMOVED), 20u);
}
}
}
