// ostrel3-update-cli as a user runs it: a process against the virtual instrument, judged by
// its exit status, its output and its error output.
#include "CliText.h"
#include "support/MockLogind.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Starts the command line program, and in a few tests its window and cabinet companions, as child
// processes whose streams go to files in a temporary directory. Runs that end by themselves go
// through a shell and are judged afterwards; runs that need a signal midway are spawned directly,
// and the test polls their files for a line before it sends the signal. Settings reach a child
// through the environment, so they are set just before the start and taken back after it. Exit
// status and whole output lines are what the tests compare.
extern char** environ;

namespace
{
using CliText::Count;
using CliText::Lines;
using CliText::ReadAll;
namespace fs = std::filesystem;

// The programs under test never reach the machine's own login manager.
const bool kNoSystemBus = [] {
    // Runs while the globals are initialised, before any test body, and children inherit it. A
    // test that needs a bus of its own sets the variable for one start and then puts this address
    // back.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    return true;
}();

// Compares whole lines, so a text that is merely part of a longer line does not count.
bool HasLine(const std::string& text, const std::string& line)
{
    const auto lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A fresh directory for one run's streams and logs, removed with all its content at the end of the
// scope. It cannot be copied, as two owners would remove the same directory.
class Workspace
{
public:
    Workspace()
    {
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // writable array and not a string constant.
        char pattern[] = "/tmp/ostrel-cli-test-XXXXXX";
        m_dir = ::mkdtemp(pattern);
    }
    ~Workspace()
    {
        // The overload with an error code keeps remove_all from throwing out of the destructor; a
        // directory that cannot be removed fails no test.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    fs::path operator/(const std::string& name) const { return m_dir / name; }

private:
    fs::path m_dir;
};

// What a finished run left behind. The status stays -1 unless the command exited normally.
struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

// The program with arguments, stdin from input; waits for it to end.
// program: the one users run, or the tests' build of it that reads its seams from the
// environment (OSTREL_CLI_SEAMED_PROGRAM).
Outcome RunCli(const Workspace& ws, const std::string& arguments, const std::string& input = "",
               const char* program = OSTREL_CLI_PROGRAM)
{
    // The unnamed stream is closed at the end of this statement, so the input is in the file
    // before the command starts. With no input the program meets the end of the file at once.
    std::ofstream(ws / "stdin") << input;
    // The shell splits the arguments, which lets a case give several in one string; a character
    // with a meaning to the shell would have to be quoted by the caller.
    const std::string command = std::string(program) + " " + arguments + " <" +
                                (ws / "stdin").string() + " >" + (ws / "stdout").string() + " 2>" +
                                (ws / "stderr").string();
    const int raw = std::system(command.c_str());
    Outcome run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadAll(ws / "stdout");
    run.err = ReadAll(ws / "stderr");
    return run;
}

// A running program whose output a test watches.
class Process
{
public:
    // Spawns the program without a shell in between, so m_pid is the program itself and signals go
    // straight to it. Check Started() before anything else is called.
    Process(const Workspace& ws, const std::vector<std::string>& arguments, const char* program = OSTREL_CLI_PROGRAM)
        : m_out(ws / "stdout")
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Emptied on opening, so the polling below cannot find lines of an earlier run in the same
        // workspace.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (ws / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // argv needs writable, null-terminated strings, which these copies provide. The list must
        // not change once pointers into it are taken.
        std::vector<std::string> all = {program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child gets the environment as it is at this moment, so a variable set before the
        // constructor and removed after it reaches this one process alone. posix_spawn returns 0
        // on success.
        m_started = posix_spawn(&m_pid, program, &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Ends and reaps a child that a failed assertion left running. After Wait() it does nothing,
    // since the process id may by then belong to another process.
    ~Process()
    {
        if (m_started && !m_ended)
        {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return m_started; }
    // Waits (generously) until the output shows the line.
    bool WaitForLine(const std::string& line)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end)
        {
            // Reads the whole file again on each turn, so a line printed before the call is found
            // as well.
            if (HasLine(ReadAll(m_out), line))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Waits until the output shows the line count times.
    bool WaitForLines(const std::string& line, size_t count)
    {
        // Counts from the start of the output, not from the call: to see a second warning a test
        // asks for 2, as the first one is still in the file.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end)
        {
            const auto lines = Lines(ReadAll(m_out));
            if (static_cast<size_t>(std::count(lines.begin(), lines.end(), line)) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Needs a started child: m_pid is -1 before that, and kill with -1 addresses every process the
    // user may signal.
    void Interrupt() { ::kill(m_pid, SIGINT); }
    void Signal(int signal) { ::kill(m_pid, signal); }
    // Blocks until the child ends and reaps it, so it is called once per process. A child ended by
    // a signal it did not handle gives -1, which sets it apart from one that caught the signal and
    // exited with a status.
    int Wait()
    {
        int raw = 0;
        ::waitpid(m_pid, &raw, 0);
        m_ended = true;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

private:
    fs::path m_out;
    pid_t m_pid = -1;
    bool m_started = false;
    bool m_ended = false;
};
}

TEST(CliProcess, UpdatesTheVirtualInstrumentAndSaysHowItEnded)
{
    // One row per way a run can end. The outLines are a selection of what stdout must hold, while
    // an empty errLine demands that stderr is empty too.
    const struct
    {
        const char* arguments;
        const char* input;
        int status;
        std::vector<std::string> outLines; // lines stdout must have
        std::string errLine;               // the line stderr must have (empty: stderr is empty)
    } cases[] = {
        {"--virtual --instant --yes", "", 0,
         {"OS in this program: v3.14", "Your current OS is v3.12.", "Rebooting to update mode...",
          "Update completed successfully."},
         ""},
        {"--virtual=bad-checksum --instant --yes", "", 1, {"Sending update..."},
         "ERROR: Synth refused to complete the transfer (result 8)."},
        {"--virtual=stays-in-os --instant --yes", "", 1, {"Rebooting to update mode..."},
         "ERROR: Synth is still not in update mode after reboot."},
        {"--virtual=wrong-version-after-restart --instant --yes", "", 1, {"Restarting..."},
         "ERROR: Update seems to have failed. Vorla Ostrel 3 has version 314, build 371"},
        {"--virtual --instant --check", "", 0, {"OS in this program: v3.14", "Your current OS is v3.12."},
         ""},
        {"--virtual --instant", "y\n", 0, {"Update completed successfully."}, ""},
        {"--virtual --instant", "n\n", 4, {"Your current OS is v3.12."},
         "Update cancelled; nothing was changed."},
        {"--virtual --instant", "", 4, {}, "Update cancelled; nothing was changed."},
        // The same version is not installed again unless asked, and that is no failure.
        {"--virtual=up-to-date --instant --yes", "", 0,
         {"Your current OS is v3.14.",
          "The Vorla Ostrel 3 already runs OS v3.14; nothing to do (--reinstall installs it again)."},
         ""},
        {"--virtual=up-to-date --instant --yes --reinstall", "", 0, {"Update completed successfully."}, ""},
        {"--virtual=newer-os --instant --yes", "", 7, {"Your current OS is v3.16."},
         "ERROR: The Vorla Ostrel 3 runs OS v3.16 (version 316, build 402), newer than v3.14 (version 314, build "
         "370) in this program; it was not installed."},
        {"--virtual=newer-os --instant --yes --allow-older", "", 0, {"Update completed successfully."}, ""},
        {"--virtual=no-permission --instant --yes", "", 6, {},
         "This computer does not let you open the Vorla Ostrel 3: your user has no permission to use it over USB."},
        {"--frobnicate", "", 2, {}, "ostrel3-update-cli: unknown option '--frobnicate' (--help lists the options)"},
        {"-yw", "", 2, {}, "ostrel3-update-cli: --wait needs a number of seconds"},
        {"--help", "", 0, {"Options:", "Exit status:"}, ""},
        {"--virtual=help", "", 0, {"Scenarios of the virtual instrument (--virtual=SCENARIO):"}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments + std::string(" with input '") + c.input + "'");
        // Made anew for each case, so no case reads the files of the one before.
        Workspace ws;
        const Outcome run = RunCli(ws, c.arguments, c.input);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        for (const std::string& line : c.outLines)
            EXPECT_TRUE(HasLine(run.out, line)) << line << "\n" << run.out;
        if (c.errLine.empty())
        {
            EXPECT_EQ(run.err, "");
        }
        else
        {
            EXPECT_TRUE(HasLine(run.err, c.errLine)) << run.err;
        }
        // Success is claimed only by a confirmed update.
        if (run.status != 0)
        {
            EXPECT_FALSE(HasLine(run.out, "Update completed successfully."));
        }
        // Each error once, on stderr only.
        if (!c.errLine.empty())
        {
            EXPECT_EQ(Count(run.out + run.err, c.errLine), 1u) << run.out << run.err;
        }
        // Goes over all of stderr, not just the expected line, so advice printed after an error
        // must not be repeated on stdout either.
        for (const std::string& line : Lines(run.err))
            EXPECT_EQ(Count(run.out + run.err, line), 1u) << line;
    }
}

TEST(CliProcess, WritesTheWireLogOfEveryTransfer)
{
    Workspace ws;
    const Outcome run = RunCli(ws, "--virtual --instant --yes --trace " + (ws / "wire.log").string());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(ReadAll(ws / "wire.log"));
    ASSERT_FALSE(lines.empty());
    // Milliseconds with three decimals, the direction and the bytes in lower-case hex, as in
    // "12.345 OUT 0000...".
    const std::regex format(R"(^(\d+\.\d{3}) (OUT|IN) ([0-9a-f]+)$)");
    double last = 0;
    int fullDataBlocks = 0;
    for (const std::string& line : lines)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, format)) << line;
        const double ms = std::stod(m[1]);
        // Times may repeat but not go back; the log is in the order of the transfers.
        EXPECT_GE(ms, last) << line;
        last = ms;
        // A data message of 4,074 bytes: a 4,096-byte frame of protocol 2, version 1, id 4.
        if (m[2] == "OUT" && m[3].str().rfind("00001000000000020000000100000004", 0) == 0)
            ++fullDataBlocks;
    }
    // Each full block carries 4,074 bytes, so 151 of them make 615,174. A shorter block has
    // another length in its first word and is not counted.
    EXPECT_EQ(fullDataBlocks, 151);
    // The first transfer is the OS version query on arrival, answered next.
    EXPECT_NE(lines[0].find(" OUT 00000013000000070000000000000006"), std::string::npos) << lines[0];
    // The first word is the length: 0x13 = 19 bytes for the query, 0x17 = 23 for its answer. The
    // fourth is the message id, 6 asked and 7 answered.
    EXPECT_NE(lines[1].find(" IN 00000017000000070000000000000007"), std::string::npos) << lines[1];
}

// Until the file holds the text.
static bool WaitForText(const fs::path& file, const std::string& text)
{
    // Finds the text anywhere in the file, even in part of a line. Callers put a line end into the
    // text where the line has to be complete.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end)
    {
        if (ReadAll(file).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Until the trace (--verbose) says the reboot request has gone out: from then on a Ctrl-C
// warns; before it, it quits at once.
static bool WaitForLoaderStage(const fs::path& errors)
{
    // The line is part of the trace, so the program must have been started with --verbose, or this
    // waits out its 60 seconds. The leading "] " is the end of the time stamp.
    return WaitForText(errors, "] CLI: stage waiting for the update loader\n");
}

TEST(CliProcess, CtrlCDuringAnUpdateWarnsFirstAndQuitsOnTheSecond)
{
    Workspace ws;
    // The warning stands until the test ends it, however late the second Ctrl-C arrives.
    setenv("OSTREL_CLI_INTERRUPT_WINDOW_ON_SIGUSR2", "1", 1);
    // The instrument never leaves for its update loader: the update waits for it.
    Process cli(ws, {"--virtual=never-leaves", "--instant", "--yes", "--verbose"}, OSTREL_CLI_SEAMED_PROGRAM);
    // The child has its copy by now; removing the variable keeps it from programs started later.
    unsetenv("OSTREL_CLI_INTERRUPT_WINDOW_ON_SIGUSR2");
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(WaitForLoaderStage(ws / "stderr"));
    cli.Interrupt();
    ASSERT_TRUE(cli.WaitForLine(
        "Update is in progress. Are you sure you want to quit? Press Ctrl-C again within 5 seconds to quit."));
    cli.Interrupt();
    // The same status as an update declined at the question, although here the instrument may
    // already have been asked to reboot.
    EXPECT_EQ(cli.Wait(), 4);
    const std::string err = ReadAll(ws / "stderr");
    EXPECT_TRUE(HasLine(err, "Update interrupted before the new OS was sent; nothing of it was written.")) << err;
    EXPECT_TRUE(HasLine(err, "What now: the Vorla Ostrel 3 may be waiting in its update loader; run the update "
                             "again and it completes from there."))
        << err;
    EXPECT_FALSE(HasLine(ReadAll(ws / "stdout"), "Update completed successfully."));
}

// A warning stands for the window only: a Ctrl-C after it warns again instead of quitting.
TEST(CliProcess, CtrlCBeyondTheWindowWarnsAgain)
{
    Workspace ws;
    // Sets the length the warning names: 1500 ms reads as "1.5 seconds" below. When the window
    // really ends is decided by SIGUSR2.
    setenv("OSTREL_CLI_INTERRUPT_WINDOW_MS", "1500", 1);
    // The window ends when the test says so, not by the clock.
    setenv("OSTREL_CLI_INTERRUPT_WINDOW_ON_SIGUSR2", "1", 1);
    Process cli(ws, {"--virtual=never-leaves", "--instant", "--yes", "--verbose"}, OSTREL_CLI_SEAMED_PROGRAM);
    unsetenv("OSTREL_CLI_INTERRUPT_WINDOW_MS");
    unsetenv("OSTREL_CLI_INTERRUPT_WINDOW_ON_SIGUSR2");
    ASSERT_TRUE(cli.Started());
    const std::string warning =
        "Update is in progress. Are you sure you want to quit? Press Ctrl-C again within 1.5 seconds to quit.";
    ASSERT_TRUE(WaitForLoaderStage(ws / "stderr"));
    cli.Interrupt();
    ASSERT_TRUE(cli.WaitForLines(warning, 1));
    // Ends the window opened by the first Ctrl-C. The trace line is awaited before the next one is
    // sent; otherwise that Ctrl-C could still fall into the window and quit the program.
    cli.Signal(SIGUSR2);
    ASSERT_TRUE(WaitForText(ws / "stderr", "] CLI: the Ctrl-C window has ended\n"));
    cli.Interrupt();
    ASSERT_TRUE(cli.WaitForLines(warning, 2)) << ReadAll(ws / "stdout");
    // The second warning has opened a window of its own and nothing has ended it, so this third
    // Ctrl-C is the confirming one.
    cli.Interrupt();
    EXPECT_EQ(cli.Wait(), 4);
}

TEST(CliProcess, CtrlCWhileWaitingForTheInstrumentQuitsAtOnce)
{
    Workspace ws;
    // The wait of 600 seconds is far longer than the 60 that WaitForLine allows, so the program
    // cannot run out of time by itself before the Ctrl-C. No update has begun, hence no warning.
    Process cli(ws, {"--virtual=held-by-other-program", "--instant", "--wait", "600", "--yes"});
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(cli.WaitForLine("Waiting for it for up to 600 seconds..."));
    cli.Interrupt();
    EXPECT_EQ(cli.Wait(), 4);
    EXPECT_TRUE(HasLine(ReadAll(ws / "stderr"), "Cancelled; nothing was changed."));
}

// SIGTERM and SIGHUP end the run as a confirmed Ctrl-C does, with 128 + the signal's number,
// and say what the instrument needs now, by how far the update got.
TEST(CliProcess, SigtermAndSighupEndCleanlyAndSayWhatTheInstrumentNeeds)
{
    // The three rows cover different points: the OS half written, the OS sent and the instrument
    // restarting, and nothing begun. The signal has to arrive while the stage announced by the
    // row's line still lasts.
    const struct
    {
        int signal;
        std::vector<std::string> arguments;
        std::string when; // the line after which the signal comes
        std::vector<std::string> errLines;
    } cases[] = {
        {SIGTERM, {"--virtual", "--yes"}, "Sending update...",
         {"Ended by SIGTERM. Update interrupted while the new OS was being written: the Vorla Ostrel 3 has no "
          "working OS until an update completes.",
          "What now: switch the Vorla Ostrel 3 off and on, then run the update again; it is found in its update "
          "loader and the update completes from there."}},
        {SIGTERM, {"--virtual", "--yes"}, "Restarting...",
         {"Ended by SIGTERM. The new OS was sent completely and the Vorla Ostrel 3 is restarting with it; "
          "nothing needs repeating."}},
        {SIGHUP, {"--virtual=held-by-other-program", "--wait", "600"}, "Waiting for it for up to 600 seconds...",
         {"Ended by SIGHUP. Cancelled; nothing was changed."}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.errLines[0]);
        Workspace ws;
        Process cli(ws, c.arguments);
        ASSERT_TRUE(cli.Started());
        ASSERT_TRUE(cli.WaitForLine(c.when));
        cli.Signal(c.signal);
        // 128 + 15 = 143 for SIGTERM and 128 + 1 = 129 for SIGHUP. Wait() would give -1 had the
        // signal itself killed the program, so this also shows that it was handled.
        EXPECT_EQ(cli.Wait(), 128 + c.signal);
        const std::string err = ReadAll(ws / "stderr");
        for (const std::string& line : c.errLines)
            EXPECT_TRUE(HasLine(err, line)) << err;
        EXPECT_FALSE(HasLine(ReadAll(ws / "stdout"), "Update completed successfully."));
    }
}

// The error output without the diagnostic trace's lines (--verbose).
static std::string Untraced(const std::string& text)
{
    // Takes out lines such as "[  12.345] CLI: ..." and keeps the rest, so a run with --verbose
    // can still be tested for an otherwise empty stderr.
    static const std::regex traceLine(R"(^\[ *[0-9]+\.[0-9]{3}\] .*)");
    std::string rest;
    for (const std::string& line : Lines(text))
        if (!std::regex_match(line, traceLine))
            rest += line + "\n";
    return rest;
}

// An instrument that does not leave for its update loader, or leaves and never comes back: the
// terminal shows the engine's hint (after the minute, ended here through the test seam once the
// run has got where the case needs it) and goes on waiting; a run ended then is not reported as
// a success.
TEST(CliProcess, SaysWhatToDoWhenTheInstrumentDoesNotComeBackFromItsReboot)
{
    const std::string hint = "The synth has not restarted within a minute. Unplug it and plug it in again; if it "
                             "stays in its update mode, run the update again.";
    const struct
    {
        const char* scenario;
        // Decides which sign the test waits for and which line must come just before the hint.
        bool leaves; // the engine says so when the instrument leaves for its reboot
    } cases[] = {{"never-leaves", false}, {"never-returns", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        Workspace ws;
        // With this the hint is triggered by SIGUSR1, so the test need not wait a minute for it.
        setenv("OSTREL_CLI_REBOOT_HINT_ON_SIGUSR1", "1", 1);
        Process cli(ws, {std::string("--virtual=") + c.scenario, "--instant", "--yes", "--verbose"},
                    OSTREL_CLI_SEAMED_PROGRAM);
        unsetenv("OSTREL_CLI_REBOOT_HINT_ON_SIGUSR1");
        ASSERT_TRUE(cli.Started());
        // The instrument that never leaves brings no "Rebooting" line, so there the trace has to
        // tell that the update has come to the waiting stage. Without this wait the signal could
        // arrive too early.
        if (c.leaves)
            ASSERT_TRUE(cli.WaitForLine("Rebooting to update mode...")) << ReadAll(ws / "stdout");
        else
            ASSERT_TRUE(WaitForLoaderStage(ws / "stderr")) << ReadAll(ws / "stderr");
        cli.Signal(SIGUSR1);
        ASSERT_TRUE(cli.WaitForLine(hint)) << ReadAll(ws / "stdout") << ReadAll(ws / "stderr");
        const std::vector<std::string> out = Lines(ReadAll(ws / "stdout"));
        const auto hintAt = std::find(out.begin(), out.end(), hint);
        // Guards the step back to hintAt - 1. That the hint is in the list is certain, as
        // WaitForLine has just found it in the same file.
        ASSERT_NE(hintAt, out.begin());
        // The line right before the hint shows that nothing else was printed between the last
        // stage message and the hint.
        EXPECT_EQ(*(hintAt - 1), c.leaves ? "Rebooting to update mode..." : "Your current OS is v3.12.");
        EXPECT_EQ(Count(ReadAll(ws / "stdout"), hint), 1u);
        // The hint is advice and not an error: apart from the trace, stderr must still be empty.
        EXPECT_EQ(Untraced(ReadAll(ws / "stderr")), "") << ReadAll(ws / "stderr");

        // Still waiting for the instrument: the user ends it.
        cli.Signal(SIGTERM);
        // 143 can come only from a program that was still running when the signal arrived; one
        // that had given up after the hint would show a status of its own.
        EXPECT_EQ(cli.Wait(), 128 + SIGTERM);
        const std::string err = ReadAll(ws / "stderr");
        EXPECT_TRUE(HasLine(err, "Ended by SIGTERM. Update interrupted before the new OS was sent; nothing of it "
                                 "was written."))
            << err;
        EXPECT_TRUE(HasLine(err, "What now: the Vorla Ostrel 3 may be waiting in its update loader; run the update "
                                 "again and it completes from there."))
            << err;
        EXPECT_FALSE(HasLine(ReadAll(ws / "stdout"), "Update completed successfully."));
    }
}

TEST(CliProcess, EveryProgramTellsItsVersion)
{
    const struct
    {
        const char* program;
        const char* arguments;
        // Compared with the whole of stdout, so an additional line fails the test. The version is
        // joined at compile time, which needs OSTREL_VERSION to be a string literal.
        std::vector<std::string> lines;
    } cases[] = {
        {OSTREL_CLI_PROGRAM, "--version", {"ostrel3-update-cli " OSTREL_VERSION, "OS in this program: v3.14"}},
        {OSTREL_CLI_PROGRAM, "-V", {"ostrel3-update-cli " OSTREL_VERSION, "OS in this program: v3.14"}},
        // The window program answers without a display.
        {OSTREL_GUI_PROGRAM, "--version", {"ostrel3-update " OSTREL_VERSION, "OS in this program: v3.14"}},
        {OSTREL_CAB_PROGRAM, "--version", {"ostrel3-cab " OSTREL_VERSION}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.program);
        Workspace ws;
        // env -u removes both display variables for this command alone, so a program that tried to
        // open a window would have no display to use.
        const std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + c.program + " " + c.arguments +
                                    " >" + (ws / "stdout").string() + " 2>" + (ws / "stderr").string();
        const int raw = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << ReadAll(ws / "stderr");
        EXPECT_EQ(Lines(ReadAll(ws / "stdout")), c.lines);
        EXPECT_EQ(ReadAll(ws / "stderr"), "");
    }
}

TEST(CliProcess, TheWindowProgramHasHelpWithoutADisplay)
{
    Workspace ws;
    // Each call truncates both files, so what is read afterwards belongs to the latest call.
    const auto run = [&](const std::string& arguments) {
        const std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + OSTREL_GUI_PROGRAM + " " +
                                    arguments + " >" + (ws / "stdout").string() + " 2>" + (ws / "stderr").string();
        const int raw = std::system(command.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    EXPECT_EQ(run("--help"), 0);
    EXPECT_NE(ReadAll(ws / "stdout").find("Usage: ostrel3-update"), std::string::npos) << ReadAll(ws / "stdout");
    EXPECT_EQ(run("-h"), 0);
    // Ours even among the toolkit's.
    EXPECT_EQ(run("--display=:99 --help"), 0);
    EXPECT_NE(ReadAll(ws / "stdout").find("Usage: ostrel3-update"), std::string::npos) << ReadAll(ws / "stdout");
    // Covers the last call only, the one with the toolkit's option in front.
    EXPECT_EQ(ReadAll(ws / "stderr"), "");
}

// Every other option is the toolkit's: it takes its own and refuses the rest. In an X server
// of its own; the program is given the display only through --display.
TEST(CliProcess, TheWindowProgramLeavesEveryOtherOptionToTheToolkit)
{
    // The shell's "command -v" fails when the program is not installed, and the test is then
    // skipped, not failed.
    if (std::system("command -v xwininfo >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs xwininfo (package x11-utils)";
    Workspace ws;
    const auto run = [&](const std::string& arguments) {
        // Two shells take part. The single quotes keep the outer one from touching "$DISPLAY" and
        // "$0"; the inner one, running inside the X server, fills them in, with the window program
        // as $0. The arguments must therefore hold no single quote.
        const std::string command = std::string(OSTREL_IN_XVFB) + " sh -c '" + OSTREL_WINDOW_STARTS +
                                    " \"$0\" \"Vorla Ostrel 3 OS Update\" " + arguments + "' " +
                                    OSTREL_GUI_PROGRAM + " >" + (ws / "stdout").string() + " 2>" +
                                    (ws / "stderr").string();
        const int raw = std::system(command.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    // Both spellings of an option with a value are tried, "--display=X" here and "--display X"
    // next.
    EXPECT_EQ(run("--display=\"$DISPLAY\" --sync"), 0) << ReadAll(ws / "stderr");
    EXPECT_EQ(run("--display \"$DISPLAY\" --name=ostrel --class=Ostrel"), 0) << ReadAll(ws / "stderr");

    EXPECT_EQ(run("--display=\"$DISPLAY\" --frobnicate"), 2);
    EXPECT_TRUE(HasLine(ReadAll(ws / "stderr"), "Unknown long option 'frobnicate'")) << ReadAll(ws / "stderr");
    EXPECT_TRUE(HasLine(ReadAll(ws / "stderr"), "Try 'ostrel3-update --help'.")) << ReadAll(ws / "stderr");
    // A word that is no option is refused like an unknown option, with status 2.
    EXPECT_EQ(run("--display=\"$DISPLAY\" left-over"), 2);
    EXPECT_TRUE(HasLine(ReadAll(ws / "stderr"), "Unexpected parameter 'left-over'")) << ReadAll(ws / "stderr");
}

TEST(CliProcess, ListAndCheckAnswerInJson)
{
    Workspace ws;
    // Each --virtual adds one instrument, in the order given. The second has the same serial as
    // the first with "-2" added, which lets --device tell them apart.
    Outcome run = RunCli(ws, "--virtual --virtual=in-update-mode --instant --list --json");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const nlohmann::json list = nlohmann::json::parse(run.out);
    ASSERT_EQ(list["instruments"].size(), 2u) << run.out;
    // References into list, which is a parsed copy, so they stay valid when run is overwritten
    // below.
    const nlohmann::json& first = list["instruments"][0];
    const nlohmann::json& second = list["instruments"][1];
    EXPECT_EQ(first["serial"], "VO3-2207-01442");
    EXPECT_EQ(first["product"], "Vorla Ostrel 3");
    EXPECT_EQ(first["os_version"], 312);
    EXPECT_EQ(first["os_build"], 361);
    EXPECT_EQ(first["update_loader"], false);
    EXPECT_EQ(second["serial"], "VO3-2207-01442-2");
    EXPECT_EQ(second["update_loader"], true);
    // The path has to be unique because the --check below chooses by it.
    EXPECT_NE(first["path"], second["path"]);
    EXPECT_TRUE(list["unusable"].empty());

    // The same in words.
    run = RunCli(ws, "--virtual --virtual=in-update-mode --instant --list");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(HasLine(run.out, first["path"].get<std::string>() +
                                     "  serial VO3-2207-01442  Vorla Ostrel 3  OS v3.12 (version 312, build 361)"))
        << run.out;
    EXPECT_NE(run.out.find("serial VO3-2207-01442-2  Vorla Ostrel 3"), std::string::npos);
    EXPECT_NE(run.out.find("  in its update loader"), std::string::npos) << run.out;

    // --check of the second, chosen by its path.
    run = RunCli(ws, "--virtual --virtual=in-update-mode --instant --check --json --device " +
                         second["path"].get<std::string>());
    // The serial and path in the answer show that the choice was followed: the first instrument
    // would have been reported with update_loader false.
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json check = nlohmann::json::parse(run.out);
    EXPECT_EQ(check["instrument"]["serial"], "VO3-2207-01442-2");
    EXPECT_EQ(check["instrument"]["path"], second["path"]);
    EXPECT_EQ(check["instrument"]["update_loader"], true);
    EXPECT_EQ(check["image"]["version"], 314);
    EXPECT_EQ(check["image"]["build"], 370);
    EXPECT_EQ(check["image"]["text"], "v3.14");
    EXPECT_EQ(check["program"]["version"], OSTREL_VERSION);

    run = RunCli(ws, "--virtual --instant --check --json");
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json one = nlohmann::json::parse(run.out);
    EXPECT_EQ(one["instrument"]["os"]["version"], 312);
    EXPECT_EQ(one["instrument"]["os"]["text"], "v3.12");
    // The instrument has version 312 and the image 314, hence "available".
    EXPECT_EQ(one["update"], "available");
}

// Of two instruments none is taken without being named; --device takes the second, by its
// serial number, and follows it through both reboots.
TEST(CliProcess, DeviceUpdatesTheInstrumentItNames)
{
    Workspace ws;
    // --yes answers the question but does not choose between instruments, so this ends with status
    // 2 before any update.
    Outcome run = RunCli(ws, "--virtual=newer-os --virtual --instant --yes");
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    run = RunCli(ws, "--virtual=newer-os --virtual --instant --yes --device VO3-2207-01442-2");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // v3.12 is the second instrument's OS. The first has the newer-os scenario and would have
    // shown v3.16 and refused the update, so a mix-up cannot go unnoticed.
    EXPECT_TRUE(HasLine(run.out, "Your current OS is v3.12."));
    EXPECT_TRUE(HasLine(run.out, "Update completed successfully."));
    // No instrument has this serial, so the wait of one second runs out and gives status 3. The
    // text also checks the singular "1 second".
    run = RunCli(ws, "--virtual --instant --yes --wait 1 --device VO3-0000-00000");
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(HasLine(run.err, "ERROR: No Vorla Ostrel 3 matching --device VO3-0000-00000 found within 1 second."))
        << run.err;
}

TEST(CliProcess, VerboseWritesTheTraceToStderr)
{
    Workspace ws;
    // The same run without --verbose first, to show that the lines on stderr come from the option
    // alone.
    Outcome run = RunCli(ws, "--virtual --instant --check");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    run = RunCli(ws, "--virtual --instant --check --verbose");
    ASSERT_EQ(run.status, 0);
    const std::regex traced(R"(^\[ *\d+\.\d{3}\] .+$)");
    const auto lines = Lines(run.err);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, traced)) << line;
}

// As the window program does: the login manager keeps the system awake during the update only.
TEST(CliProcess, KeepsTheSystemAwakeWhileUpdating)
{
    TestSupport::MockLogind logind;
    ASSERT_TRUE(logind.Error().empty()) << logind.Error();
    Workspace ws;
    // Points the child to the mock login manager. The variable is set back right after the start,
    // which does not affect the running child.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.Address().c_str(), 1);
    Process cli(ws, {"--virtual", "--yes"});
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    ASSERT_TRUE(cli.Started());
    EXPECT_TRUE(logind.Inhibitors().empty());
    ASSERT_TRUE(cli.WaitForLine("Sending update..."));
    // Looked at while the OS is being sent; the list holds one entry, for sleep and nothing else.
    const auto inhibitors = logind.Inhibitors();
    ASSERT_EQ(inhibitors.size(), 1u);
    EXPECT_EQ(inhibitors[0].what, "sleep");
    EXPECT_EQ(cli.Wait(), 0);
    // The mock may notice the closed connection a little after the program has ended, so the
    // release is polled for up to 20 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!logind.Inhibitors().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(logind.Inhibitors().empty());
}

// A Vorla Ostrel 3 that is connected but cannot be used: said at once and once, on the error
// stream, with the program that holds it where it can be named; "Please connect" only when none
// is connected.
TEST(CliProcess, AConnectedInstrumentThatCannotBeUsedIsSaidAtOnceAndNamed)
{
    // A file standing for the device node, held open by a program of the test's own.
    Workspace nodes;
    const fs::path node = nodes / "node";
    std::ofstream(node) << "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file becomes the standard input of sleep, so that process holds it open for as long as
    // it lives. It is killed at the end of the test, long before its 600 seconds are over.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, node.c_str(), O_RDONLY, 0);
    std::vector<std::string> sleepArgs = {"sleep", "600"};
    char* sleepArgv[] = {sleepArgs[0].data(), sleepArgs[1].data(), nullptr};
    pid_t holder = -1;
    ASSERT_EQ(posix_spawnp(&holder, "sleep", &actions, nullptr, sleepArgv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const std::string held = "Close that program, then unplug the Vorla Ostrel 3 and plug it in again.";

    // Built after the holder has started, because the expected texts contain its process id.
    const struct
    {
        const char* arguments;
        // The holder runs during every case. This decides whether the program is told which file
        // stands for the device, and so whether it can name the process that has it open.
        bool nodeHeld;
        int status;
        std::vector<std::string> outLines;
        std::vector<std::string> noOutLines;
        std::vector<std::string> errLines;
    } cases[] = {
        {"--virtual=held-by-other-program --instant --wait 1 --yes", false, 3,
         {"Waiting for it for up to 1 second..."},
         {"Please connect your Vorla Ostrel 3 to the USB port.", "Device already opened by another application"},
         {"The Vorla Ostrel 3 is connected, but another program holds it. " + held,
          "ERROR: No usable Vorla Ostrel 3 found within 1 second.",
          "What now: close the program that holds the Vorla Ostrel 3, unplug the instrument and plug it in again, "
          "then run this again."}},
        {"--virtual=held-by-other-program --instant --wait 1 --yes", true, 3,
         {"Waiting for it for up to 1 second..."},
         {"Please connect your Vorla Ostrel 3 to the USB port."},
         {"The Vorla Ostrel 3 is connected, but another program holds it: sleep (process " +
              std::to_string(holder) + "). " + held,
          "ERROR: No usable Vorla Ostrel 3 found within 1 second.",
          "What now: close the program that holds the Vorla Ostrel 3, unplug the instrument and plug it in again, "
          "then run this again."}},
        {"--virtual=held-by-other-program --instant --list", true, 0, {"No Vorla Ostrel 3 is connected."}, {},
         {"A device could not be used: Device already opened by another application: sleep (process " +
          std::to_string(holder) + ")."}},
        // A connected instrument that answers: no "Please connect", no waiting.
        {"--virtual --instant --check", false, 0, {"Your current OS is v3.12."},
         {"Please connect your Vorla Ostrel 3 to the USB port.", "Waiting for it for up to 60 seconds..."},
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments + std::string(c.nodeHeld ? " (node held)" : ""));
        Workspace ws;
        if (c.nodeHeld)
            setenv("OSTREL_CLI_VIRTUAL_DEVICE_NODE", node.c_str(), 1);
        const Outcome run = RunCli(ws, c.arguments, "", OSTREL_CLI_SEAMED_PROGRAM);
        // Taken back after each case, so a row without nodeHeld starts without it wherever it
        // stands in the table.
        unsetenv("OSTREL_CLI_VIRTUAL_DEVICE_NODE");
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        for (const std::string& line : c.outLines)
            EXPECT_TRUE(HasLine(run.out, line)) << line << "\n" << run.out;
        for (const std::string& line : c.noOutLines)
            EXPECT_FALSE(HasLine(run.out, line)) << line << "\n" << run.out;
        for (const std::string& line : c.errLines)
            EXPECT_TRUE(HasLine(run.err, line)) << line << "\n" << run.err;
        // The same number of lines as expected, together with the searches above, means that
        // nothing else was said on stderr.
        EXPECT_EQ(Lines(run.err).size(), c.errLines.size()) << run.err;
        for (const std::string& line : Lines(run.err))
            EXPECT_EQ(Count(run.out + run.err, line), 1u) << line;
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

// Said while the wait goes on, not at its end: the user can still put it right.
TEST(CliProcess, AnInstrumentThatDoesNotAnswerIsSaidWhileTheWaitGoesOn)
{
    const struct
    {
        const char* scenario;
        std::string errLine;
    } cases[] = {
        {"--virtual=not-answering",
         "The Vorla Ostrel 3 is connected but does not answer. Unplug it, switch it off and on, and plug it in "
         "again."},
        {"--virtual=held-by-other-program",
         "The Vorla Ostrel 3 is connected, but another program holds it. Close that program, then unplug the "
         "Vorla Ostrel 3 and plug it in again."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        Workspace ws;
        // With a wait of 600 seconds and a test limit of 60, the message can be found in time only
        // if it is printed during the wait and not at its end.
        Process cli(ws, {c.scenario, "--instant", "--wait", "600", "--yes"});
        ASSERT_TRUE(cli.Started());
        // The line end is part of the search, so the message has been written completely before
        // the test goes on.
        ASSERT_TRUE(WaitForText(ws / "stderr", c.errLine + "\n")) << ReadAll(ws / "stderr");
        EXPECT_FALSE(HasLine(ReadAll(ws / "stdout"), "Please connect your Vorla Ostrel 3 to the USB port."));
        cli.Interrupt();
        EXPECT_EQ(cli.Wait(), 4);
        // Counted after the program has ended, so a repetition on the way out would be noticed as
        // well.
        EXPECT_EQ(Count(ReadAll(ws / "stdout") + ReadAll(ws / "stderr"), c.errLine), 1u);
    }
}
