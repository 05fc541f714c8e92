// Frames that pass the port's checks but that no handler may see: versions and message ids
// outside a protocol's range, and payloads whose counts, lengths or fields run past the end
// of the frame. Frames are received from exactly sized buffers, so a decoder that reads past
// one fails under AddressSanitizer.
#include "Recorders.h"
#include "Rig.h"

#include <gtest/gtest.h>

using namespace MessageTest;

namespace
{
struct Incoming
{
    const char* name;
    uint32_t protocolId;
    uint32_t version;
    uint32_t messageId;
    Bytes payload;
    // Switches the receiving port to the 7-bit forms, in which a 16-bit value takes 3 bytes and a
    // 32-bit value 5.
    bool sevenBit = false;
};

void ExpectNoHandler(const Incoming& c)
{
    Rig rig;
    rig.link.Host().SetSevenBit(c.sevenBit);
    const Bytes frame = MakeFrame(c.protocolId, c.version, c.messageId, c.payload);
    // The frame is well formed for the port, so the result is 0 although the message is dropped: a
    // payload that cannot be decoded is no port error, and the refusal has to be read from the
    // empty records.
    EXPECT_EQ(rig.link.Host().ReceiveNow(frame), 0u) << c.name;
    EXPECT_TRUE(rig.AllReceived().empty()) << c.name;
}

}

TEST(Dispatch, VersionsAndMessageIdsOutsideTheProtocolReachNoHandler)
{
    // Ids 10, 18 and 8 are the first past their protocol's range: control ends at 9, image
    // transfer at 17, user interface at 7. The versions taken differ by protocol: image transfer
    // refuses 2 but accepts frames of version 0 beside 1, as later cases show, while user
    // interface refuses 0 as well as 2.
    const Incoming cases[] = {
        {"control version 1", 7, 1, 0, {}},
        {"control message id 10", 7, 0, 10, {}},
        {"control message id 2^32-1", 7, 0, 0xFFFFFFFF, {}},
        {"image transfer version 2", 2, 2, 0, {}},
        {"image transfer message id 18", 2, 1, 18, {}},
        {"user interface version 0", 6, 0, 4, {}},
        {"user interface version 2", 6, 2, 4, {}},
        {"user interface message id 8", 6, 1, 8, {}},
    };
    for (const Incoming& c : cases)
        ExpectNoHandler(c);
}

TEST(Dispatch, PayloadsRunningPastTheFrameAreDroppedUnread)
{
    // Some payloads stop just short: 16 list entries of 12 bytes need 192 bytes and get 180. The
    // five bytes of CRpyVersionSpec and four of CReqSetSerial would do in the plain forms, but the
    // 7-bit ones need 7 and 5. A count of 1 without data checks that the CRC is not taken for
    // payload. For 2^29 + 1 the wrapped product is 8 bits, which the single byte present would
    // satisfy, so a 32-bit product cannot serve as the check. A version 0 frame is still decoded
    // by the layout of the receiving object's version.
    const Incoming cases[] = {
        {"CRpyVersion one byte short", 7, 0, 1, Repeat(13, 1)},
        {"CRpyVersion 7-bit forms one byte short", 7, 0, 1, Repeat(17, 1), true},
        {"CRpyProtocol without its count", 7, 0, 3, {}},
        {"CRpyProtocol count 5, two pairs", 7, 0, 3, {5, 2, 1, 6, 1}},
        {"CRpyProtocol half a pair", 7, 0, 3, {1, 2}},
        {"CReqReboot empty", 7, 0, 4, {}},
        {"CReqBoot three bytes", 7, 0, 5, {1, 2, 3}},
        {"CRpyVersionSpec 7-bit forms short", 7, 0, 7, {3, 0, 0, 0, 0}, true},
        {"CReqSetSerial 7-bit forms short", 7, 0, 8, {0, 0, 0, 0}, true},
        {"CAckSetSerial empty", 7, 0, 9, {}},

        {"IT CRpyInfo without lists", 2, 1, 1, {}},
        {"IT CRpyInfo missing its third list", 2, 1, 1, {0, 0, 0, 0}},
        {"IT CRpyInfo count 2, one entry", 2, 1, 1, Concat({{0, 2}, Repeat(12, 7), {0, 0, 0, 0}})},
        {"IT CRpyInfo count 16, fifteen entries", 2, 1, 1, Concat({{0, 16}, Repeat(180, 7)})},
        {"IT CReqXfrBegin one byte short", 2, 1, 2, Repeat(11, 0)},
        {"IT CAckXfrBegin one byte", 2, 1, 3, {0}},
        {"IT CReqXfrData without its count", 2, 1, 4, {0, 0}},
        {"IT CReqXfrData count 10, nine bytes", 2, 1, 4, Concat({{0, 0, 0, 10}, Repeat(9, 1)})},
        {"IT CReqXfrData count 1 into the CRC", 2, 1, 4, {0, 0, 0, 1}},
        {"IT CReqXfrData count 2^32-1", 2, 1, 4, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}},
        // count x 8 bits wraps to 0 in 32 bits
        {"IT CReqXfrData count 2^29", 2, 1, 4, {0x20, 0, 0, 0}},
        {"IT CReqXfrData count 2^29 + 1", 2, 1, 4, {0x20, 0, 0, 1, 9}},
        {"IT CReqXfrEnd one byte", 2, 1, 6, {1}},
        {"IT CReqErase one byte short", 2, 1, 8, Repeat(7, 0)},
        {"IT CReqChecksum 7-bit forms short", 2, 1, 12, Repeat(11, 0), true},
        {"IT CRpyChecksum short", 2, 1, 13, {0, 0, 0, 0}},
        {"IT CReqMemDump short", 2, 1, 14, Repeat(11, 0)},
        {"IT CAckMemDump count 5, four bytes", 2, 1, 15,
         Concat({{0, 0, 0, 0, 0, 5}, Repeat(4, 3)})},
        {"IT CReqMemWrite count 3, two bytes", 2, 1, 16,
         Concat({Repeat(12, 0), {0, 0, 0, 3}, {1, 2}})},
        // At version 1 the fourth word is expected: without it the count is missing.
        {"IT CReqMemWrite version 0 layout at version 1", 2, 0, 16,
         Concat({Repeat(8, 0), {0, 0, 0, 0}})},
        {"IT CAckMemWrite short", 2, 1, 17, {0, 0, 0, 0, 0}},

        {"UI CAckBegin short", 6, 1, 1, {0, 0, 0}},
        {"UI CAckEnd empty", 6, 1, 3, {}},
        {"UI CRpyInfo without its count", 6, 1, 5, {0, 0, 0, 0}},
        {"UI CRpyInfo count 3, two descriptors", 6, 1, 5, Concat({{0, 0, 0, 0, 3}, Repeat(8, 0)})},
        {"UI CRpyInfo count 200, two descriptors", 6, 1, 5,
         Concat({{0, 0, 0, 0, 200}, Repeat(6, 0)})},
        {"UI CReqText without its length", 6, 1, 6, {0, 0, 0, 0, 0}},
        {"UI CReqText length 20, five bytes", 6, 1, 6,
         Concat({{0, 0, 0, 0, 0, 0, 20}, Repeat(5, 'a')})},
        {"UI CReqText length 2^32-1", 6, 1, 6, {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        {"UI CReqText length 2^29", 6, 1, 6, {0, 0, 0, 0x20, 0, 0, 0}},
        {"UI CReqProgress three bytes", 6, 1, 7, {0, 0, 0}},
    };
    for (const Incoming& c : cases)
        ExpectNoHandler(c);
}

TEST(Dispatch, NeighboursOfTheMalformedCasesAreAccepted)
{
    // The same shapes with the bytes they announce: what the cases above drop is the overrun.
    const Incoming cases[] = {
        {"CRpyProtocol count 2, two pairs", 7, 0, 3, {2, 2, 1, 6, 1}},
        {"IT CRpyInfo count 16, sixteen entries", 2, 1, 1,
         Concat({{0, 16}, Repeat(192, 7), {0, 0, 0, 0}})},
        {"IT CReqXfrData count 10, ten bytes", 2, 1, 4, Concat({{0, 0, 0, 10}, Repeat(10, 1)})},
        {"IT CReqMemWrite version 0 frame, full layout", 2, 0, 16,
         Concat({Repeat(12, 0), {0, 0, 0, 0}})},
        {"UI CRpyInfo count 200 keeps 8", 6, 1, 5, Concat({{0, 0, 0, 0, 200}, Repeat(24, 0)})},
        {"UI CReqText length 20, twenty bytes", 6, 1, 6,
         Concat({{0, 0, 0, 0, 0, 0, 20}, Repeat(20, 'a')})},
    };
    // These frames mark the limits from the inside: 16 entries fill a list, and a descriptor count
    // of 200 needs no more than 24 bytes, because the decoder keeps 8 descriptors of 3 bytes and
    // does not look for the others. The version 0 frame passes once it has all 16 bytes of the
    // version 1 layout.
    for (const Incoming& c : cases)
    {
        Rig rig;
        const Bytes frame = MakeFrame(c.protocolId, c.version, c.messageId, c.payload);
        EXPECT_EQ(rig.link.Host().ReceiveNow(frame), 0u) << c.name;
        EXPECT_EQ(rig.AllReceived().size(), 1u) << c.name;
    }
}

// The instrument's decoders are strict: a frame that goes on past its message is refused
// there, while the host reads the message and ignores the rest.
TEST(Dispatch, AStrictDecoderRefusesAFrameLongerThanItsMessageTheHostReadsIt)
{
    const Incoming exact[] = {
        {"CQryVersion", 7, 0, 0, {}},
        {"CRpyProtocol count 2, two pairs", 7, 0, 3, {2, 2, 1, 6, 1}},
        {"CReqSetSerial", 7, 0, 8, {0, 0, 0, 7}},
        {"IT CReqErase", 2, 1, 8, Repeat(8, 0)},
        {"IT CReqXfrData count 10, ten bytes", 2, 1, 4, Concat({{0, 0, 0, 10}, Repeat(10, 1)})},
        {"IT CReqMemWrite count 3, three bytes", 2, 1, 16, Concat({Repeat(12, 0), {0, 0, 0, 3}, Repeat(3, 1)})},
        {"UI CReqBegin", 6, 1, 0, {}},
        {"UI CReqText length 20, twenty bytes", 6, 1, 6, Concat({{0, 0, 0, 0, 0, 0, 20}, Repeat(20, 'a')})},
    };
    for (const Incoming& c : exact)
    {
        // MakeFrame computes the length and the CRC over the extra byte too, so the port sees
        // nothing wrong and the decision is left to the decoder.
        const Bytes longer = Concat({c.payload, {0}});
        for (bool strict : {false, true})
        {
            Rig rig;
            // Strict decoding is a setting of the protocol object, made here on the host's objects
            // so that one receiver shows both behaviours.
            for (Tarka::Port::CProtocolBase* p : rig.Host())
                p->SetStrictDecode(strict);
            const std::string where = std::string(c.name) + (strict ? ", strict" : ", lenient");
            EXPECT_EQ(rig.link.Host().ReceiveNow(MakeFrame(c.protocolId, c.version, c.messageId, c.payload)), 0u);
            EXPECT_EQ(rig.AllReceived().size(), 1u) << where << ", exact";
            EXPECT_EQ(rig.link.Host().ReceiveNow(MakeFrame(c.protocolId, c.version, c.messageId, longer)), 0u);
            // The record already holds the exact frame, so 1 means that the longer one was refused
            // and 2 that it was read and its last byte ignored. ReceiveNow returns 0 in both cases
            // and cannot tell them apart.
            EXPECT_EQ(rig.AllReceived().size(), strict ? 1u : 2u) << where << ", one byte longer";
        }
    }
}
