// The USB message port over the virtual bus: frames both ways, what protocol objects and the
// sink hear of opens, closes and failures, and the port's own rules (maximum message size,
// sending without a device, error codes and texts).
#include "PortRig.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"

namespace PortTest
{
namespace
{
using Olvar::Port::EVT_PORT_ERROR;
using Olvar::Port::EVT_PORT_OPENED;

// Fixture for one port with two protocol objects. The raw pointers refer to objects held in the
// rig's ports and recorders, so they dangle after TearDown or ports.clear() until Connect sets
// them again.
class PortUSB : public CPortRig
{
public:
    // A port on one connected instrument with a control (7) and a user-interface (6) object.
    void Connect(const DeviceIdentity& identity = Instrument())
    {
        // The port and both objects must exist before the device is plugged: the waiting stream
        // then takes the arrival, and both objects are registered when the open is announced.
        port = &MakePort();
        ctrl = &Register(*port, 7);
        ui = &Register(*port, 6);
        device = Plug(identity);
        // A failed ASSERT here returns from Connect alone; the calling test would carry on.
        ASSERT_TRUE(Run([&] { return ctrl->opened == 1 && ui->opened == 1; }));
    }

    CPortUSB* port = nullptr;
    CRecorder* ctrl = nullptr;
    CRecorder* ui = nullptr;
    std::shared_ptr<CVirtualDevice> device;
};

TEST_F(PortUSB, BeforeAnyDeviceThePortWaits)
{
    CPortUSB& waiting = MakePort();
    // An active port has a stream even with no device, because the stream is what waits for the
    // arrival. Having a stream therefore does not mean being connected.
    EXPECT_NE(waiting.GetStream(), nullptr);
    EXPECT_FALSE(waiting.IsConnected());
    EXPECT_EQ(waiting.GetMaxMessageSize(), 0u);
    EXPECT_EQ(waiting.GetDeviceInfo(), nullptr);
}

TEST_F(PortUSB, ADeviceArrivingOpensThePortForEveryProtocolObject)
{
    Connect();
    EXPECT_TRUE(port->IsConnected());
    EXPECT_EQ(port->GetMaxMessageSize(), 4096u);
    ASSERT_NE(port->GetDeviceInfo(), nullptr);
    EXPECT_EQ(port->GetDeviceInfo()->osVersion, 0x0102);
    // The sink is waited for separately: the objects having been told does not prove that the
    // port's event has already come through the event loop.
    ASSERT_TRUE(Run([&] { return sink.Count(EVT_PORT_OPENED) == 1; }));
    const CEventSink::Record opened = sink.Of(EVT_PORT_OPENED).front();
    EXPECT_EQ(opened.text, "Ostrel 3 under test");
    EXPECT_EQ(opened.id, -1);
    // The event carries its port as event object, so one sink can tell several ports apart.
    EXPECT_EQ(opened.object, port);
}

TEST_F(PortUSB, RegisteringWhileConnectedTellsTheObjectAtOnce)
{
    CPortUSB& waiting = MakePort();
    CRecorder& early = Register(waiting, 7);
    EXPECT_EQ(early.opened, 0);

    Plug();
    ASSERT_TRUE(Run([&] { return early.opened == 1; }));
    CRecorder& late = Register(waiting, 2);
    // RegisterProtocol itself makes the OnPortOpened call when a device is already there, and the
    // object registered earlier is not told a second time.
    EXPECT_EQ(late.opened, 1); // without running the event loop
    EXPECT_EQ(early.opened, 1);
}

TEST_F(PortUSB, FramesTravelBothWays)
{
    Connect();
    const int ticket = ctrl->SendQuery(2);
    ASSERT_GE(ticket, 0);
    // The device echoes the query, so the frame dispatched here is the one just sent. Echo and
    // write completion are awaited one after the other, which assumes no order between them.
    ASSERT_TRUE(Run([&] { return ctrl->dispatched.size() == 1; }));
    EXPECT_EQ(ctrl->dispatched[0].protocolId, 7u);
    EXPECT_EQ(ctrl->dispatched[0].messageId, 2u);
    EXPECT_EQ(ctrl->dispatched[0].payloadLength, 0u);
    ASSERT_TRUE(Run([&] { return ctrl->completed.size() == 1; }));
    EXPECT_EQ(ctrl->completed[0], ticket);
    EXPECT_TRUE(ui->dispatched.empty());
    EXPECT_TRUE(ui->completed.empty());
    EXPECT_TRUE(ctrl->errors.empty());

    // A synchronous write returns the bytes written and completes nobody's ticket.
    EXPECT_EQ(ui->SendQuery(5, true), 18);
    ASSERT_TRUE(Run([&] { return ui->dispatched.size() == 1; }));
    // An absence cannot be waited for, so the loop runs a little longer to give a wrongly posted
    // completion time to show up.
    TestSupport::RunFor(20ms);
    EXPECT_TRUE(ui->completed.empty());
    EXPECT_EQ(ctrl->completed.size(), 1u);
}

TEST_F(PortUSB, AFrameWaitingBeforeTheOpenWasAnnouncedReachesNoObject)
{
    port = &MakePort();
    ctrl = &Register(*port, 7);
    // A reply queued for an earlier session: the first read after the open finds it, before
    // the open has been announced.
    models.push_back(std::make_shared<CEchoDevice>(Instrument()));
    // The rig's Plug() is not used because it scans at once; the frame has to be queued between
    // plugging and scanning. The frame is well formed and addressed to a registered object, so its
    // timing is the one reason it is dropped.
    device = bus->Plug(models.back());
    device->QueueBulkIn(MakeFrame(7, 1, Bytes(14, 0)));
    Manager().RefreshDevices();
    ASSERT_TRUE(Run([&] { return ctrl->opened == 1; }));
    TestSupport::RunFor(50ms);
    EXPECT_TRUE(ctrl->dispatched.empty());
    // The early frame is dropped silently, not reported as an error.
    EXPECT_TRUE(ctrl->errors.empty());

    // What comes after the open is dispatched.
    ASSERT_GE(ctrl->SendQuery(3), 0);
    ASSERT_TRUE(Run([&] { return ctrl->dispatched.size() == 1; }));
    EXPECT_EQ(ctrl->dispatched[0].messageId, 3u);
}

TEST_F(PortUSB, AWriteCompletionReachesOnlyARegisteredSender)
{
    Connect();
    ctrl->SendQuery(1);
    // The event loop has not run since the send, so the completion still has to be delivered when
    // its sender is unregistered. The recorder itself stays alive in the rig.
    port->UnregisterProtocol(ctrl);
    // Its completion was posted before this one's write could start.
    const int ticket = ui->SendQuery(1);
    // The second completion serves as a marker: once it is here, the first one has had its turn.
    ASSERT_TRUE(Run([&] { return ui->completed.size() == 1; }));
    EXPECT_EQ(ui->completed[0], ticket);
    EXPECT_TRUE(ctrl->completed.empty());
}

TEST_F(PortUSB, FrameErrorsAreReportedAndTheNextFrameIsDispatched)
{
    Bytes badCrc = MakeFrame(7, 1);
    // Flipping one bit of the last byte spoils the CRC and leaves the length correct, so the CRC
    // check is what rejects the frame.
    badCrc.back() ^= 0x01;
    Bytes longer = MakeFrame(7, 1);
    longer.push_back(0); // 19 bytes received, the length says 18
    // This frame is intact; 15 is simply neither of the registered ids, 7 and 6.
    Bytes unknownProtocol = MakeFrame(15, 1);
    struct Case
    {
        const char* name;
        Bytes bytes;
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {"bad CRC", badCrc, 2, "Message CRC error"},
        {"length differs from bytes received", longer, 3, "Buffer size error"},
        {"shorter than a header", Bytes{0, 0, 0, 5, 1}, 3, "Buffer size error"},
        {"protocol id 15", unknownProtocol, 4, "Unknown protocol"},
    };
    // One connection serves the four cases, so each also shows that the port survived the errors
    // before it.
    Connect();
    uint32_t messageId = 10;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ctrl->errors.clear();
        ui->errors.clear();
        sink.records.clear();
        ctrl->dispatched.clear();

        device->QueueBulkIn(c.bytes);
        // A good frame follows directly behind the bad one. Its id rises from 11 to 14 over the
        // cases, which ties the dispatched frame to its own case.
        device->QueueBulkIn(MakeFrame(7, ++messageId));
        ASSERT_TRUE(Run([&] { return ctrl->dispatched.size() == 1; }));
        EXPECT_EQ(ctrl->dispatched[0].messageId, messageId);
        // Both objects hear of the error, whichever protocol the frame named. The detail is 0
        // because no system call failed.
        const std::vector<PortError> expected{{c.code, 0}};
        EXPECT_EQ(ctrl->errors, expected);
        EXPECT_EQ(ui->errors, expected);
        ASSERT_TRUE(Run([&] { return sink.Count(EVT_PORT_ERROR) == 1; }));
        EXPECT_EQ(sink.Texts(EVT_PORT_ERROR), std::vector<std::string>{c.text});
    }
}

TEST_F(PortUSB, TransportFailuresReachEveryObjectWithTheTranslatedCode)
{
    struct Case
    {
        const char* name;
        std::function<void(PortUSB&)> inject;
        USBResult result;
    };
    const Case cases[] = {
        {"write completion fails",
         [](PortUSB& t) {
             t.device->FailNextWrite(Platform::Err::IoFailed);
             // The send is accepted and returns a ticket; the failure arrives later, with the
             // completion.
             EXPECT_GE(t.ctrl->SendQuery(1), 0);
         },
         {USBResult::BulkWriteFailed, Platform::Err::IoFailed}},
        {"read fails with data",
         [](PortUSB& t) { t.device->FailNextRead(Platform::Err::Overflow, MakeFrame(7, 1)); },
         {USBResult::BulkReadFailed, Platform::Err::Overflow}},
        {"interrupt packet cannot be fetched",
         [](PortUSB& t) {
             t.device->FailInterruptFetch(Platform::Err::IoFailed);
             // The queued packet gives the port something to fetch, and so a fetch that can fail.
             t.device->QueueInterrupt(Bytes(16, 0xA5));
         },
         {USBResult::InterruptReadFailed, Platform::Err::IoFailed}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Connect();
        c.inject(*this);
        // Transport codes are shifted by 12 and the system error becomes the detail:
        // BulkWriteFailed, 8, arrives as 20.
        const PortError expected{static_cast<uint32_t>(c.result.code) + 12, c.result.systemError};
        ASSERT_TRUE(Run([&] { return !ctrl->errors.empty() && !ui->errors.empty(); }));
        EXPECT_EQ(ctrl->errors, std::vector<PortError>{expected});
        EXPECT_EQ(ui->errors, std::vector<PortError>{expected});
        // A failed write is reported through OnError in place of OnSendComplete, so its ticket is
        // never completed.
        EXPECT_TRUE(ctrl->completed.empty());
        ASSERT_TRUE(Run([&] { return sink.Count(EVT_PORT_ERROR) == 1; }));
        const std::string text = GetResultText(c.result).utf8_string();
        EXPECT_EQ(sink.Texts(EVT_PORT_ERROR), std::vector<std::string>{text});
        // The protocol objects read the same text back from the port.
        EXPECT_EQ(ctrl->GetErrorText(expected), text);
        EXPECT_TRUE(port->IsConnected());

        // Rebuilding the rig gives the next case fresh counters and a fresh session. The closing
        // SetUp also leaves a complete rig for the TearDown that gtest runs after the test.
        TearDown();
        SetUp();
    }
}

TEST_F(PortUSB, WriteFailureCode8IsPortCode20WithCode8sText)
{
    CPortUSB& waiting = MakePort();
    EXPECT_EQ(CPortUSB::ToPortCode(USBResult::BulkWriteFailed), 20u);
    EXPECT_EQ(waiting.GetErrorText({20, Platform::Err::IoFailed}),
              GetResultText({USBResult::BulkWriteFailed, Platform::Err::IoFailed}).utf8_string());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(waiting.GetErrorText({20, Platform::Err::IoFailed}).rfind("Bulk pipe write failed: ", 0), 0u);
}

TEST_F(PortUSB, CodesTranslateBothWays)
{
    // Codes 1 to 32 shift to 13 to 44, 0 stays 0, and anything outside, negative values included,
    // collapses to 45.
    const std::pair<int32_t, uint32_t> toPort[] = {
        {0, 0}, {1, 13}, {8, 20}, {19, 31}, {32, 44}, {33, 45}, {34, 45}, {-1, 45}, {1000, 45}};
    for (const auto& [transport, portCode] : toPort)
        EXPECT_EQ(CPortUSB::ToPortCode(transport), portCode) << transport;

    // The way back is not a full inverse: 33 becomes 45, but 45 returns as 34. The port's own
    // codes, such as 2, also give 34.
    const std::pair<uint32_t, int32_t> toTransport[] = {
        {0, 0}, {13, 1}, {20, 8}, {44, 32}, {45, 34}, {12, 34}, {2, 34}, {1000, 34}};
    for (const auto& [portCode, transport] : toTransport)
        EXPECT_EQ(CPortUSB::ToTransportCode(portCode), transport) << portCode;

    // Codes with no transport meaning read "Unknown result"; the port's own keep their texts.
    CPortUSB& waiting = MakePort();
    for (uint32_t code : {8u, 9u, 10u, 11u, 12u, 45u})
        EXPECT_EQ(waiting.GetErrorText({code, 0}), "Unknown result") << code;
    EXPECT_EQ(waiting.GetErrorText({0, 0}), "Success");
    EXPECT_EQ(waiting.GetErrorText({2, 0}), "Message CRC error");
}

TEST_F(PortUSB, MaximumMessageSizeNeverExceedsATransfer)
{
    // The limit is the smaller of the reported size and 49152, so 49153 loses one byte and 16
    // stays 16. An 18-byte query still goes out in that last case.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {4096, 4096}, {49152, 49152}, {49153, 49152}, {1u << 20, 49152}, {16, 16}};
    for (const auto& [reported, expected] : cases)
    {
        SCOPED_TRACE(reported);
        Connect(Instrument(7, 0, reported));
        EXPECT_EQ(port->GetMaxMessageSize(), expected);
        // The cap applies to the port's answer alone; the device record keeps the size as
        // reported.
        EXPECT_EQ(port->GetDeviceInfo()->messageBufferSize, reported);
        // Too small for any data message, but the port still carries frames.
        EXPECT_GE(ctrl->SendQuery(1), 0);
        ASSERT_TRUE(Run([&] { return ctrl->dispatched.size() == 1; }));

        TearDown();
        SetUp();
    }
}

TEST_F(PortUSB, SendingWithoutADeviceIsRefusedAndReported)
{
    CPortUSB& waiting = MakePort();
    CRecorder& ctrlObject = Register(waiting, 7);
    CRecorder& uiObject = Register(waiting, 6);
    Plug(Instrument(7, 1)); // a device it does not take
    // The device is in mode 1 and the filter wants mode 0, so the port passes the arrival on.
    // Seeing it at the sink proves that the port has had its chance to take it.
    ASSERT_TRUE(Run([&] { return sink.Count(EVT_DEVICE_ARRIVED) == 1; }));

    EXPECT_EQ(ctrlObject.SendQuery(1), -1);
    EXPECT_EQ(uiObject.SendQuery(1, true), -1);
    const PortError expected{20, Platform::Err::NoDevice};
    // Each object hears of both refusals, its own and the other's, before SendQuery returns, as
    // the event loop has not run in between.
    EXPECT_EQ(ctrlObject.errors, (std::vector<PortError>{expected, expected}));
    EXPECT_EQ(uiObject.errors, (std::vector<PortError>{expected, expected}));
    ASSERT_TRUE(Run([&] { return sink.Count(EVT_PORT_ERROR) == 2; }));
    EXPECT_EQ(sink.Texts(EVT_PORT_ERROR).front(),
              "Bulk pipe write failed: " + Platform::SystemErrorText(Platform::Err::NoDevice));
    TestSupport::RunFor(20ms);
    // A device is present on the bus, so an empty receive list shows that the refused messages
    // were not sent to it.
    EXPECT_TRUE(models.back()->Received().empty());
}

TEST_F(PortUSB, SendingAfterTheDeviceLeftIsRefused)
{
    Connect();
    Unplug(device);
    ASSERT_TRUE(Run([&] { return ctrl->closed == 1; }));
    EXPECT_EQ(ctrl->SendQuery(1), -1);
    // The single entry comes from the refused send; the removal itself was announced as a close,
    // not as an error.
    EXPECT_EQ(ctrl->errors, (std::vector<PortError>{{20, Platform::Err::NoDevice}}));
}

TEST_F(PortUSB, DestroyingThePortClosesItForItsObjectsAndFreesTheDevice)
{
    Connect();
    // This destroys the port but not its recorders, so their counters can still be read. The
    // closes are counted without running the event loop, so the port must notify its objects while
    // it is being destroyed.
    ports.clear();
    EXPECT_EQ(ctrl->closed, 1);
    EXPECT_EQ(ui->closed, 1);
    EXPECT_FALSE(device->IsOpen());
    // The sole device plugged in this test sits in slot 0, which must be free again for another
    // stream.
    EXPECT_FALSE(Manager().IsPortOpen(0));
}
}
}
