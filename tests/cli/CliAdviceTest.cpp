// What the terminal program says after each kind of failure, and what scripts get from it: one
// table of runs of the program, each with its exit status, stdout and stderr.
#include "CliText.h"
#include "tests/support/MemoryFile.h"
#include "backends/virtual/VirtualBus.h"
#include "cli/lib/CliOptions.h"
#include "cli/lib/CliSession.h"
#include "cli/lib/ExitCode.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "update/FailureAdvice.h"
#include "update/UpdateEngine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Starts the built terminal program as a child process and compares its exit status and both
// output streams with fixed texts and with the advice that AdviceFor returns. Most runs go through
// RunProgram, which redirects the streams to files in a scratch directory and reads them back
// after the program has ended. A run that needs a pipe without a reader is spawned directly, and
// the unreadable device is tested with a session inside this process, on a virtual bus the test
// can manipulate. The bus address in the environment is shared by the runs: children inherit it
// from this process.
extern char** environ;

namespace
{
using CliText::Count;
using CliText::Lines;
using CliText::ReadAll;
namespace fs = std::filesystem;

struct Ran
{
    // Exit statuses lie between 0 and 255, so -1 matches no expected status and a run without a
    // normal exit fails its comparison.
    int status = -1;
    std::string out;
    std::string err;
};

// The program with arguments; stdout to the file named, or a file of its own.
Ran RunProgram(const std::string& arguments, const std::string& stdoutTo = {})
{
    // Set before the child starts, since it inherits the environment; the socket path keeps the
    // run away from the real system bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/ostrel-cli-advice-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const fs::path out = stdoutTo.empty() ? dir / "stdout" : fs::path(stdoutTo);
    // The shell splits the arguments at spaces and interprets its special characters, so callers
    // pass plain words only. Input from /dev/null makes a question meet the end of the input
    // instead of waiting for an answer.
    const std::string command = std::string(OSTREL_CLI_PROGRAM) + " " + arguments + " </dev/null >" +
                                out.string() + " 2>" + (dir / "stderr").string();
    const int raw = std::system(command.c_str());
    Ran ran;
    // system returns a wait status, not the exit status: on Linux an exit with 3 arrives as 768
    // and has to be decoded.
    ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // A target named by the caller is not read back, and out stays empty: /dev/full, for one,
    // delivers zero bytes without end.
    if (stdoutTo.empty())
        ran.out = ReadAll(out);
    ran.err = ReadAll(dir / "stderr");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return ran;
}

std::vector<std::string> Advice(FailureKind kind)
{
    return AdviceFor(kind, FrontEnd::Terminal).lines;
}

// The last lines of stderr are these.
void EndsWith(const std::string& err, const std::vector<std::string>& lines)
{
    const std::vector<std::string> all = Lines(err);
    // Guards the iterator arithmetic below: with 3 lines on stderr and 5 expected, the range would
    // start before the first line. ASSERT_GE leaves the function with a plain return, so the
    // helper has to return void.
    ASSERT_GE(all.size(), lines.size()) << err;
    EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<long>(lines.size()), all.end()), lines) << err;
}
}

TEST(CliAdvice, EachFailureEndsWithItsOwnAdviceAndItsTextOnce)
{
    const struct
    {
        const char* arguments;
        int status;
        const char* failure; // on stderr once, never on stdout
        FailureKind kind;
        const char* out;     // a line stdout holds ("" for none)
    } cases[] = {
        {"--virtual=refuses-data", 1, "ERROR: Synth refused update data block 5 of 152 (result 10).",
         FailureKind::TransferRefused, "Sending update..."},
        {"--virtual=tiny-buffer", 1, "ERROR: Synth's message size (22 bytes) is too small for the update.",
         FailureKind::MessageTooSmall, "Rebooting to update mode..."},
        {"--virtual=zero-block-size", 1, "ERROR: Synth reported an erase block size of 0.", FailureKind::ZeroBlockSize,
         ""},
        {"--virtual=empty-memory-list", 1, "ERROR: Synth reported no memory to write the update to.",
         FailureKind::NoMemory, ""},
        {"--virtual=stays-in-os", 1, "ERROR: Synth is still not in update mode after reboot.", FailureKind::StaysInOs,
         ""},
        {"--virtual=no-image-transfer", 1, "ERROR: Instrument does not support IT-protocol.",
         FailureKind::NoImageTransfer, ""},
        {"--virtual=wrong-version-after-restart", 1,
         "ERROR: Update seems to have failed. Vorla Ostrel 3 has version 314, build 371", FailureKind::WrongVersion,
         "Waiting for reboot to complete..."},
        // The driver's port error is a failure text too: on stderr, not on stdout.
        {"--virtual=corrupt-reply", 1, "CITProtocol::OnError 2 (Message CRC error)", FailureKind::LostContact, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments);
        const Ran ran = RunProgram(std::string(c.arguments) + " --instant --yes --wait 30");
        EXPECT_EQ(ran.status, c.status) << ran.err;
        EXPECT_EQ(Count(ran.err, c.failure), 1u) << ran.err;
        // Needed beside the general search for "ERROR" below, because the text of the
        // corrupt-reply case does not contain that word.
        EXPECT_EQ(Count(ran.out, c.failure), 0u) << ran.out;
        EXPECT_EQ(Count(ran.out, "ERROR"), 0u) << ran.out;
        if (*c.out)
        {
            // The added newline requires the text to end its line, so "Sending update..." followed
            // by more on the same line does not count.
            EXPECT_EQ(Count(ran.out, std::string(c.out) + "\n"), 1u) << ran.out;
        }
        EndsWith(ran.err, Advice(c.kind));
        // The flag decides between two exclusive endings: either the rerun phrase appears twice
        // and --record not at all, or --record appears once and the rerun phrase nowhere. Both are
        // counted over the whole of stderr.
        const bool rerun = AdviceFor(c.kind, FrontEnd::Terminal).rerunHelps;
        EXPECT_EQ(Count(ran.err, "run the update again"), rerun ? 2u : 0u) << ran.err;
        EXPECT_EQ(Count(ran.err, "--record"), rerun ? 0u : 1u) << ran.err;
    }
}

TEST(CliAdvice, ScriptsGetWhatTheyExpect)
{
    const Ran once = RunProgram("--virtual --instant --wait 0 --check");
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(Count(once.out, "An update to v3.14 is available.\n"), 1u) << once.out;
    EXPECT_EQ(once.err, "");

    // --json: an object on stdout also when the run fails, with the status unchanged.
    const struct
    {
        const char* arguments;
        int status;
        const char* error;
    } failing[] = {
        {"--virtual=held-by-other-program --instant --wait 0 --check --json", 3,
         "ERROR: No usable Vorla Ostrel 3 found within 0 seconds."},
        {"--virtual=no-permission --instant --wait 5 --check --json", 6,
         "CtrlProtocol::OnError 13 (Unable to open device: Permission denied)"},
    };
    for (const auto& c : failing)
    {
        SCOPED_TRACE(c.arguments);
        const Ran ran = RunProgram(c.arguments);
        EXPECT_EQ(ran.status, c.status) << ran.err;
        // With exceptions turned off, malformed text gives a discarded value, which is no object,
        // so the assertion below fails and shows the output instead of the parser throwing.
        const nlohmann::json answer = nlohmann::json::parse(ran.out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << ran.out;
        EXPECT_EQ(answer["exit_status"], c.status);
        // The same words as on stderr, the first line as the error.
        const std::vector<std::string> err = Lines(ran.err);
        // Has to stop the test here, as front() on an empty vector is undefined.
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(answer["error"], err.front());
        EXPECT_EQ(answer["messages"].get<std::vector<std::string>>(), err);
        // The expected text may stand on any line of stderr; only the comparison above is tied to
        // the first one.
        EXPECT_NE(std::find(err.begin(), err.end(), c.error), err.end()) << ran.err;
    }

    // A listing that stdout cannot take fails, and says so on stderr.
    const Ran full = RunProgram("--virtual --instant --list --json", "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(Count(full.err, "ostrel3-update-cli: write error"), 1u) << full.err;
    // An update goes on to its end whatever becomes of stdout, and keeps its own status.
    const Ran updateFull = RunProgram("--virtual --instant --yes", "/dev/full");
    EXPECT_EQ(updateFull.status, 0) << updateFull.err;
    EXPECT_EQ(Count(updateFull.err, "ostrel3-update-cli: write error"), 1u) << updateFull.err;
    {
        // A reader that has gone before the first line: every write meets a closed pipe.
        char pattern[] = "/tmp/ostrel-cli-advice-XXXXXX";
        const fs::path dir = ::mkdtemp(pattern);
        int pipeEnds[2] = {-1, -1};
        // The read end is closed before the spawn, so no process holds one and a write by the
        // child raises SIGPIPE or fails with EPIPE.
        ASSERT_EQ(::pipe(pipeEnds), 0);
        ::close(pipeEnds[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all = {OSTREL_CLI_PROGRAM, "--virtual", "--instant", "--yes"};
        std::vector<char*> argv;
        // argv points into the strings of all, so that vector must neither change nor go away
        // before the spawn.
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // Spawned without RunProgram, whose command line always redirects stdout to a path.
        // environ still carries the bus address that the earlier RunProgram calls set.
        const int spawned = posix_spawn(&pid, OSTREL_CLI_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        // Checked only after the file actions and the write end are released, so a failed spawn
        // leaves neither behind.
        ASSERT_EQ(spawned, 0);
        int raw = 0;
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
        const std::string err = ReadAll(dir / "stderr");
        // Tells a death by SIGPIPE apart from an ordinary failing status and names the signal.
        EXPECT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0) << err;
        EXPECT_EQ(Count(err, "ostrel3-update-cli: write error"), 1u) << err;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // Unlike the update above, which keeps its status 0, help that cannot be written ends with 1.
    const Ran help = RunProgram("--help", "/dev/full");
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(Count(help.err, "ostrel3-update-cli: write error"), 1u) << help.err;
}

TEST(CliAdvice, HelpFitsATerminalAndTheScenariosComeWithVirtualHelp)
{
    const Ran help = RunProgram("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    const std::vector<std::string> lines = Lines(help.out);
    EXPECT_LE(lines.size(), 45u);
    // size() counts bytes, so a character outside ASCII uses up more than one of the 80.
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(Count(help.out, "wrong-version-after-restart"), 0u);
    EXPECT_EQ(Count(help.out, "--virtual=help lists"), 1u);

    const Ran scenarios = RunProgram("--virtual=help");
    EXPECT_EQ(scenarios.status, 0);
    EXPECT_EQ(scenarios.err, "");
    // The spaces around the name keep a scenario from being counted inside a longer one: "
    // never-returns " does not match the entry of never-returns-from-restart.
    for (const Instrument::ScenarioInfo& s : Instrument::ScenarioList())
        EXPECT_EQ(Count(scenarios.out, "  " + std::string(s.name) + " "), 1u) << s.name;
    for (const std::string& line : Lines(scenarios.out))
        EXPECT_LE(line.size(), 80u) << line;
}

// A device the system lists but cannot read is not taken for one another program holds; its
// reason is told once, however many scans meet it.
TEST(CliAdvice, ADeviceTheSystemCannotReadIsNotBlamedOnAnotherProgram)
{
    // Repeated here because this test runs the session in its own process and never calls
    // RunProgram.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    auto bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
    auto synth = Instrument::CVirtualInstrument::Plug(*bus, Instrument::Scenario("normal"));
    ASSERT_NE(synth->Device(), nullptr);
    // Set before the session exists, so its first scan already meets the failure. ENOENT is the
    // source of "No such file or directory" in the texts checked below.
    synth->Device()->FailEnumeration(ENOENT);
    Cli::CliOptions options;
    options.yes = true;
    options.waitSeconds = 2;
    TestSupport::MemoryFile out, err;
    int status = -1;
    {
        // The inner scope destroys the session before its output is read, while the two memory
        // files it writes to outlive it.
        Cli::CCliSession session(options, out.Get(), err.Get(), false, bus);
        // Scans come again while the program waits.
        bus->NotifyDevicesChanged();
        status = session.Run();
    }
    EXPECT_EQ(status, Cli::kExitNoInstrument);
    const std::string text = err.Text() + out.Text();
    EXPECT_EQ(Count(err.Text(), "BuildDeviceList failed: No such file or directory"), 1u) << text;
    EXPECT_LE(Count(out.Text(), "BuildDeviceList failed: No such file or directory"), 1u) << text;
    // Searches both streams together, so the wrong advice is caught wherever it is printed.
    EXPECT_EQ(Count(text, "close the other program"), 0u) << text;
    EndsWith(err.Text(), AdviceFor(DeviceProblem::Unreadable, FrontEnd::Terminal).lines);
    synth.reset();
}

TEST(CliAdvice, TheRebootHintOfEachFrontEndFitsWhatItsUserCanDo)
{
    EXPECT_EQ(RebootHintFor(FrontEnd::Terminal), CUpdateEngine::kRebootHint);
    // The window's hint must tell its user to restart the program, and must not borrow the
    // terminal's phrase about running the update again.
    const std::string window = RebootHintFor(FrontEnd::Window);
    EXPECT_EQ(window.find("run the update again"), std::string::npos) << window;
    EXPECT_NE(window.find("close this program, start it again and update again"), std::string::npos) << window;
}
