// A recording that is not whole is named damaged before anything is replayed; one that is
// whole but leaves the program waiting ends at the replay's deadline, naming where it stood.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "SessionRunner.h"
#include "backends/record/Recording.h"
#include "backends/record/ReplayBackend.h"

namespace ReplayTest
{
namespace
{
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

fs::path TempFile(const std::string& name)
{
    return fs::temp_directory_path() / ("ostrel-damaged-" + std::to_string(::getpid()) + "-" + name);
}

// The lines of a recording of the normal update made by this build.
Lines RecordNormalUpdate()
{
    const fs::path file = TempFile("made.jsonl");
    Cli::CliOptions options = RecordingOptions();
    options.virtualScenarios = {"normal"};
    options.instant = true;
    options.recordFile = file.string();
    EXPECT_EQ(RunSession(options).status, 0);
    Lines lines;
    std::istringstream in(ReadText(file.string()));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    fs::remove(file);
    return lines;
}

// Writes the lines as the recorder would (compressed when the name ends in ".gz").
void Write(const fs::path& file, const Lines& lines)
{
    Backends::Record::CLineWriter writer;
    ASSERT_EQ(writer.Open(file.string()), 0);
    for (const std::string& line : lines)
        writer.WriteLine(line);
    ASSERT_EQ(writer.Close(), 0);
}

size_t IndexOf(const Lines& lines, const std::string& part, bool last = false)
{
    size_t found = lines.size();
    for (size_t k = 1; k < lines.size(); ++k)
        if (lines[k].find(part) != std::string::npos)
        {
            found = k;
            if (!last)
                break;
        }
    return found;
}
}

TEST(DamagedRecordings, AreNamedDamagedBeforeAnythingIsReplayed)
{
    const Lines whole = RecordNormalUpdate();
    ASSERT_GT(whole.size(), 300u);
    ASSERT_NE(whole.back().find("\"ev\":\"end\""), std::string::npos) << whole.back();
    const size_t firstDone = IndexOf(whole, "\"ev\":\"done\"");
    ASSERT_LT(firstDone, whole.size());
    const std::string doneNumber = std::to_string(firstDone);

    const struct
    {
        const char* what;
        const char* name;
        std::function<Lines(Lines)> damage;
        std::string error; // after "damaged recording: "
    } cases[] = {
        {"cut at a line boundary", "cut.jsonl.gz", [](Lines l) { l.resize(300); return l; },
         "no end record after exchange 299: the recording was cut short"},
        {"header only", "header.jsonl", [](Lines l) { l.resize(1); return l; },
         "no end record after exchange 0: the recording was cut short"},
        {"cut inside a line", "inside.jsonl", [](Lines l) { l.resize(300); l.back().resize(l.back().size() / 2); return l; },
         "line 300: not a JSON object"},
        {"an exchange twice", "twice.jsonl", [](Lines l) { l.insert(l.begin() + 5, l[5]); return l; },
         "exchange 5 comes again after exchange 5"},
        {"an exchange missing", "missing.jsonl", [](Lines l) { l.erase(l.begin() + 5); return l; },
         "exchange 6 follows exchange 4 (exchange 5 is missing)"},
        {"more after the end", "after.jsonl", [](Lines l) { l.push_back(l[5]); return l; },
         "line " + std::to_string(whole.size() + 1) + ": more after the end record"},
        {"a size no USB transfer carries", "size.jsonl",
         [&](Lines l) {
             l[firstDone] = std::regex_replace(l[firstDone], std::regex("\"bytes\":[0-9]+"), "\"bytes\":4000000000");
             return l;
         },
         "exchange " + doneNumber + ": 4000000000 bytes in a bulk transfer, more than one USB transfer carries (at "
                                    "most 49152)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path file = TempFile(c.name);
        Write(file, c.damage(whole));
        std::string error;
        EXPECT_FALSE(Backends::Record::LoadRecording(file.string(), error));
        EXPECT_EQ(error, file.string() + ": damaged recording: " + c.error);
        fs::remove(file);
    }

    // The whole recording loads, and the reader of the first version takes one without an end.
    const fs::path file = TempFile("whole.jsonl.gz");
    Write(file, whole);
    std::string error;
    EXPECT_TRUE(Backends::Record::LoadRecording(file.string(), error)) << error;
    Lines first = whole;
    first.pop_back();
    first[0] = std::regex_replace(first[0], std::regex("\"version\":3"), "\"version\":1");
    Write(file, first);
    EXPECT_TRUE(Backends::Record::LoadRecording(file.string(), error)) << error;
    fs::remove(file);
}

// A recording that ends, properly, while the program still waits for the instrument to leave
// for its restart: the replay has nothing more to play, and its deadline ends the session.
TEST(DamagedRecordings, AReplayThatStallsEndsAtItsDeadline)
{
    Lines lines = RecordNormalUpdate();
    const size_t lastLeave = IndexOf(lines, "\"ev\":\"leave\"", true);
    ASSERT_LT(lastLeave, lines.size());
    lines.resize(lastLeave);
    lines.push_back(R"({"n":)" + std::to_string(lastLeave) + R"(,"t":0,"ev":"end"})");
    std::string error;
    auto recording = Backends::Record::ParseRecording(
        [&] {
            std::string text;
            for (const std::string& line : lines)
                text += line + "\n";
            return text;
        }(),
        error);
    ASSERT_TRUE(recording) << error;
    auto replay = std::make_shared<Backends::Record::CReplayBackend>(std::move(*recording));
    const ReplayRun run = RunReplay(RecordingOptions(), replay, std::chrono::milliseconds(1500));
    const std::string stalled = "the replay stalled for 1500 ms: the program waited for more after exchange " +
                                std::to_string(lastLeave - 1) + ", the last of the recording";
    EXPECT_EQ(run.stalled, stalled);
    // The new OS was sent completely: the run was left unconfirmed, not cancelled.
    EXPECT_EQ(run.outcome.status, 11);
    EXPECT_NE(run.outcome.err.find("Ended: " + stalled + ". The new OS was sent completely"), std::string::npos)
        << run.outcome.err;
}
}
