// ostrel3-cab: the program on the embedded container, on broken copies and bad arguments;
// its inspection over hostile input (in-process, so the sanitizer build sees every read);
// and building containers from descriptions.
#include "resources/Firmware.h"
#include "tools/cab/CabTool.h"
#include "update/BinFile.h"
#include "update/CabFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace
{
// A status of -1 remains if the program could not be started, and no expected status equals it.
struct ToolRun
{
    int status = -1;
    std::string output;  // stdout and stderr together
};

// The arguments pass through a shell, so callers must quote paths themselves. An empty string runs
// the program with no arguments. Output is drained to its end before pclose, because a child
// blocked on a full pipe would never exit.
ToolRun RunTool(const std::string& arguments)
{
    ToolRun run;
    const std::string command = std::string("'") + OSTREL_CAB_TOOL + "' " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, got);
    const int wait = pclose(pipe);
    // A child killed by a signal is reported as 128 plus the signal number, as shells do. A
    // segmentation fault, signal 11, gives 139 and cannot pass for one of the program's own
    // statuses 0, 1 and 2.
    run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    return run;
}

// Owns a fresh directory for one test and deletes it with its contents at the end of the scope.
// Copying is disabled because the first copy destroyed would remove the directory under the other.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp replaces the X characters in place, so the pattern must be a modifiable string.
        // If it fails, m_path stays empty and the destructor removes nothing.
        std::string pattern = (fs::temp_directory_path() / "ostrel-cab-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~TempDir()
    {
        // The overload taking an error code reports failure without a filesystem exception, which
        // must not escape a destructor.
        std::error_code ignored;
        if (!m_path.empty())
            fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // An empty name yields the directory itself with a trailing separator. The tests use that both
    // as a path that is not a regular file and as the base directory for payloads.
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

// The stream closes on return, so the bytes are handed over before a tool started afterwards opens
// the file.
void WriteBytes(const fs::path& path, std::span<const uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Built by appending: GCC 12 at -O3 reports a false overlap (-Wrestrict) for a literal put
// in front of a temporary string.
std::string Quote(const fs::path& path)
{
    // Single quotes keep the shell from splitting or expanding the path. The path itself must not
    // contain a single quote, which would end the quoting early.
    std::string quoted = "'";
    quoted += path.string();
    quoted += '\'';
    return quoted;
}

// The text between two markers of the inspection output.
std::string Between(const std::string& text, const std::string& from, const std::string& to)
{
    // The result includes the first marker but not the second. A missing first marker gives an
    // empty string, so later searches in it fail; a missing second marker gives everything to the
    // end of the text.
    const size_t begin = text.find(from);
    if (begin == std::string::npos)
        return "";
    const size_t end = text.find(to, begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

TEST(CabToolProgram, InspectsTheEmbeddedContainer)
{
    const ToolRun run = RunTool(std::string("inspect '") + OSTREL_FIRMWARE_CAB + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    // 619030 / 65536 is about 9.4, so ten blocks are needed.
    EXPECT_NE(run.output.find(": 619030 bytes\nErase blocks: 10 of 65536 bytes ("), std::string::npos) << run.output;
    // Each image is searched only in its own part of the output, so a version or build printed for
    // one cannot satisfy the check for the other.
    const std::string os = Between(run.output, "Image in entry 0", "Image in entry 1");
    EXPECT_NE(os.find("version v3.14 (314)"), std::string::npos) << os;
    EXPECT_NE(os.find("build 370"), std::string::npos) << os;
    EXPECT_NE(os.find("header checksum 0xF5F7, computed 0xF5F7: pass"), std::string::npos) << os;
    EXPECT_NE(os.find("stored checksum 0xFD9F7EFD, computed 0xFD9F7EFD: pass"), std::string::npos) << os;
    const std::string second = Between(run.output, "Image in entry 1", "Verdict:");
    EXPECT_NE(second.find("version v0.40 (40)"), std::string::npos) << second;
    EXPECT_NE(second.find("build 84"), std::string::npos) << second;
    EXPECT_NE(run.output.find("entry 2: absent"), std::string::npos);
    EXPECT_NE(run.output.find("table rule: holds"), std::string::npos);
    EXPECT_NE(run.output.find("image rule for entry 0: holds"), std::string::npos);
    EXPECT_NE(run.output.find("Result: valid"), std::string::npos);
}

TEST(CabToolProgram, ExitStatuses)
{
    TempDir dir;
    const std::span<const uint8_t> good = Firmware::EmbeddedContainer();
    std::vector<uint8_t> corrupted(good.begin(), good.end());
    // Entry 0 starts right after the 0x20-byte table and has a 0x2D4-byte header, so this is byte
    // 1000 of its stored data. Table and header stay intact, which leaves the section checksum as
    // the rule that must fail.
    corrupted[0x20 + 0x2D4 + 1000] ^= 0x01;  // one stored byte of the OS image
    WriteBytes(dir / "corrupted.cab", corrupted);
    WriteBytes(dir / "short.cab", good.first(20));

    struct Case
    {
        std::string arguments;
        int status;
        std::string says;
    };
    // Status 1 here means the input was read and broke a rule. Status 2 means the program did not
    // get that far, because a file could not be opened or the arguments were wrong. Asking for
    // help counts as success.
    const Case cases[] = {
        {"inspect " + Quote(dir / "corrupted.cab"), 1, "image rule for entry 0: fails: section 0 does not match its checksum"},
        {"inspect " + Quote(dir / "short.cab"), 1, "table rule: fails: the file is shorter than the 32-byte table"},
        {"inspect " + Quote(dir / "missing.cab"), 2, "cannot open"},
        {"inspect " + Quote(dir / ""), 2, "not a regular file"},
        {"", 2, "usage:"},
        {"inspect", 2, "usage:"},
        {"inspect a b", 2, "usage:"},
        {"frobnicate x", 2, "usage:"},
        {"build " + Quote(dir / "missing.desc") + " " + Quote(dir / "out.cab"), 2, "cannot open"},
        {"--help", 0, "usage:"},
    };
    for (const Case& c : cases)
    {
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
    }
}

TEST(CabToolProgram, BuildsFromADescription)
{
    TempDir dir;
    {
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before the tool runs. The payload is named without a directory, so the build works only
        // if the name is resolved against the description's own directory. No size is given
        // either: for a file payload it can come from the file.
        std::ofstream(dir / "payload.bin", std::ios::binary) << "the code section";
        std::ofstream(dir / "good.desc") << "image 0\nversion 315\nbuild 371\nsection CODE\naddress 0x400\n"
                                            "stored plain\npayload file payload.bin\n";
        std::ofstream(dir / "bad.desc") << "image 0\nversion 315\nbuild 371\nsection CODE\nadress 0x400\n";
    }
    ToolRun run = RunTool("build " + Quote(dir / "good.desc") + " " + Quote(dir / "good.cab"));
    ASSERT_EQ(run.status, 0) << run.output;
    run = RunTool("inspect " + Quote(dir / "good.cab"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("version v3.15, build 371 (315)"), std::string::npos) << run.output;

    run = RunTool("build " + Quote(dir / "bad.desc") + " " + Quote(dir / "bad.cab"));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("line 5: unknown keyword \"adress\""), std::string::npos) << run.output;
    // A refused description must not leave an output file behind.
    EXPECT_FALSE(fs::exists(dir / "bad.cab"));

    // The description is the one that built before, so only the missing output directory can cause
    // this failure.
    run = RunTool("build " + Quote(dir / "good.desc") + " " + Quote(dir / "no-such-dir" / "x.cab"));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("cannot write"), std::string::npos) << run.output;
}

// --- inspection of hostile input, in-process --------------------------------------------

int InspectExact(const std::vector<uint8_t>& bytes, std::string* text = nullptr)
{
    // An exact-size heap copy: any read past the end is a sanitizer finding.
    const auto copy = std::make_unique<uint8_t[]>(bytes.empty() ? 1 : bytes.size());
    // Empty input still allocates one byte, but the span passed on has length 0, so the inspection
    // is told there is nothing to read.
    std::copy(bytes.begin(), bytes.end(), copy.get());
    std::ostringstream out;
    const int status = CabTool::Inspect({copy.get(), bytes.size()}, "input", out);
    if (text != nullptr)
        *text = out.str();
    return status;
}

TEST(CabToolInspect, TruncatedContainerNeverValid)
{
    const std::span<const uint8_t> good = Firmware::EmbeddedContainer();
    const std::vector<uint8_t> full(good.begin(), good.end());
    // The uncut container must be valid first, otherwise the failures below would prove nothing
    // about truncation.
    EXPECT_EQ(InspectExact(full), CabTool::kExitValid);
    const size_t os = 0x20;
    // The cuts fall on and beside structural boundaries: the 32-byte table, the 20 bytes that open
    // an image header, and the full 724-byte header, which is 20 bytes plus 16 section records of
    // 44. Later cuts fall around the end of the first image, 0x705AC bytes long, and after another
    // 724 bytes. The last one drops a single byte.
    const size_t sizes[] = {0, 1, 31, 32, 33, os + 7, os + 8, os + 19, os + 20, os + 723, os + 724, os + 725,
                            os + 0x705AC - 1, os + 0x705AC, os + 0x705AC + 724, full.size() - 1};
    for (const size_t size : sizes)
    {
        std::string text;
        EXPECT_EQ(InspectExact({full.begin(), full.begin() + static_cast<long>(size)}, &text), CabTool::kExitInvalid)
            << size;
        EXPECT_NE(text.find("Result: NOT valid"), std::string::npos) << size << "\n" << text;
    }
}

// The whole container is sent: its size in the instrument's erase blocks, rounded up.
TEST(CabToolInspect, SaysTheContainersSizeInEraseBlocks)
{
    const std::span<const uint8_t> good = Firmware::EmbeddedContainer();
    // The cases sit on both sides of a block boundary: 65536 bytes fill one block, and one byte
    // more needs a second. Four times the container is 2476120 bytes, about 37.8 blocks, so 38.
    const struct
    {
        size_t size;
        const char* blocks;
    } cases[] = {
        {1, "Erase blocks: 1 of 65536 bytes"},
        {65536, "Erase blocks: 1 of 65536 bytes"},
        {65537, "Erase blocks: 2 of 65536 bytes"},
        {good.size(), "Erase blocks: 10 of 65536 bytes"},
        {4 * good.size(), "Erase blocks: 38 of 65536 bytes"},
    };
    for (const auto& c : cases)
    {
        // Sizes below the container's cut it short and larger ones are padded with zeros. Most of
        // these inputs are no longer valid containers, so the exit status is not looked at; the
        // size is reported whatever the verdict.
        std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<long>(std::min(c.size, good.size())));
        bytes.resize(c.size, 0);
        std::string text;
        InspectExact(bytes, &text);
        // Searching for both lines as one string also checks that the block count follows directly
        // after the size. The name "input" is the one InspectExact passes.
        EXPECT_NE(text.find(std::string("input: ") + std::to_string(c.size) + " bytes\n" + c.blocks + " ("),
                  std::string::npos)
            << text;
    }
}

// The table and header fields set to hostile values, singly and at random.
TEST(CabToolInspect, HostileFieldsGiveAVerdict)
{
    // A small container with one plain and one compressed section, so that altered fields reach
    // both kinds. The lambda returns a value, so it can use only EXPECT. A failed build gives an
    // empty vector, and the ASSERT after it stops the test.
    const std::vector<uint8_t> small = [] {
        std::string error;
        const auto built = CabTool::BuildContainer(
            "image 0\nversion 2\nbuild 1\nsection CODE\naddress 1\nsize 64\nstored plain\npayload generated 5\n"
            "section DATA\naddress 2\nsize 100\nchecksum 7\nstored compressed 20\npayload generated 6\n",
            ".", error);
        EXPECT_TRUE(built) << error;
        return built.value_or(std::vector<uint8_t>{});
    }();
    ASSERT_EQ(InspectExact(small), CabTool::kExitValid);

    // 0x1F and 0x20 lie around the table's size, 0x2D4 is the image header's size, and 0x7FFFFFFF
    // and 0x80000000 lie around the sign bit. The values near the maximum wrap when added to an
    // offset in 32 bits: 0xFFFFFFF0 + 0x20 becomes 0x10.
    const uint32_t hostile[] = {0, 1, 0x1F, 0x20, 0x2D4, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFE, 0xFFFFFFFF};
    // Every 32-bit field of the table and of the first two records, and the count byte.
    std::vector<size_t> fields;
    for (size_t at = 0; at < 32; at += 4)
        fields.push_back(at);
    // Records start 20 bytes into the image and are 44 bytes apart. The first four bytes of each
    // are skipped, and the next six words are taken. For the second record the first of these is
    // at 32 + 20 + 44 + 4 = 100.
    for (size_t record = 0; record < 2; ++record)
        for (size_t at = 4; at < 28; at += 4)
            fields.push_back(0x20 + 20 + 44 * record + at);
    for (const size_t at : fields)
    {
        for (const uint32_t value : hostile)
        {
            std::vector<uint8_t> bytes = small;
            // Stored high byte first: 0x2D4 becomes 00 00 02 D4.
            for (size_t k = 0; k < 4; ++k)
                bytes[at + k] = static_cast<uint8_t>(value >> (24 - 8 * k));
            std::string text;
            const int status = InspectExact(bytes, &text);
            // Some values may equal the original or do no harm, so either verdict is accepted.
            // What matters is that the inspection returns one of the two and prints a result.
            EXPECT_TRUE(status == CabTool::kExitValid || status == CabTool::kExitInvalid);
            EXPECT_NE(text.find("Result: "), std::string::npos) << at << "=" << value;
        }
    }
    // The image has two sections. The counts tried are none, one too many, the maximum of 16, one
    // above it, and the largest a byte can hold; every one must be refused.
    for (const int count : {0, 3, 16, 17, 255})
    {
        std::vector<uint8_t> bytes = small;
        bytes[0x20 + 19] = static_cast<uint8_t>(count);
        std::string text;
        EXPECT_EQ(InspectExact(bytes, &text), CabTool::kExitInvalid) << count;
    }
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(2024);
    for (int round = 0; round < 3000; ++round)
    {
        std::vector<uint8_t> bytes = small;
        const int changes = 1 + static_cast<int>(rng() % 8);
        // Changes are confined to the first 140 bytes: the table, the 20 opening header bytes and
        // two 44-byte records. Changes to payload bytes would mostly just upset a checksum.
        for (int k = 0; k < changes; ++k)
            bytes[rng() % std::min<size_t>(bytes.size(), 0x20 + 20 + 88)] = static_cast<uint8_t>(rng());
        // About one round in four is also cut to a random length, from 0 up to the full size.
        bytes.resize(rng() % 4 == 0 ? rng() % (bytes.size() + 1) : bytes.size());
        const int status = InspectExact(bytes);
        // ASSERT stops at the first bad round instead of repeating the failure for thousands more.
        ASSERT_TRUE(status == CabTool::kExitValid || status == CabTool::kExitInvalid);
    }
}

TEST(CabToolInspect, ShowsVersionsAsTheProgramDoes)
{
    // The version number counts hundredths, with the remainder padded to two digits: 314 gives
    // 3.14, and 0 gives 0.00. The build is expected in the text for 315/371 and 65535/1, but not
    // for 314/370, 40/84 or 0/0.
    EXPECT_EQ(CabTool::FormatVersion(314, 370), "v3.14");
    EXPECT_EQ(CabTool::FormatVersion(315, 371), "v3.15, build 371");
    EXPECT_EQ(CabTool::FormatVersion(40, 84), "v0.40");
    EXPECT_EQ(CabTool::FormatVersion(0, 0), "v0.00");
    EXPECT_EQ(CabTool::FormatVersion(65535, 1), "v655.35, build 1");
}

TEST(CabToolInspect, UpperHalfOfAChecksumIsShownButNotChecked)
{
    std::string error;
    auto bytes = CabTool::BuildContainer(
        "image 0\nversion 2\nbuild 1\nsection CODE\naddress 1\nsize 64\nchecksum 0x1234EDCB\nstored plain\n"
        "payload generated 5 sum 0x1234\n",
        ".", error);
    ASSERT_TRUE(bytes) << error;
    std::string text;
    EXPECT_EQ(InspectExact(*bytes, &text), CabTool::kExitValid) << text;
    EXPECT_NE(text.find("computed 0xFFFFEDCB: pass (the upper 16 bits differ"), std::string::npos) << text;
}

// --- building -----------------------------------------------------------------------------

TEST(CabToolBuild, GeneratedPayloadsAreDeterministicAndReachTheirSum)
{
    // The first argument is the seed: the same seed must repeat the bytes and another must change
    // them. Without a requested sum, any bytes will do.
    const auto a = CabTool::GeneratePayload(1, 5000, std::nullopt);
    const auto b = CabTool::GeneratePayload(1, 5000, std::nullopt);
    const auto c = CabTool::GeneratePayload(2, 5000, std::nullopt);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);

    struct Case
    {
        uint32_t length;
        uint32_t sum;
        bool reachable;
    };
    // A sum is reachable when it is at most 255 times the length: 1000 bytes reach 255000 but not
    // 255001, and no bytes reach only 0. In the last case, 0x02608102 is the complement of
    // 0xFD9F7EFD, the checksum in the embedded container's first image, and 459480 bytes plus a
    // 724-byte header make that image's 0x705AC.
    for (const Case& k : {Case{1000, 0, true}, Case{1000, 255000, true}, Case{1000, 255001, false}, Case{1000, 1, true},
                          Case{1, 200, true}, Case{1, 256, false}, Case{0, 0, true}, Case{0, 1, false},
                          Case{7919 * 2, 7919 * 200, true}, Case{459480, 0x02608102, true}})
    {
        const auto bytes = CabTool::GeneratePayload(9, k.length, k.sum);
        ASSERT_EQ(bytes.has_value(), k.reachable) << k.length << "/" << k.sum;
        if (!bytes)
            continue;
        ASSERT_EQ(bytes->size(), k.length);
        // Summed in 64 bits so that the check itself cannot wrap and hide a wrong total.
        uint64_t sum = 0;
        for (const uint8_t x : *bytes)
            sum += x;
        EXPECT_EQ(sum, k.sum) << k.length;
    }
}

TEST(CabToolBuild, DescriptionErrorsNameTheLine)
{
    const std::string image = "image 0\nversion 1\nbuild 1\n";
    const std::string code = "section CODE\naddress 1\nsize 4\nstored plain\npayload generated 1\n";
    struct Case
    {
        std::string description;
        std::string error;
    };
    // A missing keyword is blamed on the line that opened the image or section, and so is a bad
    // offset, even though the offset itself stands further down. Four bytes sum to at most 1020,
    // so 1021 is refused. Offset 724 is where the first section already lies. The "unexamined"
    // line takes eleven hexadecimal bytes, so 100 there means 0x100.
    const Case cases[] = {
        {"", "the description has no \"image\""},
        {"# only a comment\n", "the description has no \"image\""},
        {"version 1\n", "line 1: \"version\" before the first \"image\""},
        {image + "colour red\n", "line 4: unknown keyword \"colour\""},
        {"image 4\n", "line 1: entry: 4 is larger than 3"},
        {image + code + "image 0\n", "line 9: entry 0 is already described"},
        {"image 0\nbuild 1\n" + code, "line 1: the image has no \"version\""},
        {image + "version 65536\n", "line 4: version: 65536 is larger than 65535"},
        {image + "version 0x\n", "line 4: version: \"0x\" is not a number"},
        {image + "version -1\n", "line 4: version: \"-1\" is not a number"},
        {image + "address 1\n", "line 4: \"address\" before the image's first \"section\""},
        {image + "section CODES\n", "line 4: a tag has exactly four characters"},
        {image + "section CODE\nsize 4\nstored plain\npayload generated 1\n", "line 4: the section has no \"address\""},
        {image + "section CODE\naddress 1\nsize 4\npayload generated 1\n", "line 4: the section has no \"stored plain\""},
        {image + "section CODE\naddress 1\nstored plain\npayload generated 1\n", "needs \"size\""},
        {image + "section CODE\naddress 1\nsize 4\nstored compressed 2\npayload generated 1\n", "needs \"checksum\""},
        {image + "section CODE\naddress 1\nsize 4\nstored plain\npayload generated 1 sum 1021\n",
         "line 8: no 4 bytes sum to 1021"},
        {image + "section CODE\naddress 1\nsize 4\nstored plain\npayload file no-such-file\n", "line 8: cannot read"},
        {image + code + "offset 700\n", "line 4: the section would overlap the 724-byte header"},
        {image + code + code + "offset 724\n", "line 9: the section would overlap an earlier one"},
        {image + "unexamined 00 6C\n", "line 4: expected \"unexamined"},
        {image + "unexamined 00 6C 00 00 00 00 00 00 00 00 100\n", "line 4: byte: 0x100 is larger than 255"},
        {image + code + "stored sideways\n", "line 9: expected \"stored plain\" or \"stored compressed [SIZE]\""},
    };
    for (const Case& c : cases)
    {
        std::string error;
        EXPECT_FALSE(CabTool::BuildContainer(c.description, ".", error)) << c.description;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.description << "\ngot: " << error;
    }
    std::string tooMany = image;
    // Seventeen sections are one more than the header has records for.
    for (int i = 0; i < 17; ++i)
        tooMany += code;
    std::string error;
    EXPECT_FALSE(CabTool::BuildContainer(tooMany, ".", error));
    EXPECT_NE(error.find("an image has at most 16 sections"), std::string::npos) << error;
}

// Sizes, offsets and payload lengths are held to what a container can hold before a byte is
// allocated, generated or read: a description never ends in an exception or runs out of
// memory, and every refusal names the line.
TEST(CabToolBuild, LengthsAreHeldToTheFormatBeforeAnythingIsMade)
{
    TempDir dir;
    // Larger than both the 4 bytes and the 3340 bytes that the file cases below allow.
    std::vector<uint8_t> big(65536, 0x5A);
    WriteBytes(dir / "big.bin", big);
    const std::string image = "image 0\nversion 1\nbuild 1\nsection CODE\naddress 1\n";
    struct Case
    {
        std::string description;
        uint32_t limit;
        std::string error;
    };
    const Case cases[] = {
        {image + "size 0xFFFFFFFF\nstored plain\npayload generated 1\n", UINT32_MAX,
         "line 4: the section's 4294967295 bytes at offset 724 would make the image larger than a container"},
        {image + "size 8\nchecksum 0\nstored compressed 0xFFFFFFF0\npayload generated 1\n", UINT32_MAX,
         "line 4: the section's 4294967280 bytes at offset 724"},
        {image + "size 4\nstored plain\npayload generated 1\noffset 0xFFFFFFFF\n", UINT32_MAX,
         "line 4: the section's offset 4294967295 lies beyond"},
        {image + "size 4000\nstored plain\npayload generated 1\n", 4096, "line 4: the section's 4000 bytes"},
        // The second image no longer fits beside the first.
        {image + "size 3000\nstored plain\npayload generated 1\nimage 1\nversion 1\nbuild 1\n", 4096,
         "line 9: the image would be larger than a container of at most 4096 bytes"},
        // Files: only regular ones, and never read beyond what the section may hold.
        {image + "stored plain\npayload file /dev/zero\n", UINT32_MAX,
         "line 7: cannot read /dev/zero: not a regular file"},
        {image + "size 4\nstored plain\npayload file big.bin\n", UINT32_MAX,
         "big.bin has more than 4 bytes, the section says 4"},
        {image + "stored plain\npayload file big.bin\n", 4096,
         "line 7: " + (dir / "big.bin").string() + " has more than 3340 bytes, more than the rest of a container"},
    };
    for (const Case& c : cases)
    {
        std::string error;
        CabTool::BuildLimits limits;
        limits.containerSize = c.limit;
        // The temporary directory is the base for relative payload names, which is how "big.bin"
        // is found.
        EXPECT_FALSE(CabTool::BuildContainer(c.description, dir / "", error, limits)) << c.description;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.description << "\ngot: " << error;
    }
    // At the limit exactly: 32 + 724 + 3340 bytes.
    std::string error;
    CabTool::BuildLimits limits;
    limits.containerSize = 4096;
    const auto bytes = CabTool::BuildContainer(image + "size 3340\nstored plain\npayload generated 1\n", ".",
                                               error, limits);
    ASSERT_TRUE(bytes) << error;
    EXPECT_EQ(bytes->size(), 4096u);
}

// The program itself: a description asking for more than memory holds, or a payload that never
// ends, is refused with a message and exit status 1, never with a crash.
TEST(CabToolProgram, HostileDescriptionsEndWithAMessage)
{
    TempDir dir;
    const std::string image = "image 0\nversion 1\nbuild 1\nsection CODE\naddress 1\n";
    std::ofstream(dir / "huge.desc") << image << "size 0xFFFFFFFF\nstored plain\npayload generated 1\n";
    std::ofstream(dir / "zero.desc") << image << "stored plain\npayload file /dev/zero\n";
    {
        // 70000 lines of 17 bytes make 1190000 bytes, all comments, so only the length can be at
        // fault. The inner scope closes the file before the tool reads it.
        std::ofstream text(dir / "long.desc");
        for (int i = 0; i < 70000; ++i)
            text << "# a comment line\n";
    }
    struct Case
    {
        std::string description;
        int status;
        std::string says;
    };
    // The two descriptions that are read and then refused end with status 1, while the oversized
    // one ends with 2, like a file that cannot be opened.
    const Case cases[] = {
        {"huge.desc", 1, "huge.desc: line 4: the section's 4294967295 bytes"},
        {"zero.desc", 1, "zero.desc: line 7: cannot read /dev/zero: not a regular file"},
        {"long.desc", 2, "too large for a description"},
    };
    for (const Case& c : cases)
    {
        const ToolRun run = RunTool("build " + Quote(dir / c.description) + " " + Quote(dir / "out.cab"));
        EXPECT_EQ(run.status, c.status) << c.description << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.description << "\n" << run.output;
        // The cases share one output name, so a file left by any of them would fail this check.
        EXPECT_FALSE(fs::exists(dir / "out.cab"));
    }
}

TEST(CabToolBuild, LayoutOfABuiltContainer)
{
    std::string error;
    // Images in the order written, entries not described left at offset 0, size 0; an
    // explicit section offset leaves a gap.
    const auto bytes = CabTool::BuildContainer("image 2\nversion 7\nbuild 8\nsection CODE\naddress 9\nsize 10\n"
                                               "stored plain\npayload generated 3\noffset 800\n"
                                               "image 0\nversion 1\nformat 3\nbyte3 4\nbuild 5\n"
                                               "unexamined 1 2 3 4 5 6 7 8 9 a b\nsection CODE\naddress 6\n"
                                               "size 4\nstored plain\npayload generated 1\n",
                                               ".", error);
    ASSERT_TRUE(bytes) << error;
    // The table takes 32 bytes. Image 2 ends with 10 bytes at offset 800, so it takes 810, and
    // image 0 has 4 bytes after its 724-byte header, so it takes 728.
    ASSERT_EQ(bytes->size(), 32u + 810u + 728u);
    const CabFile cab(bytes->data(), static_cast<uint32_t>(bytes->size()));
    EXPECT_TRUE(cab.IsValid());
    // Entry 2 was described first, so its image comes directly after the table and entry 0 follows
    // it. The entry number picks the slot in the table, not the place in the file.
    EXPECT_EQ(cab.EntryOffset(2), 32u);
    EXPECT_EQ(cab.EntrySize(2), 810u);
    EXPECT_EQ(cab.EntryOffset(0), 32u + 810u);
    EXPECT_EQ(cab.EntrySize(0), 728u);
    EXPECT_EQ(cab.EntryOffset(1), 0u);
    EXPECT_EQ(cab.EntrySize(1), 0u);
    const BinFile second(bytes->data() + 32, 810);
    EXPECT_TRUE(second.IsValid());
    // Section offsets count from the start of the image, not of the container, so this is 800 and
    // not 832. Bytes 724 to 799 of the image are the gap.
    EXPECT_EQ(second.Section(0).Offset(), 800u);
    const BinFile first(bytes->data() + 32 + 810, 728);
    // The builder writes the format it is told to, even one the check rejects, and the other
    // header fields can still be read after that fault.
    EXPECT_EQ(first.Check(), BinFile::Fault::Format);  // format 3, as described
    EXPECT_EQ(first.Byte3(), 4);
    // The last of the eleven bytes was written as "b", which confirms that they are read as
    // hexadecimal.
    EXPECT_EQ(first.Unexamined()[10], 0x0B);
}
}
