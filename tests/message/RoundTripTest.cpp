// Every message class of the three protocols, encoded by one side, framed, received,
// dispatched and decoded by the other, arrives with the fields it was sent with.
#include "Recorders.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

using namespace MessageTest;
using Tarka::Port::CBitStream;
using Tarka::Port::CProtocolBase;

namespace
{
// Sends a table of messages through a loopback rig and compares both ends. Case hides the concrete
// message class behind a std::function, so rows of different classes fit in one vector and each
// can still build, fill and write its own message. One test checks the names and ids of the rows
// against the lookup functions of the protocol classes. The other writes each row through a
// sending protocol object, delivers it and compares what the recorders hold with the fields read
// from the sent message, for both directions and both field forms.
struct RoundTrip
{
    // Typed by hand in the table, unlike className, which comes from the class; the first test
    // compares the two.
    std::string name;
    uint32_t protocolId;
    uint32_t messageId;
    const char* className; // the name the class carries
    // Builds the message with the given owner, writes it and returns its fields.
    std::function<Fields(CProtocolBase*, CBitStream&)> write;
};

// Msg has to be named by the caller, while Setup is deduced. The setup is captured by value
// because the row lives on after this call returns.
template <class Msg, class Setup> RoundTrip Case(uint32_t protocolId, const char* name, Setup setup)
{
    return {name, protocolId, Msg::kId, Msg::kName, [setup](CProtocolBase* owner, CBitStream& stream) {
                // The owner arrives only when the row is run, since each run has its own rig and
                // the table is built before any of them.
                Msg message(owner);
                setup(message);
                // An ASSERT would not compile here: it returns without a value, and this lambda
                // must return Fields.
                EXPECT_GT(message.Write(stream), 0u);
                return FieldsOf(message);
            }};
}
template <class Msg, class Setup> RoundTrip Ctrl(const char* name, Setup setup)
{
    // The protocol ids in these three helpers are literals, so the first test also checks them: if
    // one differed from the class's kProtocolId, the lookup would yield "?" or ask another
    // protocol.
    return Case<Msg>(7, name, setup);
}
template <class Msg, class Setup> RoundTrip IT(const char* name, Setup setup)
{
    return Case<Msg>(2, name, setup);
}
template <class Msg, class Setup> RoundTrip UI(const char* name, Setup setup)
{
    return Case<Msg>(6, name, setup);
}

// For messages without fields to set. The parameter is generic, so this one object serves rows of
// different classes.
const auto kNothing = [](auto&) {};
// Holds bytes on both sides of the top bit. If only seven bits of each survived, 0xFF would arrive
// as 0x7F and 0x80 as 0x00, and the comparison would fail.
const uint8_t kRun[] = {0x00, 0xFF, 0x80, 0x7F, 0x12, 0x34, 0x56};
constexpr uint32_t kRunLength = sizeof kRun;

// A new message class needs a row here and a higher total in the second test, which counts the
// distinct rows.
std::vector<RoundTrip> AllMessages()
{
    namespace C = Tarka::Protocol::Ctrl;
    namespace I = Tarka::Protocol::IT;
    namespace U = Tarka::Protocol::UI;
    return {
        Ctrl<C::CQryVersion>("CQryVersion", kNothing),
        // 8-bit fields below 0x80: the 7-bit forms keep them.
        Ctrl<C::CRpyVersion>("CRpyVersion",
                             [](auto& m) {
                                 // All eight values differ, so two swapped fields cannot pass as
                                 // equal. The wider ones, such as 0xBEEF and 0xFEDCBA98, have
                                 // their highest bit set.
                                 const uint32_t values[] = {0x11, 0x22,       0xBEEF, 0x04,
                                                            0x55, 0x8001,     0x7FFE, 0xFEDCBA98};
                                 for (unsigned k = 0; k < 8; ++k)
                                     m.SetField(k, values[k]);
                             }),
        Ctrl<C::CQryProtocol>("CQryProtocol", kNothing),
        Ctrl<C::CRpyProtocol>("CRpyProtocol",
                              [](auto& m) {
                                  // The supported ids have gaps between them, so a version that
                                  // landed on a neighbouring id would change the flattened list,
                                  // which starts 0, 9, 2, 1, 6, 1.
                                  m.SetSupported(0, 9);
                                  m.SetSupported(2, 1);
                                  m.SetSupported(6, 1);
                                  m.SetSupported(14, 0x42);
                              }),
        Ctrl<C::CReqReboot>("CReqReboot", [](auto& m) { m.SetImageKind(4); }),
        Ctrl<C::CReqBoot>("CReqBoot", [](auto& m) { m.SetAddress(0xF0E1D2C3); }),
        Ctrl<C::CQryVersionSpec>("CQryVersionSpec", [](auto& m) { m.SetImageKind(4); }),
        Ctrl<C::CRpyVersionSpec>("CRpyVersionSpec",
                                 [](auto& m) {
                                     m.SetStatus(0);
                                     m.SetVersion(0x0123);
                                     m.SetBuild(0xC456);
                                 }),
        Ctrl<C::CReqSetSerial>("CReqSetSerial", [](auto& m) { m.SetSerial(0x89ABCDEF); }),
        Ctrl<C::CAckSetSerial>("CAckSetSerial", [](auto& m) { m.SetResult(0xA5); }),

        IT<I::CQryInfo>("CQryInfo", kNothing),
        IT<I::CRpyInfo>("CRpyInfo",
                        [](auto& m) {
                            m.SetCount(0, 2);
                            m.SetEntry(0, 0, {0x08000000, 1, 0x10000});
                            m.SetEntry(0, 1, {0x08100000, 2, 0x20000});
                            // An empty list between two filled ones: the reader has to find the
                            // third list right after a zero count.
                            m.SetCount(1, 0);
                            m.SetCount(2, 16);
                            // Each number tells its entry and its place in it: entry 5 holds 5,
                            // 105 and 205, so a shifted entry or swapped members would show.
                            for (uint32_t k = 0; k < 16; ++k)
                                m.SetEntry(2, k, {k, k + 100, k + 200});
                        }),
        IT<I::CReqXfrBegin>("CReqXfrBegin",
                            [](auto& m) {
                                m.SetTarget(0x1234);
                                m.SetSelector(0x5678);
                                m.SetAddress(0x9ABCDEF0);
                                m.SetLength(0x0FEDCBA9);
                            }),
        IT<I::CAckXfrBegin>("CAckXfrBegin", [](auto& m) { m.SetResult(0xFFFF); }),
        IT<I::CReqXfrData>("CReqXfrData", [](auto& m) { m.SetData(kRun, kRunLength); }),
        IT<I::CAckXfrData>("CAckXfrData", [](auto& m) { m.SetResult(1); }),
        IT<I::CReqXfrEnd>("CReqXfrEnd", [](auto& m) { m.SetChecksum(0x8421); }),
        IT<I::CAckXfrEnd>("CAckXfrEnd", [](auto& m) { m.SetResult(2); }),
        IT<I::CReqErase>("CReqErase",
                         [](auto& m) {
                             m.SetTarget(3);
                             m.SetSelector(4);
                             m.SetBlock(0xDEADBEEF);
                         }),
        IT<I::CAckErase>("CAckErase", [](auto& m) { m.SetResult(0x1001); }),
        IT<I::CReqReset>("CReqReset", kNothing),
        IT<I::CAckReset>("CAckReset", [](auto& m) { m.SetResult(7); }),
        IT<I::CReqChecksum>("CReqChecksum",
                            [](auto& m) {
                                m.SetTarget(0xC3);
                                m.SetSelector(0x3C);
                                m.SetAddress(0xFFFFFFFF);
                                m.SetLength(0x80808080);
                            }),
        IT<I::CRpyChecksum>("CRpyChecksum",
                            [](auto& m) {
                                m.SetResult(0x81);
                                m.SetChecksum(0x7F7F8080);
                            }),
        IT<I::CReqMemDump>("CReqMemDump",
                           [](auto& m) {
                               m.SetTarget(1);
                               m.SetSelector(2);
                               m.SetAddress(0x20000000);
                               m.SetLength(256);
                           }),
        IT<I::CAckMemDump>("CAckMemDump",
                           [](auto& m) {
                               m.SetResult(0x0102);
                               m.SetData(kRun, kRunLength);
                           }),
        IT<I::CReqMemWrite>("CReqMemWrite",
                            [](auto& m) {
                                m.SetTarget(5);
                                m.SetSelector(6);
                                m.SetAddress(0x30000000);
                                // Far from the 7 bytes of data set next, so the length must travel
                                // as a field of its own and cannot be derived from the run.
                                m.SetLength(0x11223344);
                                m.SetData(kRun, kRunLength);
                            }),
        IT<I::CAckMemWrite>("CAckMemWrite",
                            [](auto& m) {
                                m.SetResult(0xABCD);
                                m.SetLength(0x55667788);
                            }),

        UI<U::CReqBegin>("CReqBegin", kNothing),
        UI<U::CAckBegin>("CAckBegin", [](auto& m) { m.SetResult(0); }),
        UI<U::CReqEnd>("CReqEnd", kNothing),
        UI<U::CAckEnd>("CAckEnd", [](auto& m) { m.SetResult(0x01020304); }),
        UI<U::CQryInfo>("CQryInfo", kNothing),
        UI<U::CRpyInfo>("CRpyInfo",
                        [](auto& m) {
                            m.SetResult(0);
                            m.SetCount(3);
                            m.SetElement(0, {0, 2, 9});
                            m.SetElement(1, {1, 0, 0});
                            m.SetElement(2, {0xFF, 0x80, 0x7F});
                        }),
        UI<U::CReqText>("CReqText",
                        [](auto& m) {
                            m.SetElement(1);
                            m.SetByte1(2);
                            m.SetByte2(3);
                            // Twelve characters, so with the three numbers set before it this
                            // message flattens to fifteen values.
                            m.SetText("Receiving...");
                        }),
        UI<U::CReqProgress>("CReqProgress",
                            [](auto& m) {
                                m.SetElement(0);
                                m.SetStyle(1);
                                m.SetByte2(0);
                                m.SetValue(100);
                            }),
    };
}

// Returns the first object with the id, or null if the side has none. A rig has one object of each
// of the three protocols on both sides.
CProtocolBase* ObjectFor(const std::vector<CProtocolBase*>& side, uint32_t protocolId)
{
    for (CProtocolBase* p : side)
    {
        if (p->GetProtocolId() == protocolId)
            return p;
    }
    return nullptr;
}
}

// The names the virtual instrument records come from the classes, looked up by id.
TEST(RoundTrip, EveryMessageClassCarriesItsNameAndItsProtocolFindsItById)
{
    namespace C = Tarka::Protocol::Ctrl;
    namespace I = Tarka::Protocol::IT;
    namespace U = Tarka::Protocol::UI;
    // Chooses the lookup by protocol because message names and ids are resolved within one
    // protocol. Returning std::string makes the later comparison one of contents, not of pointers.
    const auto byId = [](uint32_t protocolId, uint32_t messageId) -> std::string {
        switch (protocolId)
        {
        case C::CCtrlBase::kProtocolId: return C::CCtrlBase::MessageName(messageId);
        case I::CITBase::kProtocolId: return I::CITBase::MessageName(messageId);
        case U::CUIBase::kProtocolId: return U::CUIBase::MessageName(messageId);
        default: return "?";
        }
    };
    for (const RoundTrip& c : AllMessages())
    {
        EXPECT_EQ(c.className, c.name);
        EXPECT_EQ(byId(c.protocolId, c.messageId), c.name);
    }
    // An id just past the end must give an empty string and not a null pointer; EXPECT_STREQ
    // treats the two as different.
    EXPECT_STREQ(C::CCtrlBase::MessageName(C::CCtrlBase::kLastMessageId + 1), "");
    EXPECT_STREQ(I::CITBase::MessageName(I::CITBase::kLastMessageId + 1), "");
    EXPECT_STREQ(U::CUIBase::MessageName(U::CUIBase::kLastMessageId + 1), "");
    // Read as a signed number this id would be -1, which a check against the upper bound alone
    // would let through.
    EXPECT_STREQ(I::CITBase::MessageName(0xFFFFFFFF), "");
}

TEST(RoundTrip, EveryMessageClassArrivesWithItsFieldsBothWaysInBothFieldForms)
{
    const std::vector<RoundTrip> cases = AllMessages();
    // Ten control, eighteen image-transfer and eight user-interface classes, each once.
    std::set<std::pair<uint32_t, std::string>> distinct;
    // The protocol id is part of the key because CQryInfo and CRpyInfo exist in two protocols; by
    // name alone the 36 rows would count as 34.
    for (const RoundTrip& c : cases)
        distinct.insert({c.protocolId, c.name});
    ASSERT_EQ(distinct.size(), 36u);

    for (bool sevenBit : {false, true})
    {
        for (bool fromHost : {true, false})
        {
            for (const RoundTrip& c : cases)
            {
                // A new rig for every message keeps the recorders empty at the start, so exactly
                // one entry can be expected below. With 36 rows, two directions and two forms this
                // makes 144 rigs.
                Rig rig;
                // Both ports get the same form, and get it before the message is written by an
                // object belonging to one of them.
                rig.link.Host().SetSevenBit(sevenBit);
                rig.link.Instrument().SetSevenBit(sevenBit);
                CProtocolBase* sender =
                    ObjectFor(fromHost ? rig.Host() : rig.Instrument(), c.protocolId);
                uint8_t buffer[512];
                // The stream takes its capacity in bits: 512 bytes give 4096.
                CBitStream stream(buffer, sizeof buffer * 8);
                // The expected fields are read from the message itself after writing, so the table
                // needs no second list of values.
                const Fields sent = c.write(sender, stream);
                ASSERT_GT(sender->Send(stream), 0) << c.name;
                // Exactly one frame crosses the link: the recorders' handlers only store what they
                // get and send no answer.
                EXPECT_EQ(rig.link.DeliverAll(), 1u);

                const std::string where = c.name + (fromHost ? " from host" : " from instrument") +
                                          (sevenBit ? ", 7-bit forms" : "");
                // Looks at all six recorders at once, so a message that also reached another one
                // would make the list too long. The parentheses around the vector keep the macro
                // from splitting it at the comma.
                EXPECT_EQ(rig.AllReceived(), (std::vector<Received>{{c.name, sent}})) << where;
                // Adding up both ports lets the same check serve either direction: one receive
                // result in total, whichever side it is on.
                EXPECT_EQ(rig.link.Host().ReceiveResults().size() +
                              rig.link.Instrument().ReceiveResults().size(),
                          1u)
                    << where;
            }
        }
    }
}
