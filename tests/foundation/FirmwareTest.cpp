// The container compiled into every program: every figure of its layout, and how a program
// reaches it through the resource lookup, including each way that can fail.
#include "platform/Resources.h"
#include "resources/Firmware.h"
#include "update/BinFile.h"
#include "update/CabFile.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
std::span<const uint8_t> Container() { return Firmware::EmbeddedContainer(); }

// Byte sum modulo 2^32. The largest section summed here has 459480 bytes, at most 117167400 in
// total, so it cannot wrap.
uint32_t Sum32(const uint8_t* p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s += p[i];
    return s;
}

TEST(EmbeddedContainer, TableFigures)
{
    const std::span<const uint8_t> bytes = Container();
    // Stops the test at a wrong size, because the figures below describe this one container and
    // would only add follow-on failures.
    ASSERT_EQ(bytes.size(), 619030u);
    const CabFile cab(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_TRUE(cab.IsValid());
    EXPECT_TRUE(cab.HoldsOsImage());
    EXPECT_EQ(cab.EntryOffset(0), 0x20u);
    // Several figures are given in hexadecimal and in decimal; both lines of a pair state the same
    // number and must be changed together.
    EXPECT_EQ(cab.EntrySize(0), 0x705ACu);
    EXPECT_EQ(cab.EntrySize(0), 460204u);
    // The second image starts directly behind the first: 0x20 + 0x705AC = 0x705CC. It ends at
    // 0x97216 = 619030, so no byte is left over behind it.
    EXPECT_EQ(cab.EntryOffset(1), 0x705CCu);
    EXPECT_EQ(cab.EntrySize(1), 0x26C4Au);
    EXPECT_EQ(cab.EntrySize(1), 158794u);
    EXPECT_EQ(cab.EntryOffset(1) + cab.EntrySize(1), 0x97216u);
    EXPECT_EQ(cab.EntryOffset(1) + cab.EntrySize(1), bytes.size());
    for (const int i : {2, 3})
    {
        EXPECT_EQ(cab.EntryOffset(i), 0u);
        EXPECT_EQ(cab.EntrySize(i), 0u);
        EXPECT_FALSE(cab.IsPresent(i));
    }
}

TEST(EmbeddedContainer, OsImageFigures)
{
    const std::span<const uint8_t> bytes = Container();
    // Must precede the pointer arithmetic below, which takes fixed offsets into the container
    // without any further test.
    ASSERT_EQ(bytes.size(), 619030u);
    const uint8_t* header = bytes.data() + 0x20;
    const BinFile os(header, 0x705AC);
    EXPECT_TRUE(os.IsValid());
    EXPECT_EQ(os.Version(), 314);
    EXPECT_EQ(os.Format(), 1);
    EXPECT_EQ(os.Byte3(), 0);
    EXPECT_EQ(os.Build(), 370);
    EXPECT_EQ(os.HeaderChecksum(), 0xF5F7);
    // Stored and computed values are compared with the same constant, so a failure shows which of
    // the two has moved.
    EXPECT_EQ(os.ComputedHeaderChecksum(), 0xF5F7);
    // The eleven bytes at offsets 8 to 18, between the header checksum and the section count at
    // 19. They are compared through the accessor and in the raw header, which also fixes where
    // Unexamined() points.
    const std::array<uint8_t, 11> unexamined{0x00, 0x6C, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(unexamined.begin(), unexamined.end(), os.Unexamined()));
    EXPECT_TRUE(std::equal(unexamined.begin(), unexamined.end(), header + 8));
    ASSERT_EQ(os.SectionCount(), 1);
    EXPECT_EQ(os.CodeAddress(), 0x30000400u);

    const BinFileSection& code = os.Section(0);
    EXPECT_TRUE(code.IsCode());
    EXPECT_TRUE(code.IsCompressed());
    EXPECT_EQ(code.Offset(), 0x2D4u);
    EXPECT_EQ(code.Size(), 0xF7B60u);
    EXPECT_EQ(code.Size(), 1014624u);
    EXPECT_EQ(code.Address(), 0x30000400u);
    EXPECT_EQ(code.Checksum(), 0xFAF64B59u);
    EXPECT_EQ(code.StoredSize(), 0x702D8u);
    EXPECT_EQ(code.StoredSize(), 459480u);
    EXPECT_EQ(code.StoredChecksum(), 0xFD9F7EFDu);
    // The section begins right behind the 724-byte header and fills the image to its end: 0x2D4 +
    // 0x702D8 = 0x705AC.
    EXPECT_EQ(code.Offset() + code.StoredSize(), 0x705ACu);
    EXPECT_EQ(Sum32(header + code.Offset(), code.StoredSize()), 0x02608102u);
    // Compares all 32 bits, which is stricter than Check(), where the upper half of a section
    // checksum is ignored.
    EXPECT_EQ(~Sum32(header + code.Offset(), code.StoredSize()), code.StoredChecksum());
    // The record's unexamined bytes and the fifteen records beyond the count are zero.
    for (int k = 0; k < BinFileSection::kReservedCount; ++k)
        EXPECT_EQ(code.Reserved()[k], 0);
    for (size_t at = 20 + 44; at < BinFile::kHeaderSize; ++at)
        ASSERT_EQ(header[at], 0) << at;
}

TEST(EmbeddedContainer, SecondImageFigures)
{
    const std::span<const uint8_t> bytes = Container();
    ASSERT_EQ(bytes.size(), 619030u);
    const BinFile second(bytes.data() + 0x705CC, 0x26C4A);
    EXPECT_TRUE(second.IsValid());
    EXPECT_EQ(second.Version(), 40);
    EXPECT_EQ(second.Build(), 84);
    ASSERT_EQ(second.SectionCount(), 1);
    EXPECT_TRUE(second.Section(0).IsCode());
    // PresentSize() gives the bytes the section takes up in the image, so this sum must reach the
    // end of the image exactly.
    EXPECT_EQ(second.Section(0).Offset() + second.Section(0).PresentSize(), 0x26C4Au);
}

TEST(EmbeddedContainer, IsTheFileLeftInTheBuildTree)
{
    // Binary mode keeps line-ending translation from altering the bytes on platforms that do it.
    std::ifstream in(OSTREL_FIRMWARE_CAB, std::ios::binary);
    ASSERT_TRUE(in) << OSTREL_FIRMWARE_CAB;
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a vector.
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::span<const uint8_t> embedded = Container();
    // The form with both end iterators also compares the lengths, so a file that is merely a
    // prefix of the embedded bytes fails.
    EXPECT_TRUE(std::equal(file.begin(), file.end(), embedded.begin(), embedded.end()));
}

// --- the resource lookup ------------------------------------------------------------------

using ResourceLookup = testing::Test;

// Linking ostrel_firmware is all a program does to find the container.
TEST_F(ResourceLookup, ProgramFindsTheContainerAsBin101)
{
    const Platform::Resource* found = Platform::FindResource("BIN", 101);
    ASSERT_NE(found, nullptr);
    const Platform::Resource* loaded = Platform::LoadResource(found);
    ASSERT_NE(loaded, nullptr);
    const uint8_t* data = Platform::LockResource(loaded);
    ASSERT_NE(data, nullptr);
    // Compares addresses, not contents: the lookup must hand out the embedded bytes themselves and
    // no copy.
    EXPECT_EQ(data, Container().data());
    EXPECT_EQ(Platform::SizeofResource(loaded), 619030u);
    // Type and number must both match, and a longer type that merely begins with BIN is not
    // accepted.
    EXPECT_EQ(Platform::FindResource("BIN", 102), nullptr);
    EXPECT_EQ(Platform::FindResource("BINX", 101), nullptr);
    EXPECT_EQ(Platform::FindResource("", 101), nullptr);
}

// Null passes through each step as null or 0, so a failed lookup can run down the whole chain and
// be tested once at the end.
TEST_F(ResourceLookup, NothingFoundGoesNoFurther)
{
    EXPECT_EQ(Platform::LoadResource(nullptr), nullptr);
    EXPECT_EQ(Platform::LockResource(nullptr), nullptr);
    EXPECT_EQ(Platform::SizeofResource(nullptr), 0u);
}

TEST_F(ResourceLookup, RegisteringAgainReplacesTheBytes)
{
    // Static because the lookup hands back these very addresses and nothing here removes the
    // registration, so the arrays must outlive the test.
    static const uint8_t first[3] = {1, 2, 3};
    static const uint8_t second[5] = {5, 6, 7, 8, 9};
    Platform::RegisterResource("TEST", 7, first, 3);
    const Platform::Resource* r = Platform::FindResource("TEST", 7);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Platform::LockResource(Platform::LoadResource(r)), first);
    EXPECT_EQ(Platform::SizeofResource(r), 3u);
    Platform::RegisterResource("TEST", 7, second, 5);
    // The entry is updated in place: a handle found before the second registration stays valid and
    // from then on yields the new bytes and size.
    EXPECT_EQ(Platform::FindResource("TEST", 7), r);
    EXPECT_EQ(Platform::LockResource(r), second);
    EXPECT_EQ(Platform::SizeofResource(r), 5u);
    // Other resources are untouched.
    EXPECT_EQ(Platform::SizeofResource(Platform::FindResource("BIN", 101)), 619030u);
}
}
