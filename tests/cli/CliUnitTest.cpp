// The front end's parts on their own: options, exit status, terminal output, wire log.
#include "backends/virtual/VirtualBus.h"
#include "cli/lib/CliOptions.h"
#include "cli/lib/ExitCode.h"
#include "cli/lib/TerminalProgress.h"
#include "cli/lib/WireTap.h"
#include "instrument/Scenarios.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Cli;

namespace
{
// A FILE* whose contents a test can read back.
class MemoryFile
{
public:
    MemoryFile() : m_file(open_memstream(&m_buffer, &m_size)) {}
    ~MemoryFile()
    {
        std::fclose(m_file);
        std::free(m_buffer);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    FILE* Get() { return m_file; }
    std::string Text()
    {
        std::fflush(m_file);
        return std::string(m_buffer, m_size);
    }

private:
    char* m_buffer = nullptr;
    size_t m_size = 0;
    FILE* m_file;
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
}

TEST(CliOptions, ParsesWhatItOffersAndNamesWhatIsWrong)
{
    const struct
    {
        std::vector<std::string> args;
        std::string error; // empty: accepted
        std::function<void(const CliOptions&)> check;
    } cases[] = {
        {{}, "",
         [](const CliOptions& o) {
             EXPECT_EQ(o.waitSeconds, 60);
             EXPECT_FALSE(o.virtualScenario);
             EXPECT_FALSE(o.yes || o.check || o.help || o.instant);
             EXPECT_TRUE(o.traceFile.empty());
         }},
        {{"--virtual"}, "", [](const CliOptions& o) { EXPECT_EQ(o.virtualScenario, "normal"); }},
        {{"--virtual=bad-checksum", "--instant", "-y"}, "",
         [](const CliOptions& o) {
             EXPECT_EQ(o.virtualScenario, "bad-checksum");
             EXPECT_TRUE(o.instant && o.yes);
         }},
        {{"--wait", "5", "--check"}, "",
         [](const CliOptions& o) {
             EXPECT_EQ(o.waitSeconds, 5);
             EXPECT_TRUE(o.check);
         }},
        {{"--wait=0"}, "", [](const CliOptions& o) { EXPECT_EQ(o.waitSeconds, 0); }},
        {{"--trace", "wire.log"}, "", [](const CliOptions& o) { EXPECT_EQ(o.traceFile, "wire.log"); }},
        {{"--trace=wire.log", "--yes"}, "", [](const CliOptions& o) { EXPECT_EQ(o.traceFile, "wire.log"); }},
        {{"--help"}, "", [](const CliOptions& o) { EXPECT_TRUE(o.help); }},
        {{"--wait"}, "--wait needs a number of seconds", nullptr},
        {{"--wait", "-1"}, "--wait needs a number of seconds from 0 to 86400, not '-1'", nullptr},
        {{"--wait", "5s"}, "--wait needs a number of seconds from 0 to 86400, not '5s'", nullptr},
        {{"--wait=99999999999"}, "--wait needs a number of seconds from 0 to 86400, not '99999999999'",
         nullptr},
        {{"--trace"}, "--trace needs a file name", nullptr},
        {{"--trace="}, "--trace needs a file name", nullptr},
        {{"--virtual=nope"}, "unknown scenario 'nope' (--help lists them)", nullptr},
        {{"--instant"}, "--instant needs --virtual", nullptr},
        {{"--frobnicate"}, "unknown option '--frobnicate' (--help lists the options)", nullptr},
    };
    for (const auto& c : cases)
    {
        const ParseResult r = ParseArguments(c.args);
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.ok, c.error.empty()) << what;
        EXPECT_EQ(r.error, c.error) << what;
        if (r.ok && c.check)
            c.check(r.options);
    }
}

TEST(CliOptions, HelpListsEveryScenario)
{
    const std::string usage = UsageText("ostrel3-update-cli");
    for (const Instrument::ScenarioInfo& s : Instrument::ScenarioList())
    {
        EXPECT_NE(usage.find("  " + std::string(s.name) + " "), std::string::npos) << s.name;
        EXPECT_NE(usage.find(std::string(s.description)), std::string::npos) << s.name;
    }
}

TEST(CliExit, ZeroOnlyForAConfirmedUpdateOrAFoundInstrumentWhenChecking)
{
    const struct
    {
        RunOutcome outcome;
        ExitCode code;
    } cases[] = {
        {{.imageChecked = true, .instrumentFound = true, .updateConfirmed = true}, kExitSuccess},
        {{.imageChecked = true, .instrumentFound = true}, kExitFailed},
        {{.imageChecked = true, .instrumentFound = true, .checkOnly = true}, kExitSuccess},
        {{.imageChecked = true, .checkOnly = true}, kExitNoInstrument},
        {{.imageChecked = true}, kExitNoInstrument},
        {{.instrumentFound = true, .updateConfirmed = true}, kExitFailed},
        {{.imageChecked = true, .instrumentFound = true, .cancelled = true}, kExitCancelled},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecideExit(c.outcome), c.code);
}

TEST(CliTerminalProgress, PlainLinesAtEveryTenthWhenNotATerminal)
{
    MemoryFile out;
    CTerminalProgress progress(out.Get(), false);
    progress.ShowOsVersion("v3.14");
    progress.ShowStatus("ERROR: Resource CAB-file parse error.");
    progress.ShowMessage("ERROR: Resource CAB-file parse error.");
    progress.ShowMessage("Freeing space for update...");
    for (int v : {0, 3, 9, 10, 55, 58, 99, 100})
        progress.SetProgress(v);
    progress.ShowMessage("Sending update...");
    for (int v : {0, 0, 1, 100})
        progress.SetProgress(v);
    progress.EnableUpdate(true);
    EXPECT_TRUE(progress.IsUpdateEnabled());
    EXPECT_EQ(progress.LastText(), "Sending update...");
    EXPECT_EQ(progress.OsVersionText(), "v3.14");
    EXPECT_EQ(Lines(out.Text()),
              (std::vector<std::string>{"OS in this program: v3.14", "ERROR: Resource CAB-file parse error.",
                                        "Freeing space for update...", "  0%", " 10%", " 55%", " 99%",
                                        "100%", "Sending update...", "  0%", "100%"}));
}

TEST(CliTerminalProgress, ABarRedrawnInPlaceOnATerminal)
{
    MemoryFile out;
    CTerminalProgress progress(out.Get(), true);
    progress.ShowMessage("Sending update...");
    progress.SetProgress(0);
    progress.SetProgress(50);
    progress.SetProgress(100);
    progress.ShowMessage("Restarting...");
    const std::string bar0 = "\r  [" + std::string(30, '-') + "]   0%";
    const std::string bar50 = "\r  [" + std::string(15, '#') + std::string(15, '-') + "]  50%";
    const std::string bar100 = "\r  [" + std::string(30, '#') + "] 100%";
    EXPECT_EQ(out.Text(), "Sending update...\n" + bar0 + bar50 + bar100 + "\nRestarting...\n");
}

TEST(CliWireTap, FormatsMillisecondsDirectionAndHex)
{
    const uint8_t bytes[] = {0x00, 0xab, 0x10, 0xff};
    EXPECT_EQ(CWireTap::FormatLine(12.3456, true, bytes, 4), "12.346 OUT 00ab10ff");
    EXPECT_EQ(CWireTap::FormatLine(0.0, false, bytes, 1), "0.000 IN 00");
    EXPECT_EQ(CWireTap::FormatLine(1500.25, false, nullptr, 0), "1500.250 IN ");
}

namespace
{
class RecordingSink final : public Olvar::USB::IUSBCompletionSink
{
public:
    void Post(const Olvar::USB::USBCompletion& c) override
    {
        std::lock_guard<std::mutex> guard(lock);
        got.push_back(c);
        changed.notify_all();
    }
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return got.size() >= count; });
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Olvar::USB::USBCompletion> got;
};
}

// What crossed the pipe, as the manager would see it: each completed transfer once, in
// order; a read that failed without data is passed on but did not cross.
TEST(CliWireTap, LogsEveryCompletedTransferAndPassesItOnUnchanged)
{
    using namespace Olvar::USB;
    auto bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
    auto echo = std::make_shared<Backends::Virtual::CEchoDevice>();
    auto device = bus->Plug(echo);
    MemoryFile log;
    RecordingSink sink;
    {
        auto tap = std::make_shared<CWireTap>(bus, log.Get());
        USBHandle handle = USBHandle::Invalid;
        ASSERT_EQ(tap->Open(device->Path(), USBOpenMode::Transfer, handle), 0);
        ASSERT_EQ(tap->BindCompletions(handle, &sink, 3), 0);

        uint8_t readBuffer[64] = {};
        const uint8_t frame[] = {0x01, 0x02, 0xa3, 0xb4, 0xff};
        ASSERT_EQ(tap->SubmitBulkRead(handle, readBuffer, sizeof readBuffer), 0);
        ASSERT_EQ(tap->SubmitBulkWrite(handle, frame, sizeof frame), 0);
        ASSERT_TRUE(sink.WaitFor(2));

        device->FailNextRead(ENODEV);
        ASSERT_EQ(tap->SubmitBulkRead(handle, readBuffer, sizeof readBuffer), 0);
        ASSERT_TRUE(sink.WaitFor(3));
        EXPECT_EQ(tap->Close(handle), 0);
    }
    ASSERT_EQ(sink.got.size(), 3u);
    int writes = 0;
    for (const USBCompletion& c : {sink.got[0], sink.got[1]})
    {
        EXPECT_EQ(c.key, 3);
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(c.bytes, 5u);
        writes += c.transfer == USBTransfer::Write ? 1 : 0;
    }
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(sink.got[2].error, ENODEV);

    // In completion order; the failed read is not there.
    const std::vector<std::string> lines = Lines(log.Text());
    ASSERT_EQ(lines.size(), 2u) << log.Text();
    const std::regex format(R"(^(\d+\.\d{3}) (OUT|IN) ([0-9a-f]*)$)");
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(lines[0], first, format)) << lines[0];
    ASSERT_TRUE(std::regex_match(lines[1], second, format)) << lines[1];
    EXPECT_EQ(first[2], sink.got[0].transfer == USBTransfer::Write ? "OUT" : "IN");
    EXPECT_EQ(second[2], sink.got[1].transfer == USBTransfer::Write ? "OUT" : "IN");
    EXPECT_EQ(first[3], "0102a3b4ff");
    EXPECT_EQ(second[3], "0102a3b4ff");
    EXPECT_LE(std::stod(first[1]), std::stod(second[1]));
    bus.reset();
}
