// The front end's parts on their own: options, exit status, terminal output, wire log.
#include "CliText.h"
#include "tests/support/MemoryFile.h"
#include "backends/virtual/VirtualBus.h"
#include "cli/lib/CliOptions.h"
#include "cli/lib/ExitCode.h"
#include "cli/lib/RebootLimit.h"
#include "cli/lib/TerminalProgress.h"
#include "cli/lib/WireTap.h"
#include "instrument/Scenarios.h"
#include "platform/UsbAccess.h"
#include "update/UpdateEngine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace Cli;

namespace
{
using CliText::Lines;
using MemoryFile = TestSupport::MemoryFile;

}

// Each row goes through ParseArguments once. A refused row must give exactly the error written
// here, so rewording a message in the parser means changing its row too.
TEST(CliOptions, ParsesWhatItOffersAndNamesWhatIsWrong)
{
    const struct
    {
        std::vector<std::string> args;
        std::string error; // empty: accepted
        // Null in the rows that are refused: a std::function made from nullptr is empty and tests
        // false, so the loop below doesn't call it.
        std::function<void(const CliOptions&)> check;
    } cases[] = {
        {{}, "",
         [](const CliOptions& o) {
             // No argument at all: these are the defaults, 60 seconds of waiting and 180 for a
             // reboot, with every switch off and no instrument, device or trace file named.
             EXPECT_EQ(o.waitSeconds, 60);
             EXPECT_EQ(o.rebootTimeoutSeconds, 180);
             EXPECT_TRUE(o.virtualScenarios.empty());
             EXPECT_FALSE(o.yes || o.check || o.help || o.instant || o.list || o.json || o.verbose ||
                          o.version || o.reinstall || o.allowOlder);
             EXPECT_FALSE(o.device);
             EXPECT_TRUE(o.traceFile.empty());
         }},
        {{"--virtual"}, "", [](const CliOptions& o) { EXPECT_EQ(o.virtualScenarios, std::vector<std::string>{"normal"}); }},
        {{"--virtual=bad-checksum", "--instant", "-y"}, "",
         [](const CliOptions& o) {
             // A scenario named after the equals sign stands alone. "normal" is what a bare
             // --virtual means and is not added beside it.
             EXPECT_EQ(o.virtualScenarios, std::vector<std::string>{"bad-checksum"});
             EXPECT_TRUE(o.instant && o.yes);
         }},
        // Each --virtual plugs one more instrument.
        {{"--virtual", "--virtual=newer-os"}, "",
         [](const CliOptions& o) { EXPECT_EQ(o.virtualScenarios, (std::vector<std::string>{"normal", "newer-os"})); }},
        {{"--wait", "5", "--check"}, "",
         [](const CliOptions& o) {
             EXPECT_EQ(o.waitSeconds, 5);
             EXPECT_TRUE(o.check);
         }},
        {{"--wait=0"}, "", [](const CliOptions& o) { EXPECT_EQ(o.waitSeconds, 0); }},
        {{"--reboot-timeout", "0"}, "", [](const CliOptions& o) { EXPECT_EQ(o.rebootTimeoutSeconds, 0); }},
        {{"--reboot-timeout=600", "-w5"}, "",
         [](const CliOptions& o) {
             EXPECT_EQ(o.rebootTimeoutSeconds, 600);
             EXPECT_EQ(o.waitSeconds, 5);
         }},
        // Short options, bundled, with their value attached or apart; a unique prefix of a long one.
        {{"-ycv", "-w5"}, "",
         [](const CliOptions& o) {
             EXPECT_TRUE(o.yes && o.check && o.verbose);
             EXPECT_EQ(o.waitSeconds, 5);
         }},
        {{"-lw", "7", "--js"}, "",
         [](const CliOptions& o) {
             // The w ends the bundle, so its value is the next argument, 7. "--js" is enough for
             // --json, while "--ver" below fits two options and is refused.
             EXPECT_TRUE(o.list && o.json);
             EXPECT_EQ(o.waitSeconds, 7);
         }},
        {{"-d", "1-4.2:1.0@17"}, "", [](const CliOptions& o) { EXPECT_EQ(o.device, "1-4.2:1.0@17"); }},
        {{"--device=VO3-2207-01442", "--reinstall", "--allow-older"}, "",
         [](const CliOptions& o) {
             EXPECT_EQ(o.device, "VO3-2207-01442");
             EXPECT_TRUE(o.reinstall && o.allowOlder);
         }},
        {{"--trace", "wire.log"}, "", [](const CliOptions& o) { EXPECT_EQ(o.traceFile, "wire.log"); }},
        {{"--trace=wire.log", "--yes"}, "", [](const CliOptions& o) { EXPECT_EQ(o.traceFile, "wire.log"); }},
        // A file name that looks like an option is still the value of --trace.
        {{"--trace", "--yes"}, "", [](const CliOptions& o) { EXPECT_EQ(o.traceFile, "--yes"); }},
        {{"--help"}, "", [](const CliOptions& o) { EXPECT_TRUE(o.help); }},
        {{"-V"}, "", [](const CliOptions& o) { EXPECT_TRUE(o.version); }},
        {{"--yes", "--"}, "", [](const CliOptions& o) { EXPECT_TRUE(o.yes); }},
        {{"--wait"}, "--wait needs a number of seconds", nullptr},
        {{"-w"}, "--wait needs a number of seconds", nullptr},
        {{"--wait", "-1"}, "--wait needs a number of seconds from 0 to 86400, not '-1'", nullptr},
        {{"--wait", "5s"}, "--wait needs a number of seconds from 0 to 86400, not '5s'", nullptr},
        {{"-yw5s"}, "--wait needs a number of seconds from 0 to 86400, not '5s'", nullptr},
        {{"--wait=99999999999"}, "--wait needs a number of seconds from 0 to 86400, not '99999999999'",
         nullptr},
        {{"--reboot-timeout"}, "--reboot-timeout needs a number of seconds", nullptr},
        {{"--reboot-timeout=3m"}, "--reboot-timeout needs a number of seconds from 0 to 86400, not '3m'", nullptr},
        {{"--trace"}, "--trace needs a file name", nullptr},
        {{"--trace="}, "--trace needs a file name", nullptr},
        {{"--device"}, "--device needs a path or a serial number (--list shows them)", nullptr},
        {{"--virtual=nope"}, "unknown scenario 'nope' (--virtual=help lists them)", nullptr},
        {{"--virtual=help"}, "", [](const CliOptions& o) {
             // "help" is accepted in the place of a scenario name but is not one: it sets its own
             // flag and leaves the list empty, where "nope" is an error.
             EXPECT_TRUE(o.scenarioHelp);
             EXPECT_TRUE(o.virtualScenarios.empty());
         }},
        {{"--instant"}, "--instant needs --virtual", nullptr},
        {{"--json"}, "--json goes with --check or --list", nullptr},
        {{"--check", "--list"}, "--check and --list cannot be used together", nullptr},
        {{"--frobnicate"}, "unknown option '--frobnicate' (--help lists the options)", nullptr},
        {{"--frobnicate=3"}, "unknown option '--frobnicate' (--help lists the options)", nullptr},
        {{"-yx"}, "unknown option '-x' (--help lists the options)", nullptr},
        {{"--yes=3"}, "--yes takes no value", nullptr},
        {{"--ver"}, "option '--ver' is ambiguous (--verbose, --version)", nullptr},
        {{"update"}, "unexpected argument 'update' (--help lists the options)", nullptr},
        {{"--", "--yes"}, "unexpected argument '--yes' (--help lists the options)", nullptr},
    };
    for (const auto& c : cases)
    {
        const ParseResult r = ParseArguments(c.args);
        // The arguments as text, so that a failure in this long table names its row.
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.ok, c.error.empty()) << what;
        EXPECT_EQ(r.error, c.error) << what;
        // Both halves are needed. A row that was refused against expectation is already reported
        // above and its options mean nothing; calling an empty check would throw
        // std::bad_function_call.
        if (r.ok && c.check)
            c.check(r.options);
    }
}

TEST(CliOptions, HelpFitsEightyColumnsAndTheScenariosAreListedApart)
{
    // The braced list lives until the loop ends, so the reference to each text stays valid
    // throughout.
    for (const std::string& text : {UsageText("ostrel3-update-cli"), ScenarioText()})
    {
        std::istringstream lines(text);
        // Eighty itself is allowed. The size counts bytes, so a character outside ASCII would
        // count as more than one column.
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 80u) << line;
    }
    const std::string help = UsageText("ostrel3-update-cli");
    EXPECT_NE(help.find("--virtual=help lists"), std::string::npos);
    const std::string usage = ScenarioText();
    for (const Instrument::ScenarioInfo& s : Instrument::ScenarioList())
    {
        // The two spaces before and the one after tie the match to a whole name in the listing: a
        // name that merely begins or ends another would not be found by it.
        EXPECT_NE(usage.find("  " + std::string(s.name) + " "), std::string::npos) << s.name;
        // Only the first 20 characters are looked for, so a description may be broken over two
        // lines further on. A shorter one is compared whole, as substr stops at its end.
        EXPECT_NE(usage.find(std::string(s.description).substr(0, 20)), std::string::npos) << s.name;
        // The same pattern must be missing from the general help, which only points to the list.
        EXPECT_EQ(help.find("  " + std::string(s.name) + " "), std::string::npos) << s.name;
    }
}

TEST(CliExit, ZeroOnlyForAConfirmedUpdateOrAFoundInstrumentWhenChecking)
{
    const struct
    {
        // Rows name just the fields that matter; the others keep their defaults. Several rows set
        // two reasons at once and so fix which one wins: a signal goes before a cancel and a
        // reboot timeout, and several instruments count as a usage error even when only checking.
        RunOutcome outcome;
        // A run ended by a signal returns 128 plus the signal's number, as shells do: 15 gives 143
        // and 1 gives 129.
        int code;
    } cases[] = {
        {{.imageChecked = true, .instrumentFound = true, .updateConfirmed = true}, kExitSuccess},
        {{.imageChecked = true, .instrumentFound = true}, kExitFailed},
        {{.imageChecked = true, .instrumentFound = true, .checkOnly = true}, kExitSuccess},
        {{.imageChecked = true, .checkOnly = true}, kExitNoInstrument},
        {{.imageChecked = true}, kExitNoInstrument},
        {{.instrumentFound = true, .updateConfirmed = true}, kExitFailed},
        {{.imageChecked = true, .instrumentFound = true, .cancelled = true}, kExitCancelled},
        {{.imageChecked = true, .noPermission = true}, kExitNoPermission},
        {{.imageChecked = true, .instrumentFound = true, .upToDate = true}, kExitSuccess},
        {{.imageChecked = true, .instrumentFound = true, .newerInstalled = true}, kExitNewerInstalled},
        {{.imageChecked = true, .instrumentFound = true, .cancelled = true, .signal = 15}, 143},
        {{.imageChecked = true, .cancelled = true, .signal = 1}, 129},
        {{.imageChecked = true, .severalInstruments = true}, kExitUsage},
        {{.imageChecked = true, .checkOnly = true, .severalInstruments = true}, kExitUsage},
        {{.imageChecked = true, .instrumentFound = true, .rebootTimedOut = true}, kExitRebootTimeout},
        {{.imageChecked = true, .instrumentFound = true, .rebootTimedOut = true, .signal = 15}, 143},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecideExit(c.outcome), c.code);
}

// The limit follows the engine from state to state, on a clock the test sets: leaving and
// coming back are one reboot; each reboot has the whole limit.
TEST(CliRebootLimit, EachRebootHasTheWholeLimitAndZeroMeansNone)
{
    using Clock = CRebootLimit::Clock;
    using std::chrono::seconds;
    // Only distances from this point count. The time is handed in at each step, so the cases cover
    // hours without sleeping.
    const Clock::time_point t0{};
    const struct
    {
        // In seconds. Zero means no limit: the last row is a whole day into the restart, 86400
        // seconds, and still has not expired.
        int limit;
        std::vector<std::pair<int, int>> steps; // (engine state, seconds since t0)
        RebootWait waiting;
        bool expired;
    } cases[] = {
        {180, {{CUpdateEngine::kIdle, 0}, {CUpdateEngine::kWaitOsVersion, 500}}, RebootWait::None, false},
        {180, {{CUpdateEngine::kWaitUpdateModeReboot, 0}, {CUpdateEngine::kWaitUpdateModeReboot, 179}},
         RebootWait::Loader, false},
        {180, {{CUpdateEngine::kWaitUpdateModeReboot, 0}, {CUpdateEngine::kWaitUpdateModeReboot, 180}},
         RebootWait::Loader, true},
        // Gone and not back: still the same reboot.
        {180, {{CUpdateEngine::kWaitUpdateModeReboot, 0}, {CUpdateEngine::kWaitUpdateModeReconnect, 100},
               {CUpdateEngine::kWaitUpdateModeReconnect, 180}},
         RebootWait::Loader, true},
        // Back in the loader, then the restart: its time starts anew.
        {180, {{CUpdateEngine::kWaitUpdateModeReboot, 0}, {CUpdateEngine::kTransferring, 170},
               {CUpdateEngine::kWaitRestart, 175}, {CUpdateEngine::kWaitRestartReconnect, 354}},
         RebootWait::Restart, false},
        {180, {{CUpdateEngine::kWaitRestart, 0}, {CUpdateEngine::kWaitRestartReconnect, 200}}, RebootWait::Restart,
         true},
        {0, {{CUpdateEngine::kWaitRestart, 0}, {CUpdateEngine::kWaitRestartReconnect, 86400}}, RebootWait::Restart,
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.steps.size()) + " steps");
        // A new one for each row, since it carries the start of the current reboot from one step
        // to the next.
        CRebootLimit limit{seconds(c.limit)};
        // Overwritten at each step, so what is left is the answer to the last one. In the row that
        // restarts at 175 the deadline becomes 175 + 180 = 355, and at 354 the wait is still
        // within it; counted from the first reboot it would have ended at 180.
        std::optional<Clock::time_point> until;
        for (const auto& [state, at] : c.steps)
            until = limit.Follow(state, t0 + seconds(at));
        // The moment of the last step, so each row needs at least one step: back() on an empty
        // vector is undefined.
        const Clock::time_point now = t0 + seconds(c.steps.back().second);
        EXPECT_EQ(limit.Waiting(), c.waiting);
        // The limit is over when it is reached, not after it: with 180 seconds, 179 is in time and
        // 180 is too late.
        EXPECT_EQ(limit.Expired(now), c.expired);
        // A deadline only while a reboot is awaited under a limit, and it is due when expired.
        EXPECT_EQ(until.has_value(), c.waiting != RebootWait::None && c.limit > 0);
        // The idle row and the row without a limit have no deadline, and an empty optional must
        // not be read.
        if (until)
        {
            // The deadline and Expired must agree to the second. If they differed, a wait that
            // ends at the deadline would find nothing expired, or expiry would come with no
            // deadline to wake for.
            EXPECT_EQ(*until <= now, c.expired);
        }
    }
}

TEST(CliTerminalProgress, PlainLinesAtEveryTenthWhenNotATerminal)
{
    MemoryFile out, err;
    // The false says that the output is no terminal, which chooses lines over a bar.
    CTerminalProgress progress(out.Get(), err.Get(), false);
    progress.ShowOsVersion("v3.14");
    progress.ShowMessage("Freeing space for update...");
    // A line comes out only when the value enters another tenth, and it shows the value itself: 3
    // and 9 stay in the tenth of 0, 55 jumps to a new one and prints as 55%, 58 adds nothing, then
    // 99 and 100 each open their own.
    for (int v : {0, 3, 9, 10, 55, 58, 99, 100})
        progress.SetProgress(v);
    // A new message starts the count of tenths again, so 0% is printed a second time, but once
    // only for the two zeros that follow.
    progress.ShowMessage("Sending update...");
    for (int v : {0, 0, 1, 100})
        progress.SetProgress(v);
    // Enabling the update is remembered and can be asked for, but leaves no line in the output
    // compared below.
    progress.EnableUpdate(true);
    EXPECT_TRUE(progress.IsUpdateEnabled());
    EXPECT_EQ(progress.LastText(), "Sending update...");
    EXPECT_EQ(progress.OsVersionText(), "v3.14");
    EXPECT_EQ(Lines(out.Text()),
              (std::vector<std::string>{"OS in this program: v3.14", "Freeing space for update...", "  0%", " 10%",
                                        " 55%", " 99%", "100%", "Sending update...", "  0%", "100%"}));
    EXPECT_EQ(err.Text(), "");
}

TEST(CliTerminalProgress, ABarRedrawnInPlaceOnATerminal)
{
    MemoryFile out, err;
    CTerminalProgress progress(out.Get(), err.Get(), true);
    progress.ShowMessage("Sending update...");
    progress.SetProgress(0);
    progress.SetProgress(50);
    progress.SetProgress(100);
    // The message ends the bar's line first; without that newline it would be written on the same
    // line, behind the percentage.
    progress.ShowMessage("Restarting...");
    // The last message is held back until it is known whether it belongs to a failure. Nothing
    // follows here to bring it out, so Settle has to.
    progress.Settle();
    // Thirty cells, then the number padded to three places. The carriage return in front takes the
    // cursor back to the start, so each bar covers the one before: at 50 percent, 15 of the 30
    // cells are filled.
    const std::string bar0 = "\r  [" + std::string(30, '-') + "]   0%";
    const std::string bar50 = "\r  [" + std::string(15, '#') + std::string(15, '-') + "]  50%";
    const std::string bar100 = "\r  [" + std::string(30, '#') + "] 100%";
    EXPECT_EQ(out.Text(), "Sending update...\n" + bar0 + bar50 + bar100 + "\nRestarting...\n");
}

// A text goes to the error stream (below a bar that is ended first) when the engine failed with
// it: it was shown while the engine or its driver had failed, or the engine failed right after
// it. Everything else is a status line, whatever its words, in any language.
TEST(CliTerminalProgress, FailureTextsGoToTheErrorStreamOnceAndEndTheBar)
{
    // When the failure becomes known, measured against the moment the text is shown. The text's
    // words play no part in the decision, which is why the same failure appears in other
    // languages.
    enum class Fails
    {
        Never,
        Before,       // shown while the engine has failed (a timeout after a port error)
        After,        // the engine shows its text, then fails
        DriverBefore, // the driver notes its failure, then shows its text
    };
    const struct
    {
        const char* text;
        Fails fails;
    } cases[] = {
        {"ERROR: Timeout: No reply from synth", Fails::Before},
        {"CtrlProtocol::OnError 13 (Unable to open device: Permission denied)", Fails::After},
        {"Unexpected CRpyVersion message. State seems broken (5).", Fails::After},
        // The same failure as the German and Japanese catalogs word it.
        {"Unerwartet: CAckErase message. Der Zustand scheint gestört (14).", Fails::DriverBefore},
        {"予期しない CAckErase message です。状態が壊れているようです（14）。", Fails::DriverBefore},
        {"Restarting...", Fails::Never},
        {"Neustart …", Fails::Never},
        {"Connected, but unable to get OS version and build.", Fails::Never},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        MemoryFile out, err;
        CTerminalProgress progress(out.Get(), err.Get(), true);
        // The first flag is the engine's, the second the driver's. For a text followed by the
        // failure both start false.
        CTerminalProgress::Failed failed{c.fails == Fails::Before, c.fails == Fails::DriverBefore};
        // Captured by reference: the flag set further down is seen the next time the progress
        // asks.
        progress.SetFailureProbe([&] { return failed; });
        // Leaves an unfinished bar standing, so each text below must first end that line,
        // whichever stream it goes to.
        progress.SetProgress(50);
        // The same text comes by both ways, as a status and as a message, and must still be
        // written once.
        progress.ShowStatus(wxString::FromUTF8(c.text));
        progress.ShowMessage(wxString::FromUTF8(c.text));
        // For a text shown just before the failure this is the first sign of it, and it arrives
        // while the text is still held. In the driver's rows the engine follows the driver.
        if (c.fails != Fails::Never)
            failed.engine = true;
        progress.Settle();
        const std::string bar = "\r  [" + std::string(15, '#') + std::string(15, '-') + "]  50%\n";
        if (c.fails != Fails::Never)
        {
            // Standard output keeps the ended bar and nothing of the failure.
            EXPECT_EQ(out.Text(), bar);
            EXPECT_EQ(err.Text(), c.text + std::string("\n"));
            EXPECT_TRUE(progress.SaidAsFailure(c.text));
        }
        else
        {
            EXPECT_EQ(out.Text(), bar + c.text + "\n");
            EXPECT_EQ(err.Text(), "");
            EXPECT_FALSE(progress.SaidAsFailure(c.text));
        }
        // Said once, also when the front end says it again.
        progress.Error(c.text);
        // One in every row, for two reasons: a failure text was already on the error stream and is
        // not repeated, while a status line gets there for the first time through Error.
        EXPECT_EQ(CliText::Count(err.Text(), c.text), 1u);
    }
}

// The driver notes its failure before it shows the text: the status line before that text was
// no failure, though the driver had failed by the time the next text came.
TEST(CliTerminalProgress, ADriversFailureIsItsOwnTextsNotTheOneBefore)
{
    MemoryFile out, err;
    CTerminalProgress progress(out.Get(), err.Get(), false);
    CTerminalProgress::Failed failed;
    progress.SetFailureProbe([&] { return failed; });
    progress.ShowMessage("Rebooting to update mode...");
    // Set between the two messages, while the first is still held. That one has to be judged by
    // the state in which it was shown, not by the state when the second pushes it out.
    failed.driver = true;
    progress.ShowMessage("ERROR: Synth's message size (22 bytes) is too small for the update.");
    failed.engine = true; // the driver reports to the engine, which fails with it
    progress.Settle();
    EXPECT_EQ(out.Text(), "Rebooting to update mode...\n");
    EXPECT_EQ(err.Text(), "ERROR: Synth's message size (22 bytes) is too small for the update.\n");
}

// A start the engine refuses fails the run with its text, though the engine itself goes on.
TEST(CliTerminalProgress, ARefusedStartIsAFailure)
{
    MemoryFile out, err;
    CTerminalProgress progress(out.Get(), err.Get(), false);
    // The probe reports no failure at any time, so it is SettleAsFailure alone that sends the held
    // text to the error stream.
    progress.SetFailureProbe([] { return CTerminalProgress::Failed{}; });
    progress.ShowMessage(wxString::FromUTF8("FEHLER: Kein Vorla Ostrel 3 angeschlossen."));
    progress.SettleAsFailure();
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(err.Text(), "FEHLER: Kein Vorla Ostrel 3 angeschlossen.\n");
}

// --json: nothing but the answer goes to stdout.
TEST(CliTerminalProgress, QuietWritesNoStatusLines)
{
    MemoryFile out, err;
    // The fourth argument silences status lines. The OS version, the status and the percentage
    // below all leave no trace, while the failure text still reaches the error stream.
    CTerminalProgress progress(out.Get(), err.Get(), false, true);
    CTerminalProgress::Failed failed;
    progress.SetFailureProbe([&] { return failed; });
    progress.ShowOsVersion("v3.14");
    progress.ShowStatus("Your current OS is v3.12.");
    progress.SetProgress(50);
    failed.engine = true;
    progress.ShowMessage("ERROR: Timeout: No reply from synth");
    progress.Settle();
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(err.Text(), "ERROR: Timeout: No reply from synth\n");
}

TEST(CliWireTap, FormatsMillisecondsDirectionAndHex)
{
    // The bytes 00 and 10 show that each byte takes two digits and keeps its leading zero.
    const uint8_t bytes[] = {0x00, 0xab, 0x10, 0xff};
    // Milliseconds are rounded to three places: 12.3456 becomes 12.346.
    EXPECT_EQ(CWireTap::FormatLine(12.3456, true, bytes, 4), "12.346 OUT 00ab10ff");
    EXPECT_EQ(CWireTap::FormatLine(0.0, false, bytes, 1), "0.000 IN 00");
    // No bytes, so the pointer is null and the line ends with the space after the direction.
    EXPECT_EQ(CWireTap::FormatLine(1500.25, false, nullptr, 0), "1500.250 IN ");
}

namespace
{
// Keeps every completion in the order of arrival and lets the test wait for a given number of
// them. Post and WaitFor share the list under one lock.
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
        // The count is looked at before sleeping and after each wake-up, so completions posted
        // before the call are not missed. It returns false if ten seconds pass first, which fails
        // the test instead of hanging it.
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
    // Declared outside the block below, like the log: both must outlive the tap, which writes to
    // the one and is bound to the other.
    RecordingSink sink;
    {
        // The tap stands in front of the bus and takes the same calls; from here on the test talks
        // to the tap only.
        auto tap = std::make_shared<CWireTap>(bus, log.Get());
        USBHandle handle = USBHandle::Invalid;
        ASSERT_EQ(tap->Open(device->Path(), USBOpenMode::Transfer, handle), 0);
        // The 3 is the key that must come back with each completion.
        ASSERT_EQ(tap->BindCompletions(handle, &sink, 3), 0);

        uint8_t readBuffer[64] = {};
        const uint8_t frame[] = {0x01, 0x02, 0xa3, 0xb4, 0xff};
        // The read is submitted first and stays open until the echo of the write fills it, so its
        // buffer has to remain valid until the completion is there.
        ASSERT_EQ(tap->SubmitBulkRead(handle, readBuffer, sizeof readBuffer), 0);
        ASSERT_EQ(tap->SubmitBulkWrite(handle, frame, sizeof frame), 0);
        // One completion for the write and one for the read, in either order.
        ASSERT_TRUE(sink.WaitFor(2));

        // Has to be set before the read is submitted, as it applies to the next one.
        device->FailNextRead(ENODEV);
        ASSERT_EQ(tap->SubmitBulkRead(handle, readBuffer, sizeof readBuffer), 0);
        ASSERT_TRUE(sink.WaitFor(3));
        EXPECT_EQ(tap->Close(handle), 0);
    }
    // Checked before the elements are used, and exact: closing the handle added no completion of
    // its own.
    ASSERT_EQ(sink.got.size(), 3u);
    int writes = 0;
    for (const USBCompletion& c : {sink.got[0], sink.got[1]})
    {
        EXPECT_EQ(c.key, 3);
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(c.bytes, 5u);
        // Counting the writes proves one of each kind without fixing which came first.
        writes += c.transfer == USBTransfer::Write ? 1 : 0;
    }
    EXPECT_EQ(writes, 1);
    // The failed read reaches the sink with its error unchanged, though the log leaves it out.
    EXPECT_EQ(sink.got[2].error, ENODEV);

    // In completion order; the failed read is not there.
    const std::vector<std::string> lines = Lines(log.Text());
    // Three completions but two lines. ASSERT, because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u) << log.Text();
    // Three groups: the milliseconds with three decimals, the direction, and the bytes in
    // lower-case hex, which may be none.
    const std::regex format(R"(^(\d+\.\d{3}) (OUT|IN) ([0-9a-f]*)$)");
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(lines[0], first, format)) << lines[0];
    ASSERT_TRUE(std::regex_match(lines[1], second, format)) << lines[1];
    // Line and completion are compared at the same index, so the log must keep the order in which
    // the sink received them.
    EXPECT_EQ(first[2], sink.got[0].transfer == USBTransfer::Write ? "OUT" : "IN");
    EXPECT_EQ(second[2], sink.got[1].transfer == USBTransfer::Write ? "OUT" : "IN");
    // Both lines hold the five bytes of the frame, since the device sends back what was written.
    EXPECT_EQ(first[3], "0102a3b4ff");
    EXPECT_EQ(second[3], "0102a3b4ff");
    // Equal times are allowed: both transfers may fall within the same thousandth of a
    // millisecond.
    EXPECT_LE(std::stod(first[1]), std::stod(second[1]));
    // Locals are destroyed in reverse order, so the test's own hold on the bus would otherwise
    // last longer than the sink and the log.
    bus.reset();
}

// Without the rule: its name, both places and what then; with it: where it is and why it may
// not have applied yet.
TEST(CliNoPermissionHelp, NamesTheRuleWhereItGoesAndWhatThen)
{
    // The device's name and the closing phrase are the caller's and are set into the sentences;
    // the last argument is the place where the rule was found.
    const std::vector<std::string> missing = Platform::NoPermissionHelp("Vorla Ostrel 3", "run this again", "");
    // Neighbouring literals without a comma join into one sentence, so four are expected here, not
    // six.
    EXPECT_EQ(missing, (std::vector<std::string>{
                           "This computer does not let you open the Vorla Ostrel 3: your user has no permission to "
                           "use it over USB.",
                           "The udev rule 70-ostrel3.rules, which comes with this program, gives that permission.",
                           "Its package installs it in /usr/lib/udev/rules.d/; without the package, copy it to "
                           "/etc/udev/rules.d/ as root.",
                           "After installing it, unplug the Vorla Ostrel 3 and plug it in again, then run this again.",
                       }));
    const std::vector<std::string> installed =
        Platform::NoPermissionHelp("Vorla Ostrel 3", "run this again", "/etc/udev/rules.d/70-ostrel3.rules");
    // ASSERT, because the three sentences are read by index below.
    ASSERT_EQ(installed.size(), 3u);
    EXPECT_EQ(installed[0], missing[0]);
    // The place handed in must be named, so that the user can see which copy of the rule is meant.
    EXPECT_NE(installed[1].find("is installed (/etc/udev/rules.d/70-ostrel3.rules)"), std::string::npos) << installed[1];
    EXPECT_NE(installed[1].find("not over a remote login"), std::string::npos) << installed[1];
    EXPECT_EQ(installed[2], "Unplug the Vorla Ostrel 3 and plug it in again, then run this again.");
}
