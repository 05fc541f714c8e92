// The exact bytes of the messages on the wire, and what the decoders make of given bytes.
#include "Recorders.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace MessageTest;
using Tarka::Port::CBitStream;
using Tarka::Port::CProtocolBase;

namespace
{
struct Encoding
{
    const char* name;
    bool sevenBit;
    // Builds the message with a host-side protocol object and writes it.
    std::function<uint32_t(CBitStream&)> write;
    uint32_t protocolId;
    uint32_t version;
    uint32_t messageId;
    Bytes payload;
};

// For messages that are sent as constructed, so that the case shows their default values; the
// generic parameter lets one object serve different message classes.
const auto kNothing = [](auto&) {};

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Fields TextFields(uint64_t element, const std::string& text)
{
    Fields f{element, 0, 0};
    f.insert(f.end(), text.begin(), text.end());
    return f;
}

// The length that Write reports and the bytes up to the stream's position are handed back
// separately, so a message that writes one number of bytes and reports another is caught. The 0xEE
// filling exposes a zero byte that Write steps over instead of storing.
uint32_t Encode(Rig& rig, const Encoding& e, Bytes& frame)
{
    // The cases share one rig, so the mode is set for each of them, also back to false, and before
    // e.write, which builds and writes the message.
    rig.link.Host().SetSevenBit(e.sevenBit);
    frame.assign(256, 0xEE);
    CBitStream stream(frame.data(), static_cast<uint32_t>(frame.size() * 8));
    const uint32_t length = e.write(stream);
    frame.resize(stream.GetPos() / 8);
    return length;
}
}

class MessageBytes : public testing::Test
{
protected:
    Rig rig;
    CProtocolBase* ctrl = &rig.ctrlHost;
    CProtocolBase* it = &rig.itHost;
    CProtocolBase* ui = &rig.uiHost;

    template <class Msg, class Setup>
    static std::function<uint32_t(CBitStream&)> With(CProtocolBase* owner, Setup setup)
    {
        // Owner and setup are kept by value, and the message is made when the function is called,
        // not when the case table is built. Each call therefore starts from a fresh message, in
        // the mode Encode has just set on the port.
        return [owner, setup](CBitStream& stream) {
            Msg message(owner);
            setup(message);
            return message.Write(stream);
        };
    }
};

TEST_F(MessageBytes, EncodedFramesMatchTheirByteVectors)
{
    namespace C = Tarka::Protocol::Ctrl;
    namespace I = Tarka::Protocol::IT;
    namespace U = Tarka::Protocol::UI;
    const std::string longText(40, 'x');
    // The setups that use run and longText capture them by reference and are called in the loop
    // below, so both must live as long as the table.
    const uint8_t run[3] = {0xDE, 0xAD, 0x01};

    const Encoding cases[] = {
        {"CQryVersion", false, With<C::CQryVersion>(ctrl, kNothing), 7, 0, 0, {}},
        {"CReqReboot 4", false, With<C::CReqReboot>(ctrl, [](auto& m) { m.SetImageKind(4); }),
         7, 0, 4, {0x04}},
        {"CReqReboot 0x84 masks", false,
         With<C::CReqReboot>(ctrl, [](auto& m) { m.SetImageKind(0x84); }), 7, 0, 4, {0x04}},
        {"CReqReboot 0xFF masks in 7-bit mode too", true,
         With<C::CReqReboot>(ctrl, [](auto& m) { m.SetImageKind(0xFF); }), 7, 0, 4, {0x7F}},
        {"CRpyProtocol pairs in id order", false,
         With<C::CRpyProtocol>(ctrl,
                               [](auto& m) {
                                   // The calls come as 7, 2, 6, but the pairs go out by rising id:
                                   // count 3, then 2 with version 1, 6 with version 1 and 7 with
                                   // version 0.
                                   m.SetSupported(7, 0);
                                   m.SetSupported(2, 1);
                                   m.SetSupported(6, 1);
                               }),
         7, 0, 3, {0x03, 0x02, 0x01, 0x06, 0x01, 0x07, 0x00}},
        {"CRpyProtocol empty", false, With<C::CRpyProtocol>(ctrl, kNothing), 7, 0, 3, {0x00}},
        {"CRpyVersionSpec fresh", false, With<C::CRpyVersionSpec>(ctrl, kNothing), 7, 0, 7,
         {0x03, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"CRpyVersionSpec fresh, 7-bit forms", true, With<C::CRpyVersionSpec>(ctrl, kNothing), 7,
         0, 7, {0x03, 0x03, 0x7F, 0x7F, 0x03, 0x7F, 0x7F}},
        {"CRpyVersion imageKind at payload offset 4", false,
         With<C::CRpyVersion>(ctrl,
                              [](auto& m) {
                                  // The digit repeated in each field tells which one a byte came
                                  // from, and the number of bytes gives its width: one each for
                                  // 0x11 and 0x22, two for 0x33, four for 0x88, 14 bytes in all.
                                  for (unsigned k = 0; k < 8; ++k)
                                      m.SetField(k, 0x11111111u * (k + 1));
                                  // This has to follow the loop. The image kind is field 3, which
                                  // the loop fills with 0x44444444; set earlier, the 4 would be
                                  // overwritten and 0x44 would go out at offset 4.
                                  m.SetImageKind(4);
                              }),
         7, 0, 1,
         {0x11, 0x22, 0x33, 0x33, 0x04, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88, 0x88, 0x88}},
        {"CRpyVersion 7-bit forms mask bytes", true,
         With<C::CRpyVersion>(ctrl,
                              [](auto& m) {
                                  // With all bits set, the 7-bit forms show how a value is split:
                                  // 8 bits lose the top one and become 7F, 16 bits become 2 + 7 +
                                  // 7 (03 7F 7F), and 32 bits become 4 + 7 + 7 + 7 + 7 (0F and
                                  // four times 7F). The payload grows from 14 to 18 bytes.
                                  for (unsigned k = 0; k < 8; ++k)
                                      m.SetField(k, 0xFFFFFFFF);
                              }),
         7, 0, 1,
         {0x7F, 0x7F, 0x03, 0x7F, 0x7F, 0x7F, 0x7F, 0x03, 0x7F, 0x7F, 0x03, 0x7F, 0x7F, 0x0F,
          0x7F, 0x7F, 0x7F, 0x7F}},
        {"CReqBoot", false, With<C::CReqBoot>(ctrl, [](auto& m) { m.SetAddress(0x80001000); }), 7,
         0, 5, {0x80, 0x00, 0x10, 0x00}},
        {"CQryVersionSpec", false,
         With<C::CQryVersionSpec>(ctrl, [](auto& m) { m.SetImageKind(4); }), 7, 0, 6, {0x04}},
        {"CAckSetSerial fresh", false, With<C::CAckSetSerial>(ctrl, kNothing), 7, 0, 9, {0x00}},

        {"IT CQryInfo", false, With<I::CQryInfo>(it, kNothing), 2, 1, 0, {}},
        {"IT CRpyInfo counts 1, 0, 0", false,
         With<I::CRpyInfo>(it,
                           [](auto& m) {
                               m.SetCount(0, 1);
                               m.SetEntry(0, 0, {0x08000000, 0x2, 0x10000});
                           }),
         2, 1, 1,
         {0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00}},
        {"IT CReqXfrBegin", false,
         With<I::CReqXfrBegin>(it,
                               [](auto& m) {
                                   m.SetAddress(0x08000000);
                                   m.SetLength(619030);
                               }),
         2, 1, 2, {0, 0, 0, 0, 0x08, 0, 0, 0, 0x00, 0x09, 0x72, 0x16}},
        {"IT CReqXfrData count 0", false, With<I::CReqXfrData>(it, kNothing), 2, 1, 4,
         {0, 0, 0, 0}},
        {"IT CReqXfrData", false, With<I::CReqXfrData>(it, [&](auto& m) { m.SetData(run, 3); }), 2,
         1, 4, {0, 0, 0, 3, 0xDE, 0xAD, 0x01}},
        {"IT CReqXfrEnd", false, With<I::CReqXfrEnd>(it, [](auto& m) { m.SetChecksum(0xBEEF); }),
         2, 1, 6, {0xBE, 0xEF}},
        {"IT CReqErase", false, With<I::CReqErase>(it, [](auto& m) { m.SetBlock(9); }), 2, 1, 8,
         {0, 0, 0, 0, 0, 0, 0, 9}},
        {"IT CAckErase", false, With<I::CAckErase>(it, kNothing), 2, 1, 9, {0, 0}},
        {"IT CAckXfrData refusal", false,
         With<I::CAckXfrData>(it, [](auto& m) { m.SetResult(1); }), 2, 1, 5, {0, 1}},
        {"IT CReqMemWrite at version 1 has its fourth field", false,
         With<I::CReqMemWrite>(it,
                               [&](auto& m) {
                                   m.SetAddress(0x100);
                                   // The length is the word that version 0 lacks: it goes out
                                   // third, as 00 00 02 00, between the address and the data
                                   // count.
                                   m.SetLength(0x200);
                                   m.SetData(run, 1);
                               }),
         2, 1, 16, {0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0, 0x02, 0x00, 0, 0, 0, 1, 0xDE}},
        {"IT CRpyChecksum 7-bit forms", true,
         With<I::CRpyChecksum>(it,
                               [](auto& m) {
                                   // The result byte passes whole, 0x85, even in 7-bit mode,
                                   // unlike the image kind above, which is masked to 7 bits. The
                                   // 32-bit checksum is split into five bytes and keeps all its
                                   // bits.
                                   m.SetResult(0x85);
                                   m.SetChecksum(0xFFFFFFFF);
                               }),
         2, 1, 13, {0x85, 0x0F, 0x7F, 0x7F, 0x7F, 0x7F}},

        {"UI CReqText Erasing...", false,
         With<U::CReqText>(ui, [](auto& m) { m.SetText("Erasing..."); }), 6, 1, 6,
         Concat({{0, 0, 0, 0, 0, 0, 10}, TextBytes("Erasing...")})},
        {"UI CReqText 40 characters go out as 33", false,
         With<U::CReqText>(ui, [&](auto& m) { m.SetText(longText); }), 6, 1, 6,
         Concat({{0, 0, 0, 0, 0, 0, 33}, TextBytes(std::string(33, 'x'))})},
        {"UI CReqProgress", false,
         With<U::CReqProgress>(ui,
                               [](auto& m) {
                                   m.SetStyle(1);
                                   m.SetValue(30);
                               }),
         6, 1, 7, {0, 1, 0, 30}},
        {"UI CAckBegin fresh reads as failure", false, With<U::CAckBegin>(ui, kNothing), 6, 1, 1,
         {0, 0, 0, 1}},
        {"UI CRpyInfo count 12 sends 8 descriptors", false,
         With<U::CRpyInfo>(ui,
                           [](auto& m) {
                               m.SetResult(0);
                               // The count byte carries the 12 as given, but 8 descriptors of 3
                               // bytes follow it: the one set next and seven left at zero, 21
                               // bytes.
                               m.SetCount(12);
                               m.SetElement(0, {0, 2, 0});
                           }),
         6, 1, 5, Concat({{0, 0, 0, 0, 12, 0, 2, 0}, Bytes(21, 0)})},
    };

    for (const Encoding& e : cases)
    {
        Bytes frame;
        const uint32_t length = Encode(rig, e, frame);
        EXPECT_EQ(length, 18 + e.payload.size()) << e.name;
        EXPECT_EQ(frame, MakeFrame(e.protocolId, e.version, e.messageId, e.payload)) << e.name;
    }
}

TEST_F(MessageBytes, QueryVersionIsTheKnownFrame)
{
    Bytes frame(32, 0xEE);
    CBitStream stream(frame.data(), 32 * 8);
    Tarka::Protocol::Ctrl::CQryVersion query(ctrl);
    ASSERT_EQ(query.Write(stream), 18u);
    frame.resize(18);
    // Spelled out in full, this frame does not depend on MakeFrame, so it also catches a mistake
    // that MakeFrame and the port might share. It reads: length 0x12, protocol 7, version 0,
    // message 0, then the CRC 0x47D3.
    EXPECT_EQ(frame, (Bytes{0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x47, 0xD3}));
}

TEST_F(MessageBytes, MemWriteOfAVersionZeroObjectLacksItsFourthField)
{
    Rig old(0);
    const uint8_t byte = 0x5A;
    Bytes frame(64, 0);
    CBitStream stream(frame.data(), 64 * 8);
    Tarka::Protocol::IT::CReqMemWrite message(&old.itHost);
    message.SetAddress(0x100);
    // The object takes the length but does not write it: 0x200 appears nowhere in the frame, and
    // the payload is 4 + 4 + 4 + 1 = 13 bytes, where version 1 would need 17.
    message.SetLength(0x200);
    message.SetData(&byte, 1);
    ASSERT_EQ(message.Write(stream), 18u + 13u);
    frame.resize(31);
    EXPECT_EQ(frame, MakeFrame(2, 0, 16, {0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0, 0, 1, 0x5A}));

    // Decoded by a version 0 object it is whole; the fourth field is not looked for.
    EXPECT_EQ(old.link.Instrument().ReceiveNow(frame), 0u);
    ASSERT_EQ(old.itInstrument.received.size(), 1u);
    EXPECT_EQ(old.itInstrument.received[0].fields, (Fields{0, 0, 0x100, 0, 1, 0x5A}));
}

// Received frames and the fields their decoders report.
TEST_F(MessageBytes, DecodersReadTheFieldsTheBytesCarry)
{
    // Decoding is looser than encoding in places. An image kind of 0x84 is read whole, though the
    // encoder would send 0x04. A list count above 16 brings no entries: after 17 the next two
    // bytes are the second list's count, 1, and then its entry 1, 2, 3. Text beyond 32 characters
    // is cut but stepped over, so a 40-character message still decodes.
    const struct
    {
        const char* name;
        uint32_t protocolId;
        uint32_t version;
        uint32_t messageId;
        Bytes payload;
        Received expected;
    } cases[] = {
        {"CRpyProtocol drops pairs beyond the table", 7, 0, 3, {2, 0x20, 0x05, 0x02, 0x01},
         {"CRpyProtocol", {2, 1}}},
        {"CRpyVersionSpec status 3 keeps its other fields", 7, 0, 7, {3, 0x12, 0x34, 0x56, 0x78},
         {"CRpyVersionSpec", {3, 0x1234, 0x5678}}},
        {"CReqReboot decodes the full byte", 7, 0, 4, {0x84}, {"CReqReboot", {0x84}}},
        {"IT CRpyInfo counts 1, 0, 0", 2, 1, 1,
         {0, 1, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x30, 0, 0, 0, 0},
         {"CRpyInfo", {1, 0x10, 0x20, 0x30, 0, 0}}},
        // A count of 17: no entries, and the next count follows at once.
        {"IT CRpyInfo count 17", 2, 1, 1, {0, 17, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0},
         {"CRpyInfo", {17, 1, 1, 2, 3, 0}}},
        {"IT CRpyInfo of a version 0 frame", 2, 0, 1, {0, 0, 0, 0, 0, 0}, {"CRpyInfo", {0, 0, 0}}},
        {"IT CAckErase refusal", 2, 1, 9, {0, 1}, {"CAckErase", {9, 1}}},
        {"UI CRpyInfo count 12 keeps 8", 6, 1, 5,
         Concat({{0, 0, 0, 0, 12}, Bytes(36, 1)}),
         {"CRpyInfo", [] {
              // Twelve descriptors of 3 bytes arrive; the result 0 and the count, reduced to 8,
              // are followed by the 8 * 3 = 24 values kept.
              Fields f{0, 8};
              f.insert(f.end(), 24, 1);
              return f;
          }()}},
        {"UI CReqText of 33 keeps 32", 6, 1, 6,
         Concat({{0, 0, 0, 0, 0, 0, 33}, TextBytes(std::string(33, 'y'))}),
         {"CReqText", TextFields(0, std::string(32, 'y'))}},
        {"UI CReqText of 40 keeps 32 and consumes 40", 6, 1, 6,
         Concat({{2, 0, 0, 0, 0, 0, 40}, TextBytes(std::string(40, 'z'))}),
         {"CReqText", TextFields(2, std::string(32, 'z'))}},
        {"UI CReqText empty", 6, 1, 6, {1, 0, 0, 0, 0, 0, 0}, {"CReqText", {1, 0, 0}}},
    };

    for (const auto& c : cases)
    {
        // Each case has a rig of its own, so that the whole record can be compared with the one
        // message expected.
        Rig fresh;
        const Bytes frame = MakeFrame(c.protocolId, c.version, c.messageId, c.payload);
        EXPECT_EQ(fresh.link.Host().ReceiveNow(frame), 0u) << c.name;
        EXPECT_EQ(fresh.AllReceived(), std::vector<Received>{c.expected}) << c.name;
    }
}
