/*
 * Checks a bit-level reader and writer over a byte buffer, and two 16-bit checksums, against fixed
 * byte patterns and against a slow model that handles one bit at a time. Reads and writes go
 * through a cursor that moves on by the field's width, so the tests rewind it before reading back
 * what they wrote. Peek and poke take an absolute bit position instead and leave the cursor alone.
 * The sweep over positions and widths compares whole buffers, so a stray change to a neighbouring
 * bit fails as well.
 */
#include "tarka/port/BitStream.h"
#include "tarka/port/Checksum.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

using Tarka::Port::CBitStream;
using Tarka::Port::Crc16;
using Tarka::Port::Sum16;

namespace
{
// Reference model: one bit at a time, MSB first.
uint32_t RefGet(const std::vector<uint8_t>& b, uint32_t pos, unsigned n)
{
    uint32_t v = 0;
    for (unsigned k = 0; k < n; ++k)
        v = (v << 1) | ((unsigned{b[(pos + k) / 8]} >> (7 - (pos + k) % 8)) & 1u);
    return v;
}
// Clears bits as well as setting them, so the old contents do not matter. The append test relies
// on this to zero a tail by writing 0, and a width of 0 changes nothing.
void RefSet(std::vector<uint8_t>& b, uint32_t pos, uint32_t v, unsigned n)
{
    for (unsigned k = 0; k < n; ++k)
    {
        const uint32_t p = pos + k;
        const uint8_t bit = static_cast<uint8_t>(1u << (7 - p % 8));
        if ((v >> (n - 1 - k)) & 1u)
            b[p / 8] = static_cast<uint8_t>(b[p / 8] | bit);
        else
            b[p / 8] = static_cast<uint8_t>(b[p / 8] & ~bit);
    }
}
}

TEST(BitStream, WholeFieldsAreBigEndian)
{
    std::array<uint8_t, 8> buf{};
    CBitStream s(buf.data(), 64);
    s.Write32(0x01020304);
    EXPECT_EQ(s.GetPos(), 32u);
    EXPECT_EQ((std::array<uint8_t, 4>{1, 2, 3, 4}), (std::array<uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]}));
    s.SetPos(0);
    EXPECT_EQ(s.Read32(), 0x01020304u);

    // Init must also rewind the cursor. If it stayed at 32, Write16 would land in bytes 4 and 5,
    // and the reads below would find the old 0x01.
    s.Init(buf.data(), 64);
    s.Write16(0x0A0B);
    s.SetPos(0);
    EXPECT_EQ(s.Read8(), 0x0A);
    EXPECT_EQ(s.Read8(), 0x0B);
}

TEST(BitStream, PeekLeavesCursorAndPokeLeavesNeighbours)
{
    std::array<uint8_t, 4> bytes{0x00, 0x00, 0x12, 0x34};
    CBitStream s(bytes.data(), 32);
    // Position 5 is neither byte-aligned nor the position peeked at, so a peek that used or moved
    // the cursor would show up.
    s.SetPos(5);
    EXPECT_EQ(s.PeekBits(16, 16), 0x1234u);
    EXPECT_EQ(s.GetPos(), 5u);

    std::array<uint8_t, 8> buf{};
    buf.fill(0xEE);
    s.Init(buf.data(), 64);
    EXPECT_EQ(s.SetPos(32), 0u);
    s.Write16(0xBEEF);
    s.PokeBits(0, 0xCAFEF00D, 32);
    EXPECT_EQ(s.GetPos(), 48u);
    EXPECT_EQ((std::array<uint8_t, 8>{0xCA, 0xFE, 0xF0, 0x0D, 0xBE, 0xEF, 0xEE, 0xEE}), buf);
}

TEST(BitStream, AppendClearsTheRestOfTheByteWhilePokeKeepsIt)
{
    std::array<uint8_t, 1> b{0};
    CBitStream s(b.data(), 8);
    s.WriteBits(5, 3);
    s.WriteBits(2, 3);
    s.WriteBits(3, 2);
    // The fields 101, 010 and 11 join into 10101011, which is 0xAB.
    EXPECT_EQ(b[0], 0xAB);
    s.SetPos(0);
    EXPECT_EQ(s.ReadBits(3), 5);
    EXPECT_EQ(s.ReadBits(3), 2);
    EXPECT_EQ(s.ReadBits(2), 3);
    // A zero-width read at the very end yields 0 and leaves the cursor at 8.
    EXPECT_EQ(s.ReadBits(0), 0);
    EXPECT_EQ(s.GetPos(), 8u);

    b[0] = 0xFF;
    s.Init(b.data(), 8);
    s.WriteBits(1, 1);
    EXPECT_EQ(b[0], 0x80);
    b[0] = 0xFF;
    s.PokeBits(0, 0, 1);
    EXPECT_EQ(b[0], 0x7F);
}

// Every position and width against the bit-at-a-time model.
TEST(BitStream, ExactAtEveryPositionAndWidth)
{
    std::mt19937 rng(7);
    // The furthest field ends at bit 23 + 32 = 55, inside the 64-bit buffer.
    for (uint32_t pos = 0; pos < 24; ++pos)
    {
        for (unsigned n = 1; n <= 32; ++n)
        {
            std::vector<uint8_t> buf(8);
            for (auto& x : buf)
                x = static_cast<uint8_t>(rng());
            // Width 32 needs its own mask because shifting a 32-bit 1 by 32 is undefined.
            const uint32_t value = static_cast<uint32_t>(rng()) & (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1));
            CBitStream s(buf.data(), 64);
            EXPECT_EQ(s.PeekBits(pos, n), RefGet(buf, pos, n)) << pos << "/" << n;

            std::vector<uint8_t> expect = buf;
            RefSet(expect, pos, value, n);
            s.PokeBits(pos, value, n);
            EXPECT_EQ(buf, expect) << "poke " << pos << "/" << n;

            if (n <= 8)
            {
                s.SetPos(pos);
                EXPECT_EQ(s.ReadBits(n), RefGet(buf, pos, n));
                EXPECT_EQ(s.GetPos(), pos + n);
                // Append: the field lands, earlier bits stay, later bits of the touched
                // bytes become zero.
                std::vector<uint8_t> app = buf;
                RefSet(app, pos, value, n);
                const uint32_t end = pos + n;
                // Rounds up to a byte boundary: position 6 with width 5 ends at 11, so bits 11 to
                // 15 are cleared. An end of 8 stays 8 and clears nothing.
                const uint32_t lastByteEnd = ((end + 7) / 8) * 8;
                RefSet(app, end, 0, lastByteEnd - end);
                s.SetPos(pos);
                // The spanning case ORs into the first byte: it expects the tail to be 0
                // already, as it is when writing front to back.
                RefSet(buf, pos, 0, 8 - pos % 8);
                s.WriteBits(value, n);
                EXPECT_EQ(buf, app) << "append " << pos << "/" << n;
            }
        }
    }
}

TEST(BitStream, SevenBitForms)
{
    std::array<uint8_t, 16> buf{};
    CBitStream s(buf.data(), 128);
    s.Write32Clean(0xFFFFFFFF);
    s.Write16Clean(0xFFFF);
    // The 32-bit form splits into 4 + 7 + 7 + 7 + 7 bits, hence 0x0F first. The 16-bit form splits
    // into 2 + 7 + 7, hence 0x03.
    EXPECT_EQ((std::array<uint8_t, 8>{0x0F, 0x7F, 0x7F, 0x7F, 0x7F, 0x03, 0x7F, 0x7F}),
              (std::array<uint8_t, 8>{buf[0], buf[1], buf[2], buf[3], buf[4], buf[5], buf[6], buf[7]}));
    s.SetPos(0);
    EXPECT_EQ(s.Read32Clean(true), 0xFFFFFFFFu);
    EXPECT_EQ(s.Read16Clean(), 0xFFFF);

    for (uint32_t v : {0u, 1u, 0x7Fu, 0x80u, 0x12345678u, 0x80000001u})
    {
        s.Init(buf.data(), 128);
        s.Write32Clean(v);
        s.SetPos(0);
        EXPECT_EQ(s.Read32Clean(false), v);
    }
    // A byte with its top bit set: masked by the control form, combined as read otherwise.
    std::array<uint8_t, 5> dirty{0x00, 0x00, 0x00, 0x00, 0x81};
    s.Init(dirty.data(), 40);
    EXPECT_EQ(s.Read32Clean(true), 0x01u);
    s.SetPos(0);
    EXPECT_EQ(s.Read32Clean(false), 0x81u);
}

// The 16-bit form masks its two low bytes to 7 bits and truncates the high one's shift.
TEST(BitStream, SevenBitSixteenDecodeMasks)
{
    struct Case
    {
        std::array<uint8_t, 3> bytes;
        uint16_t value;
    };
    // In the last case 0x02 << 14 is 0x8000, 0x24 << 7 is 0x1200, and 0x34 is added unshifted,
    // giving 0x9234. A high byte of 0x07 gives 0x1C000, cut to 0xC000.
    for (const Case& c : {Case{{0x03, 0x7F, 0x7F}, 0xFFFF}, Case{{0x03, 0xFF, 0xFF}, 0xFFFF},
                          Case{{0x00, 0x80, 0x81}, 0x0001}, Case{{0x00, 0x81, 0x00}, 0x0080},
                          Case{{0x07, 0x00, 0x00}, 0xC000}, Case{{0x04, 0x00, 0x00}, 0x0000},
                          Case{{0x02, 0x24, 0x34}, 0x9234}})
    {
        std::array<uint8_t, 3> bytes = c.bytes;
        CBitStream s(bytes.data(), 24);
        EXPECT_EQ(s.Read16Clean(), c.value) << int{c.bytes[0]} << " " << int{c.bytes[1]} << " " << int{c.bytes[2]};
        EXPECT_EQ(s.GetPos(), 24u);
    }
    // 0x7F and 0x3FFF are the largest values that fit in one and two groups of seven bits. 0x80
    // and 0x4000 are the first to spill into the next group.
    for (const uint16_t v : {uint16_t{0}, uint16_t{0x7F}, uint16_t{0x80}, uint16_t{0x3FFF}, uint16_t{0x4000},
                             uint16_t{0x9234}})
    {
        std::array<uint8_t, 3> buf{};
        CBitStream s(buf.data(), 24);
        s.Write16Clean(v);
        EXPECT_EQ(s.GetPos(), 24u);
        for (const uint8_t b : buf)
            EXPECT_EQ(b & 0x80, 0) << v;
        s.SetPos(0);
        EXPECT_EQ(s.Read16Clean(), v);
    }
}

TEST(Checksums, KnownValues)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc16(digits, 9, 0xFFFF), 0x29B1);
    // With no input the starting value comes back unchanged.
    EXPECT_EQ(Crc16(digits, 0, 0xFFFF), 0xFFFF);
    EXPECT_EQ(Crc16(digits, 0, 0x1234), 0x1234);
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(Sum16(abc, 3, 0), 0x0126);
    EXPECT_EQ(Sum16(abc, 0, 7), 7);
    std::vector<uint8_t> ff(300, 0xFF);
    // The sum wraps at 16 bits: 65535 + 76500 is 142035, which leaves 10963.
    EXPECT_EQ(Sum16(ff.data(), ff.size(), 0xFFFF), static_cast<uint16_t>((0xFFFF + 300 * 255) & 0xFFFF));
    // The wake-up frame's CRC.
    const uint8_t header[16] = {0, 0, 0, 0x12, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Crc16(header, 16, 0xFFFF), 0x47D3);
}
