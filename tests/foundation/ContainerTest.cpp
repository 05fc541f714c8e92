// The table rule and the image rule, and the promise that neither reads outside the bytes it
// is given. Every buffer here is a heap block of exactly the size handed over, so that the
// sanitizer build catches any read past it.
#include "update/BinFile.h"
#include "update/CabFile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Fault = BinFile::Fault;

// Writes v most significant byte first, the order both container formats use: 0x30000400 becomes
// 30 00 04 00. It overwrites in place and never grows the vector, and std::copy checks no bounds,
// so at + 4 must not exceed b.size().
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    std::copy(bytes, bytes + 4, b.begin() + static_cast<long>(at));
}
// Takes a size_t so that a container's size() can be passed as it is. Only the low 16 bits are
// kept: 2 is written as 00 02, and 0x10001 would be written as 00 01.
void Put16(std::vector<uint8_t>& b, size_t at, size_t v)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    std::copy(bytes, bytes + 2, b.begin() + static_cast<long>(at));
}
// Adds byte values, not words, modulo 2^32. No bytes give 0, so the complemented checksum of an
// empty section is 0xFFFFFFFF.
uint32_t Sum32(const uint8_t* p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s += p[i];
    return s;
}

// --- table ---------------------------------------------------------------------------------

struct Entry
{
    uint32_t offset;
    uint32_t size;
};

// Lays out four 8-byte entries, offset first and then size, so entry 1 occupies bytes 8 to 15 and
// the table ends at byte 32. resourceSize must therefore be at least 32. Offsets and sizes are
// written as plain numbers and never followed, which lets a case describe an entry far outside the
// resource.
std::vector<uint8_t> Table(const std::array<Entry, 4>& entries, size_t resourceSize)
{
    std::vector<uint8_t> bytes(resourceSize, 0);
    for (size_t i = 0; i < 4; ++i)
    {
        Put32(bytes, 8 * i, entries[i].offset);
        Put32(bytes, 8 * i + 4, entries[i].size);
    }
    return bytes;
}

// A size of 0 is enough to make an entry absent, so this one takes no part in the overlap or range
// tests.
constexpr Entry kNone{0, 0};
// In either field of an entry this value marks the entry as absent, whatever the other field
// holds.
constexpr uint32_t kFF = 0xFFFFFFFFu;

struct TableCase
{
    const char* name;
    std::array<Entry, 4> entries;
    bool valid;
};

// googletest finds this by argument-dependent lookup and prints the case name on failure, where it
// would otherwise dump the raw bytes of the struct.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class TableRule : public testing::TestWithParam<TableCase>
{
};

TEST_P(TableRule, Holds)
{
    const TableCase& c = GetParam();
    // All cases share a resource of 0x400 bytes, so the limits in the list below are worked out
    // against that end. An entry at 0x20 can be at most 0x3E0 long.
    const std::vector<uint8_t> bytes = Table(c.entries, 0x400);
    const CabFile cab(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(cab.IsValid(), c.valid);
    // The accessors must return the fields as stored even when the table is invalid or the entry
    // is absent. They report and IsValid() judges, so a caller has to ask IsValid() before using
    // an offset.
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(cab.EntryOffset(i), c.entries[static_cast<size_t>(i)].offset);
        EXPECT_EQ(cab.EntrySize(i), c.entries[static_cast<size_t>(i)].size);
    }
}

// An entry covers offset up to, but not including, offset + size. With {0x20, 0x10} the last byte
// is 0x2F, so a neighbour at 0x30 touches and one at 0x2F shares a byte. Pairs are listed in both
// orders because the rule must not depend on which entry comes first, and pairs 2/3 and 0/3 show
// that entries which are not neighbours, or not first, are compared too. The last entry of
// FourTouching ends at 0x50 + 0x3B0 = 0x400, exactly the end. The names become test names, so they
// must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableRule,
    testing::Values(
        TableCase{"OneEntry", {{{0x20, 0x100}, kNone, kNone, kNone}}, true},
        TableCase{"OnlyEntry3", {{kNone, kNone, kNone, {0x20, 0x10}}}, true},
        TableCase{"Touching", {{{0x20, 0x10}, {0x30, 0x10}, kNone, kNone}}, true},
        TableCase{"TouchingReversed", {{{0x30, 0x10}, {0x20, 0x10}, kNone, kNone}}, true},
        TableCase{"ShareOneByte", {{{0x20, 0x10}, {0x2F, 0x10}, kNone, kNone}}, false},
        TableCase{"ShareOneByteReversed", {{{0x2F, 0x10}, {0x20, 0x10}, kNone, kNone}}, false},
        TableCase{"OneInsideAnother", {{{0x20, 0x100}, {0x40, 0x10}, kNone, kNone}}, false},
        TableCase{"SameEntryTwice", {{{0x20, 0x10}, {0x20, 0x10}, kNone, kNone}}, false},
        TableCase{"Entries2And3Overlap", {{{0x20, 0x10}, {0x40, 0x10}, {0x60, 0x10}, {0x6F, 0x10}}}, false},
        TableCase{"Entries0And3Overlap", {{{0x20, 0x10}, {0x40, 0x10}, {0x60, 0x10}, {0x28, 0x4}}}, false},
        TableCase{"FourTouching", {{{0x20, 0x10}, {0x30, 0x10}, {0x40, 0x10}, {0x50, 0x3B0}}}, true},
        TableCase{"AllZero", {{kNone, kNone, kNone, kNone}}, false},
        TableCase{"AllOffsetFF", {{{kFF, 0x10}, {kFF, 0x10}, {kFF, 0x10}, {kFF, 0x10}}}, false},
        TableCase{"AllSizeFF", {{{0x20, kFF}, {0x40, kFF}, {0x60, kFF}, {0x80, kFF}}}, false},
        TableCase{"SizeFFIsAbsent", {{{0x20, 0x10}, {0x20, kFF}, kNone, kNone}}, true},
        TableCase{"OffsetFFIsAbsent", {{{0x20, 0x10}, {kFF, 0x10}, kNone, kNone}}, true},
        TableCase{"SizeZeroIsAbsent", {{{0x20, 0x10}, {0x25, 0}, kNone, kNone}}, true},
        // Entry 0 absent while another is present passes the table rule; the OS image is
        // then not locatable (see EntryZero below).
        TableCase{"Entry0Absent", {{{kFF, 0}, {0x20, 0x10}, kNone, kNone}}, true},
        // Inside the 1 KiB resource: ending on its last byte is fine, one byte more is not.
        TableCase{"EndsAtTheEnd", {{{0x20, 0x3E0}, kNone, kNone, kNone}}, true},
        TableCase{"RunsPastTheEnd", {{{0x20, 0x3E1}, kNone, kNone, kNone}}, false},
        TableCase{"StartsPastTheEnd", {{{0x400, 0x1}, kNone, kNone, kNone}}, false},
        TableCase{"HugeSize", {{{0x20, 0xFFFFFFF0}, kNone, kNone, kNone}}, false},
        TableCase{"SecondRunsPastTheEnd", {{{0x20, 0x10}, {0x30, 0x3D1}, kNone, kNone}}, false}),
    [](const testing::TestParamInfo<TableCase>& p) { return std::string(p.param.name); });

TEST(TableRule, OverlapIsComputedWithoutWrapAround)
{
    // In 32 bits 0x100 + 0xFFFFFF80 - 1 wraps to 0x7F and would miss entry 1 at 0x200.
    const std::vector<uint8_t> bytes = Table({{{0x100, 0xFFFFFF80}, {0x200, 0x10}, kNone, kNone}}, 0x400);
    const CabFile cab(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Overlap() is asked directly, in both directions, because IsValid() alone would prove nothing
    // here: entry 0 also runs past the 0x400 bytes and would be refused for that reason anyway.
    EXPECT_TRUE(cab.Overlap(0, 1));
    EXPECT_TRUE(cab.Overlap(1, 0));
    EXPECT_FALSE(cab.IsValid());
}

TEST(TableRule, ResourceShorterThanTheTableIsNotRead)
{
    // The entry ends at 0x20 + 0x10 = 0x30, the very end of this resource, so the uncut table
    // describes a fitting entry and the refusals in the loop come from the shortened length.
    const std::vector<uint8_t> full = Table({{{0x20, 0x10}, kNone, kNone, kNone}}, 0x30);
    for (uint32_t size = 0; size < 32; ++size)
    {
        // Size 0 still gets a block of one byte, so that round hands over a real pointer together
        // with a length of zero. The null pointer is a separate case after the loop.
        const auto bytes = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
        std::memcpy(bytes.get(), full.data(), size);
        const CabFile cab(bytes.get(), size);
        EXPECT_FALSE(cab.IsValid()) << size;
        EXPECT_FALSE(cab.HoldsOsImage()) << size;
        EXPECT_FALSE(cab.TableFits()) << size;
    }
    // The length given here would hold the table, so the refusal has to come from the pointer.
    EXPECT_FALSE(CabFile(nullptr, 0x30).IsValid());
    // Exactly the table: every present entry then runs past the resource.
    const CabFile tableOnly(full.data(), 32);
    // TableFits() asks only whether the 32 bytes of the table are there. The entry starts at 0x20
    // = 32, already the end of this resource, so IsValid() still fails.
    EXPECT_TRUE(tableOnly.TableFits());
    EXPECT_FALSE(tableOnly.IsValid());
}

// Separates the two questions a caller must ask. A table can satisfy the rule through another
// entry while entry 0, the one that locates the OS image, is unusable, so IsValid() alone does not
// allow reading through entry 0.
TEST(TableRule, EntryZero)
{
    struct Case
    {
        std::array<Entry, 4> entries;
        bool valid;
        bool holdsOsImage;
    };
    // The fourth case passes the table rule because bytes 0x00 to 0x0F and 0x20 to 0x2F do not
    // overlap; only HoldsOsImage() objects to an entry lying on the table itself. In the last case
    // 0x20 + 0x3F0 = 0x410 exceeds 0x400, so both answers are false.
    const Case cases[] = {
        {{{{0x20, 0x10}, kNone, kNone, kNone}}, true, true},
        {{{{kFF, 0x10}, {0x20, 0x10}, kNone, kNone}}, true, false},  // absent: never read through
        {{{{0x20, 0}, {0x20, 0x10}, kNone, kNone}}, true, false},    // size 0: absent too
        {{{{0, 0x10}, {0x20, 0x10}, kNone, kNone}}, true, false},    // at offset 0, on the table
        {{{{0x20, 0x3F0}, kNone, kNone, kNone}}, false, false},      // runs past the resource
    };
    for (const Case& c : cases)
    {
        const std::vector<uint8_t> bytes = Table(c.entries, 0x400);
        const CabFile cab(bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(cab.IsValid(), c.valid) << c.entries[0].offset << "/" << c.entries[0].size;
        EXPECT_EQ(cab.HoldsOsImage(), c.holdsOsImage) << c.entries[0].offset << "/" << c.entries[0].size;
    }
}

// An index outside 0 to 3 answers like an absent entry, with zeros and false, and does not read
// beside the table. Here 4 is the first index too high, and -1 checks the signed parameter from
// below.
TEST(TableRule, IndexOutsideTheTable)
{
    const std::vector<uint8_t> bytes = Table({{{0x20, 0x10}, kNone, kNone, kNone}}, 0x40);
    const CabFile cab(bytes.data(), static_cast<uint32_t>(bytes.size()));
    for (const int index : {-1, 4, 100})
    {
        EXPECT_EQ(cab.EntryOffset(index), 0u);
        EXPECT_EQ(cab.EntrySize(index), 0u);
        EXPECT_FALSE(cab.IsPresent(index));
        EXPECT_FALSE(cab.EntryInResource(index));
    }
}

// --- image ---------------------------------------------------------------------------------

struct SectionSpec
{
    // Needs at least four characters, since MakeImage indexes 0 to 3; further ones are ignored.
    std::string tag;
    uint32_t address;
    std::vector<uint8_t> stored;
    // Only selects which record fields MakeImage fills in. The stored bytes are used as given and
    // are not really compressed.
    bool compressed;
};

// 20 bytes of fixed fields plus 16 records of 44 bytes: 20 + 704 = 724. The room for all 16
// records is there whatever the count says, so the first section always starts here.
constexpr uint32_t kHeader = 724;
// Record 0 starts at 20, record 1 at 64 and record 15 at 680, whose last byte is 723, the end of
// the header.
size_t RecordAt(int index) { return 20 + 44 * static_cast<size_t>(index); }

// The checksum is the complement of the byte sum over offsets 8 to 723, cut to 16 bits: a sum of
// 0x1234 is stored as 0xEDCB. Its own place at offset 6 lies outside that range, so storing it
// does not disturb the sum and the function can be run again after every change to the header.
void FixHeaderChecksum(std::vector<uint8_t>& image)
{
    Put16(image, 6, static_cast<uint16_t>(~Sum32(image.data() + 8, kHeader - 8)));
}

// An image with the given sections, stored one after another behind the header.
std::vector<uint8_t> MakeImage(const std::vector<SectionSpec>& sections)
{
    // Starting from zeros leaves the records beyond the count, and the fields not written below,
    // at 0. Several cases rely on that, such as the one that raises the count to 16.
    std::vector<uint8_t> image(kHeader, 0);
    for (const SectionSpec& s : sections)
        image.insert(image.end(), s.stored.begin(), s.stored.end());
    Put16(image, 0, 201);
    Put16(image, 2, 0x0100);  // format 1, byte 3 = 0
    Put16(image, 4, 12);
    Put16(image, 8, 0x006C);
    Put16(image, 18, sections.size());  // byte 18 = 0, count at 19
    // Follows the order in which the stored bytes were appended above, so both loops must walk the
    // sections alike. With stored sizes of 300 and 200 the offsets are 724 and 1024.
    uint32_t offset = kHeader;
    for (size_t i = 0; i < sections.size(); ++i)
    {
        const SectionSpec& s = sections[i];
        const size_t r = RecordAt(static_cast<int>(i));
        Put32(image, r, static_cast<uint32_t>(s.tag[0] << 24 | s.tag[1] << 16 | s.tag[2] << 8 | s.tag[3]));
        Put32(image, r + 4, offset);
        const uint32_t stored = static_cast<uint32_t>(s.stored.size());
        const uint32_t checksum = ~Sum32(s.stored.data(), s.stored.size());
        // For a compressed section this field is the unpacked size. Three times the stored size is
        // an invented figure that merely differs from it, 900 for 300 stored bytes, so that a test
        // can tell the two fields apart.
        Put32(image, r + 8, s.compressed ? stored * 3 : stored);
        Put32(image, r + 12, s.address);
        // A compressed record keeps the sum of its stored bytes at +24, and this field would
        // describe the unpacked content. As there is none, a recognisable constant stands here; a
        // plain record has its real checksum here and zeros at +20 and +24.
        Put32(image, r + 16, s.compressed ? 0x12345678u : checksum);
        Put32(image, r + 20, s.compressed ? stored : 0);
        Put32(image, r + 24, s.compressed ? checksum : 0);
        offset += stored;
    }
    // Has to come last, because the checksum covers the count and every record written above.
    FixHeaderChecksum(image);
    return image;
}

// A repeatable pattern, reduced modulo 256. Neighbouring bytes differ by 37 or 38, so swapping two
// of them really changes the image; for seed 1 it begins 1, 38, 75.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 3));
    return b;
}

// The base image of most tests below: 724 header bytes, a compressed CODE section at 724 to 1023
// and a plain DATA section at 1024 to 1223, 1224 bytes in all. Having one section of each kind
// lets record 0 exercise the stored fields and record 1 the plain ones.
std::vector<uint8_t> GoodImage()
{
    return MakeImage({{"CODE", 0x30000400, Bytes(300, 1), true}, {"DATA", 0x20000000, Bytes(200, 9), false}});
}

// Lays a BinFile over an exact-size heap copy, so nothing past the image is addressable.
Fault CheckExact(const std::vector<uint8_t>& image, int* section = nullptr)
{
    // An empty image still gets one byte, so the reader receives a real pointer with a length of
    // 0.
    const auto copy = std::make_unique<uint8_t[]>(image.empty() ? 1 : image.size());
    std::copy(image.begin(), image.end(), copy.get());
    return BinFile(copy.get(), static_cast<uint32_t>(image.size())).Check(section);
}

TEST(ImageRule, WellFormedImageAndItsFields)
{
    const std::vector<uint8_t> image = GoodImage();
    const BinFile bin(image.data(), static_cast<uint32_t>(image.size()));
    EXPECT_TRUE(bin.IsValid());
    EXPECT_EQ(bin.Version(), 201);
    EXPECT_EQ(bin.Format(), 1);
    EXPECT_EQ(bin.Build(), 12);
    // Unexamined() starts at offset 8, so index 1 is byte 9, the low half of the 0x006C written by
    // MakeImage.
    EXPECT_EQ(bin.Unexamined()[1], 0x6C);
    EXPECT_EQ(bin.SectionCount(), 2);
    EXPECT_EQ(bin.CodeAddress(), 0x30000400u);
    // The reader hands back the caller's own pointer, so the image vector has to stay alive and
    // unmoved while bin is used.
    EXPECT_EQ(bin.Base(), image.data());
    EXPECT_EQ(bin.Size(), image.size());
    const BinFileSection& code = bin.Section(0);
    EXPECT_TRUE(code.IsCode());
    EXPECT_TRUE(code.IsCompressed());
    EXPECT_EQ(code.Offset(), kHeader);
    EXPECT_EQ(code.Size(), 900u);
    EXPECT_EQ(code.StoredSize(), 300u);
    EXPECT_EQ(code.Checksum(), 0x12345678u);
    const BinFileSection& data = bin.Section(1);
    EXPECT_FALSE(data.IsCode());
    EXPECT_FALSE(data.IsCompressed());
    EXPECT_EQ(data.Offset(), kHeader + 300);
    EXPECT_EQ(data.Address(), 0x20000000u);
    EXPECT_EQ(data.StoredChecksum(), 0u);
    // Record indexes run from 0 to 15, so 16 is the first outside. The offset 0 returned differs
    // from the 724 and 1024 of the real sections, which shows that the index is not clamped to one
    // of them.
    for (const int index : {-1, 16, 255})
        EXPECT_EQ(bin.Section(index).Offset(), 0u);
}

struct ImageCase
{
    const char* name;
    // Applied to a fresh GoodImage() for each case, so cases cannot influence one another.
    std::function<void(std::vector<uint8_t>&)> change;
    Fault fault;
    // The index of the failing section, or -1 when the image passes or the fault belongs to the
    // image as a whole.
    int section;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageRule : public testing::TestWithParam<ImageCase>
{
};

TEST_P(ImageRule, FirstFailingStep)
{
    std::vector<uint8_t> image = GoodImage();
    GetParam().change(image);
    // A value no case expects. It shows that Check() writes the section index every time, also
    // when it reports no section.
    int section = -2;
    EXPECT_EQ(CheckExact(image, &section), GetParam().fault);
    EXPECT_EQ(section, GetParam().section);
}

// Changes a header field covered by the header checksum and fixes the checksum.
std::function<void(std::vector<uint8_t>&)> Header(std::function<void(std::vector<uint8_t>&)> change)
{
    // The change is captured by copy because the returned function is stored in the case list and
    // runs only later, when the parameter no longer exists.
    return [change](std::vector<uint8_t>& b) {
        change(b);
        FixHeaderChecksum(b);
    };
}
// Copies exactly four characters and no terminator, so the size field that follows the offset and
// tag is left alone.
void SetTag(std::vector<uint8_t>& b, int index, const char* tag) { std::memcpy(&b[RecordAt(index)], tag, 4); }

// Sets the low bytes of the record area beyond the count so that bytes 8..723 sum to 0
// mod 65536: with 0xFFFF at offset 6 the checksum then matches.
void MakeBlankChecksumMatch(std::vector<uint8_t>& b)
{
    // The outer remainder turns 0x10000 into 0 when the sum is already a multiple of 65536;
    // otherwise the loop would add a needless full round.
    uint32_t need = (0x10000u - Sum32(b.data() + 8, kHeader - 8) % 0x10000u) % 0x10000u;
    // Fills bytes from offset 723 downwards, each up to 255: a need of 300 puts 255 in byte 723
    // and 45 in byte 722. At most 65535 / 255 = 257 blank bytes are used, which ends at offset
    // 467, well above record 2 at 108, so the two real records keep their contents.
    for (size_t at = RecordAt(15) + 43; need > 0; --at)
    {
        const uint32_t add = std::min<uint32_t>(need, 255u - b[at]);
        b[at] = static_cast<uint8_t>(b[at] + add);
        need -= add;
    }
}

// The expected fault is the first one in the order of the checks, so a case must pass all earlier
// steps to reach its own. Changes to offsets 8 to 723 therefore go through Header(), or they would
// end as HeaderChecksum. Changes to offsets 0 to 7 or to section bytes do not need it. With 16
// records counted, record 2 is the first empty one, and its zero tag bytes are below 0x20, hence
// section 2. Tag characters are accepted from 0x20 to 0x7E inclusive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageRule,
    testing::Values(
        ImageCase{"Unchanged", [](auto&) {}, Fault::None, -1},
        ImageCase{"BlankEvenWithMatchingChecksum",
                  [](auto& b) {
                      std::fill(b.begin(), b.begin() + 8, 0xFF);
                      MakeBlankChecksumMatch(b);
                      // Proves the premise of the case: the checksum would match here, so a result
                      // of Blank can only come from the test of the first eight bytes, made before
                      // the checksum is looked at.
                      ASSERT_EQ(static_cast<uint16_t>(~Sum32(b.data() + 8, kHeader - 8)), 0xFFFF);
                  },
                  Fault::Blank, -1},
        ImageCase{"SevenFFBytesAreNotBlank",
                  [](auto& b) { std::fill(b.begin(), b.begin() + 7, 0xFF); b[7] = 0xFE; },
                  Fault::HeaderChecksum, -1},
        ImageCase{"HeaderChecksumWrong", [](auto& b) { b[7] ^= 1; }, Fault::HeaderChecksum, -1},
        // Offsets 0 to 7 are not covered by the header checksum.
        ImageCase{"VersionByte3AndBuildNotCovered",
                  [](auto& b) { b[0] = 9; b[3] = 0x55; b[5] = 0x77; }, Fault::None, -1},
        ImageCase{"FormatZero", [](auto& b) { b[2] = 0; }, Fault::Format, -1},
        ImageCase{"FormatTwo", [](auto& b) { b[2] = 2; }, Fault::Format, -1},
        ImageCase{"NoCode", Header([](auto& b) { SetTag(b, 0, "CODF"); }), Fault::CodeSection, -1},
        ImageCase{"TwoCode", Header([](auto& b) { SetTag(b, 1, "CODE"); }), Fault::CodeSection, -1},
        ImageCase{"LowerCaseCodeIsNotCode", Header([](auto& b) { SetTag(b, 0, "code"); }), Fault::CodeSection, -1},
        ImageCase{"CodeOnlyBeyondTheCount",
                  Header([](auto& b) { SetTag(b, 0, "DATA"); SetTag(b, 1, "CODE"); b[19] = 1; }),
                  Fault::CodeSection, -1},
        ImageCase{"SecondCodeBeyondTheCountIsIgnored",
                  Header([](auto& b) { SetTag(b, 1, "CODE"); b[19] = 1; }), Fault::None, -1},
        ImageCase{"CodeAddressFF", Header([](auto& b) { Put32(b, RecordAt(0) + 12, 0xFFFFFFFF); }),
                  Fault::CodeSection, -1},
        ImageCase{"CountZero", Header([](auto& b) { b[19] = 0; }), Fault::CodeSection, -1},
        ImageCase{"Count17", Header([](auto& b) { b[19] = 17; }), Fault::SectionCount, -1},
        ImageCase{"Count255", Header([](auto& b) { b[19] = 255; }), Fault::SectionCount, -1},
        ImageCase{"Count16WithEmptyRecords", Header([](auto& b) { b[19] = 16; }), Fault::TagCharacters, 2},
        ImageCase{"TagBelow0x20", Header([](auto& b) { b[RecordAt(1) + 3] = 0x1F; }), Fault::TagCharacters, 1},
        ImageCase{"Tag0x7F", Header([](auto& b) { b[RecordAt(1)] = 0x7F; }), Fault::TagCharacters, 1},
        ImageCase{"Tag0x80", Header([](auto& b) { b[RecordAt(1) + 1] = 0x80; }), Fault::TagCharacters, 1},
        ImageCase{"TagEdges0x20And0x7E",
                  Header([](auto& b) { b[RecordAt(1)] = 0x20; b[RecordAt(1) + 3] = 0x7E; }), Fault::None, -1},
        ImageCase{"UpperHalfOfStoredChecksumIgnored",
                  Header([](auto& b) { b[RecordAt(0) + 24] ^= 0xA5; b[RecordAt(0) + 25] ^= 0x5A; }),
                  Fault::None, -1},
        ImageCase{"UpperHalfOfPlainChecksumIgnored",
                  Header([](auto& b) { b[RecordAt(1) + 16] ^= 0xFF; b[RecordAt(1) + 17] ^= 0x01; }),
                  Fault::None, -1},
        ImageCase{"LowerHalfOfStoredChecksum", Header([](auto& b) { b[RecordAt(0) + 27] ^= 1; }),
                  Fault::SectionChecksum, 0},
        ImageCase{"LowerHalfOfPlainChecksum", Header([](auto& b) { b[RecordAt(1) + 19] ^= 1; }),
                  Fault::SectionChecksum, 1},
        // A compressed section is tested against its stored checksum only.
        ImageCase{"ContentChecksumOfCompressedNotChecked",
                  Header([](auto& b) { Put32(b, RecordAt(0) + 16, 0); }), Fault::None, -1},
        ImageCase{"StoredByteChanged", [](auto& b) { b[kHeader + 10] ^= 0x40; }, Fault::SectionChecksum, 0},
        ImageCase{"PlainByteChanged", [](auto& b) { b.back() ^= 0x01; }, Fault::SectionChecksum, 1},
        // Bytes moved between places keep the sum: a plain sum cannot see that.
        ImageCase{"SwappedBytesKeepTheSum", [](auto& b) { std::swap(b[kHeader], b[kHeader + 1]); }, Fault::None, -1},
        ImageCase{"RecordsBeyondTheCountNotExamined",
                  Header([](auto& b) {
                      // The tag, the offset and the size are each unacceptable by themselves, so
                      // reading this record for any of these checks would turn the result into a
                      // fault.
                      b[RecordAt(2)] = 0x01;
                      Put32(b, RecordAt(2) + 4, 0xFFFFFFF0);
                      Put32(b, RecordAt(2) + 8, 0xFFFFFFFF);
                  }),
                  Fault::None, -1}),
    [](const testing::TestParamInfo<ImageCase>& p) { return std::string(p.param.name); });

// Adding 1, 0x80 or 0xFF modulo 256 moves the byte sum by between 1 and 255 in either direction:
// 0x01 + 0xFF gives 0x00, one less. That is never a multiple of 65536, so the 16-bit checksum must
// differ. Bytes 0 to 7 are left out because the sum does not cover them.
TEST(ImageRule, AnySingleChangedByteOfTheCheckedHeaderIsCaught)
{
    const std::vector<uint8_t> good = GoodImage();
    for (size_t at = 8; at < kHeader; ++at)
    {
        for (const int delta : {1, 0x80, 0xFF})
        {
            std::vector<uint8_t> image = good;
            image[at] = static_cast<uint8_t>(image[at] + delta);
            ASSERT_EQ(CheckExact(image), Fault::HeaderChecksum) << "offset " << at << " +" << delta;
        }
    }
}

// A record whose bytes do not lie in the image is rejected before anything is summed.
TEST(ImageRule, SectionOutsideTheImage)
{
    struct Case
    {
        const char* name;
        // Record 0 is the compressed section and record 1 the plain one; it also decides which
        // length field is changed.
        int record;
        uint32_t offset;  // field 4
        uint32_t length;  // stored size (record 0) or size (record 1)
        Fault fault;
    };
    const uint32_t size = static_cast<uint32_t>(GoodImage().size());
    // The image is 1224 bytes long. The plain section fits with 1024 + 200 = 1224 and fails with
    // 201. An empty section at 1224 lies inside, but its sum of 0 no longer fits the checksum kept
    // in the record, hence SectionChecksum. PlainWrapsIn32Bits adds 0x10 and 0xFFFFFFF8, which in
    // 32 bits is only 8 and would look harmless, so the end must be computed in a wider type or by
    // subtraction.
    const Case cases[] = {
        {"PlainEndsAtTheEnd", 1, kHeader + 300, 200, Fault::None},
        {"PlainOneBytePast", 1, kHeader + 300, 201, Fault::SectionOutside},
        {"PlainStartsAtTheEnd", 1, size, 1, Fault::SectionOutside},
        {"PlainEmptyAtTheEnd", 1, size, 0, Fault::SectionChecksum},
        {"PlainOffsetFF", 1, 0xFFFFFFFF, 0x10, Fault::SectionOutside},
        {"PlainSizeFF", 1, kHeader, 0xFFFFFFFF, Fault::SectionOutside},
        {"PlainWrapsIn32Bits", 1, 0x10, 0xFFFFFFF8, Fault::SectionOutside},
        {"StoredOneBytePast", 0, kHeader, size - kHeader + 1, Fault::SectionOutside},
        {"StoredSizeFF", 0, kHeader, 0xFFFFFFFF, Fault::SectionOutside},
        {"StoredOffsetFF", 0, 0xFFFFFFFF, 300, Fault::SectionOutside},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> image = GoodImage();
        const size_t r = RecordAt(c.record);
        Put32(image, r + 4, c.offset);
        // The range test uses the bytes present in the image: the stored size at +20 for the
        // compressed record, the plain size at +8 for the other.
        Put32(image, r + (c.record == 0 ? 20 : 8), c.length);
        FixHeaderChecksum(image);
        int section = -2;
        EXPECT_EQ(CheckExact(image, &section), c.fault) << c.name;
        EXPECT_EQ(section, c.fault == Fault::None ? -1 : c.record) << c.name;
        const BinFile bin(image.data(), static_cast<uint32_t>(image.size()));
        // SectionInImage() judges position and length alone, so it stays true for the empty
        // section that fails its checksum.
        EXPECT_EQ(bin.SectionInImage(c.record), c.fault != Fault::SectionOutside) << c.name;
    }
}

TEST(ImageRule, ImageShorterThanItsHeaderIsNotRead)
{
    const std::vector<uint8_t> good = GoodImage();
    // 19 and 20 lie on either side of the end of the fixed fields, and 723 is one byte short of
    // the header. Even where the version or count bytes are present, the accessors return 0,
    // because the header counts only as a whole.
    for (const uint32_t size : {0u, 1u, 8u, 19u, 20u, 723u})
    {
        const std::vector<uint8_t> image(good.begin(), good.begin() + size);
        EXPECT_EQ(CheckExact(image), Fault::HeaderOutside) << size;
        const BinFile bin(image.data(), size);
        EXPECT_EQ(bin.Version(), 0);
        EXPECT_EQ(bin.SectionCount(), 0);
        EXPECT_EQ(bin.ComputedHeaderChecksum(), 0);
        EXPECT_EQ(bin.CodeAddress(), BinFile::kNoCode);
        EXPECT_FALSE(bin.SectionInImage(0));
    }
    // The length is more than a header needs, so only the null pointer can cause this result.
    EXPECT_EQ(BinFile(nullptr, 4096).Check(), Fault::HeaderOutside);
    // The image handed over is what counts: the header alone, with an empty plain section,
    // is a complete image; cutting the section's bytes off is not.
    const std::vector<uint8_t> headerOnly = MakeImage({{"CODE", 0x400, {}, false}});
    ASSERT_EQ(headerOnly.size(), kHeader);
    EXPECT_EQ(CheckExact(headerOnly), Fault::None);
    std::vector<uint8_t> cut = good;
    // Only the last byte of DATA is gone: its record still claims 1024 + 200 = 1224 bytes of an
    // image that now has 1223.
    cut.resize(good.size() - 1);
    EXPECT_EQ(CheckExact(cut), Fault::SectionOutside);
}

// Table and image together, as the engine's start-up check uses them, over every truncation
// of a small container: nothing reads past the end, and a cut container is never valid.
TEST(ContainerReaders, EveryTruncationIsRejectedWithoutReadingPastTheEnd)
{
    const std::vector<uint8_t> image0 = GoodImage();
    const std::vector<uint8_t> image1 = MakeImage({{"CODE", 0x100, Bytes(40, 3), false}});
    // The images follow the 32-byte table without a gap: the first at 32 to 1255, the second, 724
    // + 40 = 764 bytes long, at 1256 to 2019, 2020 bytes in all.
    std::vector<uint8_t> container = Table(
        {{{0x20, static_cast<uint32_t>(image0.size())},
          {static_cast<uint32_t>(0x20 + image0.size()), static_cast<uint32_t>(image1.size())}, kNone, kNone}},
        0x20);
    container.insert(container.end(), image0.begin(), image0.end());
    container.insert(container.end(), image1.begin(), image1.end());
    // The uncut container is included as the last round. It must be valid, which shows that the
    // earlier refusals are due to the cut and not to a badly built container.
    for (size_t size = 0; size <= container.size(); ++size)
    {
        const auto bytes = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
        std::memcpy(bytes.get(), container.data(), size);
        const CabFile cab(bytes.get(), static_cast<uint32_t>(size));
        // The order matters: entry 0 may be followed to the image only after both answers are
        // true, since its offset and size are otherwise unchecked numbers. Cutting even one byte
        // makes entry 1 run past the end, so the table rule refuses the container although the
        // first image is still whole.
        bool valid = cab.IsValid() && cab.HoldsOsImage();
        if (valid)
            valid = BinFile(bytes.get() + cab.EntryOffset(0), cab.EntrySize(0)).IsValid();
        ASSERT_EQ(valid, size == container.size()) << size;
    }
}
}
