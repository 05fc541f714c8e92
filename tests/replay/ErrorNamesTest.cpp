// Errors in a recording go by name, so that one made on either system replays with this
// system's numbers; the recordings made before (Linux's errno values) read as they always did.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <unistd.h>

#include "SessionRunner.h"
#include "backends/record/Recording.h"
#include "backends/record/ReplayBackend.h"
#include "platform/SystemError.h"

namespace ReplayTest
{
namespace
{
namespace fs = std::filesystem;
using namespace Backends::Record;

const std::string kFolder = OSTREL_RECORDINGS_DIR;
const std::string kThisSystem = Platform::Err::kSystem;
const std::string kOtherSystem = kThisSystem == "linux" ? "windows" : "linux";

std::string Header(int version, const std::string& system)
{
    return R"({"format":"ostrel3-usb-recording","version":)" + std::to_string(version) +
           R"(,"program":"p","backend":"b")" + (system.empty() ? "" : R"(,"system":")" + system + "\"") + "}";
}

// The result a recording of one close holds, as this system reads it.
std::optional<int> ReadResult(int version, const std::string& system, const std::string& result, std::string& error)
{
    std::string text = Header(version, system) + "\n" + R"({"n":1,"t":0,"ev":"close","h":1,"result":)" + result + "}\n";
    if (version >= kFirstVersionWithEnd)
        text += FormatEnd(2, 0) + "\n";
    const auto recording = ParseRecording(text, error);
    if (!recording)
        return std::nullopt;
    return recording->exchanges.at(0).result;
}

TEST(ErrorNames, EveryNameIsWrittenWithTheNumberBesideItAndReadAsThisSystemsNumber)
{
    for (const Platform::Err::Named& n : Platform::Err::kNamed)
    {
        SCOPED_TRACE(n.name);
        // Two names may share a number: the number is written by its first.
        const std::string written = Platform::Err::NameOf(n.value);
        const std::string line = FormatExchange({.n = 1, .kind = Kind::Close, .h = 1, .result = n.value});
        EXPECT_NE(line.find(R"("result":")" + written + R"(","native":)" + std::to_string(n.value) + "}"),
                  std::string::npos)
            << line;
        std::string error;
        EXPECT_EQ(ReadResult(kFormatVersion, kThisSystem, "\"" + written + "\"", error), n.value) << error;
        EXPECT_EQ(ReadResult(kFormatVersion, kOtherSystem, std::string("\"") + n.name + "\"", error), n.value) << error;
    }
    // Success and a number without a name are written as numbers.
    EXPECT_NE(FormatExchange({.n = 1, .kind = Kind::Close, .h = 1}).find(R"("result":0})"), std::string::npos);
    EXPECT_NE(FormatExchange({.n = 1, .kind = Kind::Close, .h = 1, .result = 7777}).find(R"("result":7777})"),
              std::string::npos);
    EXPECT_NE(FormatHeader({}).find(R"("version":3,)"), std::string::npos) << FormatHeader({});
    EXPECT_NE(FormatHeader({}).find(R"("system":")" + kThisSystem + "\""), std::string::npos) << FormatHeader({});
}

// A number says what it means on the system that wrote it: Linux's errno values before names
// (every such recording was made on Linux), the named system's own from then on. One without a
// name there is kept; but where it would name a failure here that it did not name there, it is
// a failed transfer.
TEST(ErrorNames, NumbersReadAsTheVersionAndSystemThatWroteThemMeant)
{
    const int onlyWindowsNames = 31;  // EMLINK on Linux; the device refused a request on Windows
    const int onlyLinuxNames = 19;    // a missing device on Linux; write-protected on Windows
    const int neitherNames = 7777;
    const struct
    {
        int version;
        std::string system;
        std::string written;
        int expected;
    } cases[] = {
        {1, "", "16", Platform::Err::Busy},
        {2, "", "125", Platform::Err::Cancelled},
        {2, "", "110", Platform::Err::TimedOut},
        {2, "", "19", Platform::Err::NoDevice},
        {1, "", std::to_string(onlyWindowsNames), kThisSystem == "linux" ? onlyWindowsNames : Platform::Err::IoFailed},
        {2, "", std::to_string(neitherNames), neitherNames},
        {3, kOtherSystem, "\"Busy\"", Platform::Err::Busy},
        {3, kOtherSystem, std::to_string(Platform::Err::NoDevice), Platform::Err::IoFailed},
        {3, kOtherSystem, std::to_string(neitherNames), neitherNames},
        {3, "linux", std::to_string(onlyLinuxNames), onlyLinuxNames},
        {3, "windows", std::to_string(onlyLinuxNames), kThisSystem == "linux" ? Platform::Err::IoFailed : onlyLinuxNames},
        {3, kThisSystem, std::to_string(Platform::Err::NoDevice), Platform::Err::NoDevice},
        {3, kThisSystem, "\"NoDevice\"", Platform::Err::NoDevice},
        {3, kThisSystem, "0", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("version " + std::to_string(c.version) + " made on " + (c.system.empty() ? "?" : c.system) +
                     ": " + c.written);
        std::string error;
        EXPECT_EQ(ReadResult(c.version, c.system, c.written, error), c.expected) << error;
    }
}

// Every recording of versions 1 and 2 was made on Linux: their numbers are its errno values,
// each named with a name of the vocabulary; on Linux, as its own numbers are named.
TEST(ErrorNames, TheOldRecordingsNumbersAreLinuxsErrnoValues)
{
    for (int number = 1; number < 256; ++number)
    {
        if (const char* name = NameOfLinuxErrno(number))
        {
            EXPECT_TRUE(Platform::Err::ValueOf(name)) << number << " " << name;
        }
    }
    if (kThisSystem == "linux")
    {
        for (const Platform::Err::Named& n : Platform::Err::kNamed)
            EXPECT_STREQ(NameOfLinuxErrno(n.value), Platform::Err::NameOf(n.value)) << n.name;
    }
}

fs::path TempFile(const std::string& name)
{
    return fs::temp_directory_path() / ("ostrel-names-" + std::to_string(::getpid()) + "-" + name);
}

// A kept recording (Linux's numbers) rewritten as this build writes it, errors by name, then
// said to be made on either system: each replays as the kept one does.
TEST(ErrorNames, ARecordingWithNamedErrorsReplaysAlikeWhicheverSystemMadeIt)
{
    for (const std::string name : {"held-by-other-program.libusb", "unplugged-during-transfer.libusb"})
    {
        SCOPED_TRACE(name);
        std::string error;
        const auto kept = LoadRecording(kFolder + "/" + name + ".jsonl.gz", error);
        ASSERT_TRUE(kept) << error;
        const fs::path file = TempFile(name + ".jsonl");
        ASSERT_TRUE(SaveRecording(*kept, file.string(), error)) << error;
        const std::string named = ReadText(file.string());
        ASSERT_NE(named.find(R"(,"native":)"), std::string::npos) << "no named error in " << name;
        for (const std::string& system : {kThisSystem, kOtherSystem})
        {
            SCOPED_TRACE("made on " + system);
            const std::string text =
                std::regex_replace(named, std::regex(R"("system":"[a-z]+")"), "\"system\":\"" + system + "\"");
            auto recording = ParseRecording(text, error);
            ASSERT_TRUE(recording) << error;
            auto replay = std::make_shared<CReplayBackend>(std::move(*recording));
            const SessionOutcome outcome = RunSession(RecordingOptions(), replay);
            EXPECT_TRUE(replay->Complete()) << replay->Report();
            EXPECT_EQ(outcome.Comparable(), ReadText(kFolder + "/" + name + ".expected"));
        }
        fs::remove(file);
    }
}
}
}
