// The port and protocol framework: the protocol table, notifications, error texts, the USB
// frame format and the checks a received frame passes before anything is decoded.
#include "Recorders.h"
#include "Rig.h"
#include "support/LoopbackPort.h"
#include "tarka/port/PortUSBBase.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace MessageTest;
using Tarka::Port::CBitStream;
using Tarka::Port::CPortBase;
using Tarka::Port::CProtocolBase;
using Tarka::Port::CProtocolDummy;
using Tarka::Port::MsgHeader;
using Tarka::Port::PortError;
using TestSupport::CLoopbackLink;

namespace
{
// Counts what the port hands to a protocol object of any id.
class Probe final : public CProtocolBase
{
public:
    Probe(CPortBase* port, uint32_t id) : CProtocolBase(port, 0), m_id(id) {}
    void Dispatch(CBitStream& stream, const MsgHeader& header) override
    {
        headers.push_back(header);
        positions.push_back(stream.GetPos());
    }
    uint32_t GetProtocolId() const override { return m_id; }
    void OnPortOpened() override { ++opened; }
    void OnPortClosed() override { ++closed; }
    void OnError(const PortError& error) override { errors.push_back(error.code); }
    void OnSendComplete(int ticket) override { tickets.push_back(ticket); }

    std::vector<MsgHeader> headers;
    std::vector<uint32_t> positions;
    std::vector<uint32_t> errors;
    std::vector<int> tickets;
    int opened = 0;
    int closed = 0;

private:
    uint32_t m_id;
};

std::vector<uint8_t> ValidFrame()
{
    return MakeFrame(2, 1, 1, {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
}
}

TEST(ProtocolTable, EveryEntryStartsAtThePlaceholderAndRegistrationReplaces)
{
    CLoopbackLink link;
    CPortBase& port = link.Host();
    for (uint32_t id = 0; id < CPortBase::kProtocolCount; ++id)
        EXPECT_EQ(port.GetProtocol(id), CProtocolDummy::Get()) << id;
    EXPECT_EQ(port.GetProtocol(15), nullptr);

    Probe first(&port, 7);
    Probe second(&port, 7);
    EXPECT_EQ(port.RegisterProtocol(&first), 7u);
    EXPECT_EQ(port.RegisterProtocol(&second), 7u);
    EXPECT_EQ(port.GetProtocol(7), &second);
    EXPECT_FALSE(port.IsRegistered(&first));
    // Unregistering the replaced object clears the id all the same.
    EXPECT_EQ(port.UnregisterProtocol(&first), 7u);
    // The entry is cleared by id and not by object, so unregistering an object that was already
    // replaced also removes its successor. Code that swaps protocol objects has to unregister the
    // old one before it registers the new one.
    EXPECT_EQ(port.GetProtocol(7), CProtocolDummy::Get());
    EXPECT_FALSE(port.IsRegistered(&second));

    // An id beyond the table is outside the contract and must leave the table alone.
    Probe stray(&port, 40);
    // The return value is the object's own id even when nothing was stored, so 40 comes back here
    // and success has to be read from IsRegistered.
    EXPECT_EQ(port.RegisterProtocol(&stray), 40u);
    EXPECT_FALSE(port.IsRegistered(&stray));
}

TEST(ProtocolTable, NotificationsReachEveryRegisteredObject)
{
    CLoopbackLink link;
    CPortBase& port = link.Host();
    // Ids 0 and 14 are the two ends of the table; a notification loop that missed its first or
    // last entry would leave one of the probes at zero.
    Probe a(&port, 0);
    Probe b(&port, 14);
    port.RegisterProtocol(&a);
    port.RegisterProtocol(&b);

    port.NotifyPortOpened();
    port.NotifyPortClosed();
    port.NotifyError({2, 0});
    for (const Probe* p : {&a, &b})
    {
        EXPECT_EQ(p->opened, 1);
        EXPECT_EQ(p->closed, 1);
        EXPECT_EQ(p->errors, std::vector<uint32_t>{2});
    }
    port.UnregisterProtocol(&a);
    port.UnregisterProtocol(&b);
}

TEST(PortErrorText, PortCodesHaveTheirTextsOthersGoToTheTransport)
{
    CLoopbackLink link;
    // Codes 1 to 7 belong to the port. 0 and 8 lie just outside that range and 20 well beyond it;
    // these three get the transport's text, which shows the code and, in brackets, the error's
    // second value.
    const struct
    {
        uint32_t code;
        std::string text;
    } cases[] = {
        {1, "Port failure"},
        {2, "Message CRC error"},
        {3, "Buffer size error"},
        {4, "Unknown protocol"},
        {5, "Unregistered protocol"},
        {6, "Send failed"},
        {7, "Unknown message"},
        {0, "Loopback transport error 0 (0)"},
        {8, "Loopback transport error 8 (0)"},
        {20, "Loopback transport error 20 (5)"},
    };
    for (const auto& c : cases)
    {
        const PortError error{c.code, c.code == 20 ? 5u : 0u};
        EXPECT_EQ(link.Host().GetErrorText(error), c.text) << c.code;
        Probe p(&link.Host(), 3);
        EXPECT_EQ(p.GetErrorText(error), c.text) << c.code;
    }
}

TEST(UsbFraming, QueryIsEighteenBytesAndDecodesToTheSameHeader)
{
    Rig rig;
    uint8_t buffer[64] = {};
    CBitStream out(buffer, sizeof buffer * 8);
    Tarka::Protocol::Ctrl::CQryProtocol query(&rig.ctrlHost);
    ASSERT_EQ(query.Write(out), 18u);
    const std::vector<uint8_t> frame(buffer, buffer + 18);
    EXPECT_EQ(frame, MakeFrame(7, 0, 2, {}));

    Probe probe(&rig.link.Instrument(), 7);
    rig.link.Instrument().RegisterProtocol(&probe);
    EXPECT_EQ(rig.link.Instrument().ReceiveNow(frame), 0u);
    ASSERT_EQ(probe.headers.size(), 1u);
    EXPECT_EQ(probe.headers[0].protocolId, 7u);
    EXPECT_EQ(probe.headers[0].version, 0u);
    EXPECT_EQ(probe.headers[0].messageId, 2u);
    EXPECT_FALSE(probe.headers[0].sevenBit);
    EXPECT_EQ(probe.headers[0].payloadLength, 0u);
    EXPECT_EQ(probe.positions[0], 16u * 8);

    // Read consumes the whole frame and returns its length.
    CBitStream in(const_cast<uint8_t*>(frame.data()), 18 * 8);
    // Read starts behind the header, where the port leaves the stream for a decoder, and yet
    // returns 18: the result counts the header and the CRC, not just the bytes that Read went over
    // itself.
    in.SetPos(16 * 8);
    EXPECT_EQ(query.Read(in), 18u);
    rig.link.Instrument().UnregisterProtocol(&probe);
}

TEST(UsbFraming, TransfersShorterThanAFrameAreRefusedWithoutReading)
{
    Rig rig;
    for (size_t size = 0; size < 18; ++size)
    {
        // The worst case: the length word claims exactly the bytes received.
        std::vector<uint8_t> bytes(size, 0);
        // The length word is big-endian, so its low byte is byte 3; below four bytes there is no
        // whole word to fill in. From 4 to 17 the length agrees with the transfer, and what
        // refuses it is the minimum of 18 bytes, a 16-byte header and a 2-byte CRC.
        if (size >= 4)
            bytes[3] = static_cast<uint8_t>(size);
        EXPECT_EQ(rig.link.Host().ReceiveNow(bytes), 3u) << size;
    }
    EXPECT_TRUE(rig.AllReceived().empty());
}

TEST(UsbFraming, LengthFieldMustMatchTheBytesReceived)
{
    Rig rig;
    std::vector<uint8_t> frame = MakeFrame(7, 0, 0, std::vector<uint8_t>(22, 0));
    ASSERT_EQ(frame.size(), 40u);
    frame.push_back(0); // a 40-byte frame in a 41-byte read
    EXPECT_EQ(rig.link.Host().ReceiveNow(frame), 3u);
    frame.resize(39);
    EXPECT_EQ(rig.link.Host().ReceiveNow(frame), 3u);
    EXPECT_TRUE(rig.AllReceived().empty());
}

TEST(UsbFraming, EverySingleBitFlipIsCaughtAndNeverDispatched)
{
    Rig rig;
    const std::vector<uint8_t> good = ValidFrame();
    ASSERT_EQ(rig.link.Host().ReceiveNow(good), 0u);
    ASSERT_EQ(rig.itHost.received.size(), 1u);
    rig.itHost.received.clear();

    for (size_t bit = 0; bit < good.size() * 8; ++bit)
    {
        std::vector<uint8_t> bad = good;
        bad[bit / 8] = static_cast<uint8_t>(bad[bit / 8] ^ (0x80u >> (bit % 8)));
        // The first 32 bits are the length word, whose mismatch is reported ahead of the CRC's,
        // hence 3. Every later flip gives 2, even in the protocol id at bits 32 to 63: the CRC is
        // checked before the id is looked up, or some of those flips would give 4.
        const uint32_t expected = bit < 32 ? 3u : 2u;
        EXPECT_EQ(rig.link.Host().ReceiveNow(bad), expected) << "bit " << bit;
    }
    EXPECT_TRUE(rig.AllReceived().empty());
}

TEST(UsbFraming, ProtocolIdsWithoutObjectOrBeyondTheTable)
{
    Rig rig;
    Probe watcher(&rig.link.Host(), 5);
    rig.link.Host().RegisterProtocol(&watcher);
    const struct
    {
        uint32_t protocolId;
        uint32_t result;
    } cases[] = {{14, 0}, {0, 0}, {15, 4}, {16, 4}, {0xFFFFFFFF, 4}};
    // Ids 0 and 14 are inside the table but have no object: the frame reaches nobody and still
    // counts as received, result 0. From 15 up there is no entry and the result is 4. The largest
    // id would become index -1 if it were treated as signed.
    for (const auto& c : cases)
        EXPECT_EQ(rig.link.Host().ReceiveNow(MakeFrame(c.protocolId, 0, 0, {1, 2})), c.result)
            << c.protocolId;
    EXPECT_TRUE(watcher.headers.empty());
    EXPECT_TRUE(rig.AllReceived().empty());
    // The port reported the nonzero results to its objects, and stays usable.
    EXPECT_EQ(watcher.errors, (std::vector<uint32_t>{4, 4, 4}));
    EXPECT_EQ(rig.link.Host().ReceiveNow(ValidFrame()), 0u);
    EXPECT_EQ(rig.itHost.received.size(), 1u);
    rig.link.Host().UnregisterProtocol(&watcher);
}

TEST(UsbFraming, MessageThatDoesNotFitItsBufferIsNeitherWrittenPastNorSent)
{
    Rig rig;
    Probe watcher(&rig.link.Host(), 5);
    rig.link.Host().RegisterProtocol(&watcher);
    const std::vector<uint8_t> data(100, 0xAB);
    // The whole message takes 122 bytes: 16 of header, 4 of count, 100 of data and 2 of CRC. The
    // sizes run out in different places: 0 and 10 within the header, 16 and 17 right behind it, 60
    // within the data, 120 before the CRC and 121 in the middle of it.
    for (uint32_t size : {0u, 10u, 16u, 17u, 60u, 120u, 121u})
    {
        // Exactly sized, so that a write past it is an AddressSanitizer error.
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
        CBitStream stream(buffer.get(), size * 8);
        Tarka::Protocol::IT::CReqXfrData message(&rig.itHost);
        message.SetData(data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(message.Write(stream), 0u) << size;
        // Send has to turn away a stream whose Write failed. Code 6 is reported once for each
        // size, which makes the seven entries checked below.
        EXPECT_EQ(rig.itHost.Send(stream), -1) << size;
    }
    EXPECT_EQ(watcher.errors, std::vector<uint32_t>(7, 6));
    EXPECT_TRUE(rig.link.Host().SentFrames().empty());

    uint8_t exact[122];
    CBitStream stream(exact, sizeof exact * 8);
    Tarka::Protocol::IT::CReqXfrData message(&rig.itHost);
    message.SetData(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(message.Write(stream), 122u);
    rig.link.Host().UnregisterProtocol(&watcher);
}

TEST(UsbFraming, SendCompletionReachesTheSenderWhileItIsRegistered)
{
    CLoopbackLink link;
    Probe sender(&link.Host(), 9);
    link.Host().RegisterProtocol(&sender);
    link.Open();
    EXPECT_EQ(sender.opened, 1);

    uint8_t buffer[32];
    CBitStream stream(buffer, sizeof buffer * 8);
    link.Host().WriteHeader(&sender, stream, 0, nullptr);
    link.Host().WriteTrailer(&sender, stream);
    const int first = sender.Send(stream);
    const int second = sender.Send(stream);
    EXPECT_GT(first, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(link.DeliverAll(), 2u);
    EXPECT_EQ(sender.tickets, (std::vector<int>{first, second}));

    sender.Send(stream);
    // The third frame has not been delivered yet when its sender leaves the table. DeliverAll then
    // finds no object to tell of its completion, so the count stays at 2.
    link.Host().UnregisterProtocol(&sender);
    link.DeliverAll();
    EXPECT_EQ(sender.tickets.size(), 2u);
}
