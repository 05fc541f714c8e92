// ostrel3-update-cli under the user's control in scripts and terminals: a reboot that never
// ends, a terminal closed during the update, several instruments connected at once. Each case
// is a process against virtual instruments, judged by its exit status, its output and the whole
// of its error output.
#include "CliText.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace
{
using CliText::Lines;
using CliText::ReadAll;
namespace fs = std::filesystem;

const bool kNoSystemBus = [] {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    return true;
}();

std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

enum class Input
{
    File,     // stdin and stdout are files: no terminal
    Terminal, // stdin and stdout are a terminal the test types into
};

struct Ran
{
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end; stderr always goes to a file of its own.
Ran RunProgram(const std::string& arguments, const std::vector<std::pair<std::string, std::string>>& env,
        Input mode, const std::string& input)
{
    char pattern[] = "/tmp/ostrel-cli-control-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    std::ofstream(dir / "stdin") << input;

    int master = -1;
    std::string terminal;
    if (mode == Input::Terminal)
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        terminal = ::ptsname(master);
    }
    // Held open here as well, so that reading the other side never meets a closed terminal.
    const int slave = mode == Input::Terminal ? ::open(terminal.c_str(), O_RDWR | O_NOCTTY) : -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = mode == Input::Terminal ? terminal : (dir / "stdin").string();
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    if (mode == Input::Terminal)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, terminal.c_str(), O_WRONLY, 0);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> all = {OSTREL_CLI_PROGRAM};
    for (std::string& word : Words(arguments))
        all.push_back(word);
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (const auto& [name, value] : env)
        setenv(name.c_str(), value.c_str(), 1);
    // The program starts as from a shell, with SIGPIPE's default action (this process may
    // ignore it, and a child inherits that): it must not die when its reader has gone.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // With seams, the tests' build of the program, which reads them from its environment.
    const char* program = env.empty() ? OSTREL_CLI_PROGRAM : OSTREL_CLI_SEAMED_PROGRAM;
    const bool started = posix_spawn(&pid, program, &actions, &attributes, argv.data(), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    for (const auto& [name, value] : env)
        unsetenv(name.c_str());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_TRUE(started);

    Ran ran;
    std::string screen;
    if (started && mode == Input::Terminal)
    {
        // Typed ahead: the terminal hands the program one line per read.
        EXPECT_EQ(::write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        // Read whatever the program shows until it has ended, so that it never blocks on a full
        // terminal.
        int raw = 0;
        for (;;)
        {
            pollfd ready{master, POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0 && (ready.revents & POLLIN))
            {
                char buffer[4096];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0)
                    screen.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (::waitpid(pid, &raw, WNOHANG) == pid)
                break;
        }
        ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    else if (started)
    {
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        screen = ReadAll(dir / "stdout");
    }
    if (slave >= 0)
        ::close(slave);
    if (master >= 0)
        ::close(master);
    // A terminal ends its lines with CR LF, and a bar is redrawn in place with CR.
    for (char c : screen)
        if (c != '\r')
            ran.out += c;
    ran.err = ReadAll(dir / "stderr");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return ran;
}

const std::string kDone = "Update completed successfully.";
const std::string kRiddenOut = "SIGHUP received: the update goes on to its end; the exit status says how it ended.";
const std::string kFirst = "virtual-1-1:1.0  serial VO3-2207-01442  Vorla Ostrel 3  OS v3.16 (version 316, build 402)";
const std::string kSecond =
    "virtual-1-2:1.0  serial VO3-2207-01442-2  Vorla Ostrel 3  OS v3.12 (version 312, build 361)";
const std::string kTwo = "ERROR: 2 Vorla Ostrel 3 instruments are connected; choose one with --device PATH or "
                         "--device SERIAL:";
const std::vector<std::string> kLoaderTimeout = {
    "ERROR: The Vorla Ostrel 3 did not restart into its update loader within 1 second (--reboot-timeout); "
    "nothing of the new OS was written.",
    "What now: switch the Vorla Ostrel 3 off and on. If it starts its old OS, nothing was changed; if it stays in "
    "its update loader, run the update again and it completes from there."};
}

TEST(CliControl, RebootLimitHangupAndSeveralInstruments)
{
    using Env = std::vector<std::pair<std::string, std::string>>;
    const auto hangupAt = [](const std::string& stage, const std::string& output = "") {
        Env env = {{"OSTREL_CLI_HANGUP_AT", stage}};
        if (!output.empty())
            env.emplace_back("OSTREL_CLI_HANGUP_OUTPUT", output);
        return env;
    };
    const struct
    {
        const char* arguments;
        Env env;
        Input mode;
        const char* input;
        int status;
        std::vector<std::string> out; // texts stdout must hold, in this order
        std::vector<std::string> err; // the whole of stderr
    } cases[] = {
        // A reboot that never ends, with a limit (a configured value of 1 s, not a measurement).
        {"--virtual=never-leaves --instant --yes --reboot-timeout 1", {}, Input::File, "", 10,
         {"Your current OS is v3.12."}, kLoaderTimeout},
        {"--virtual=never-returns --instant --yes --reboot-timeout=1", {}, Input::File, "", 10,
         {"Rebooting to update mode..."}, kLoaderTimeout},
        {"--virtual=never-returns-from-restart --instant --yes --reboot-timeout 1", {}, Input::File, "", 10,
         {"Sending update...", "Waiting for reboot to complete..."},
         {"ERROR: The new OS was sent completely, but the Vorla Ostrel 3 did not come back from its restart within "
          "1 second (--reboot-timeout); the update could not be confirmed.",
          "What now: switch the Vorla Ostrel 3 off and on; --check shows its OS once it is back. If it stays in its "
          "update loader, run the update again."}},
        {"--help", {}, Input::File, "", 0,
         {"--reboot-timeout SECONDS", "10 the instrument did not come back from a reboot in time (--reboot-timeout)"},
         {}},

        // A hangup from the first erase on: the update goes on, with its output gone or not, and
        // the status says how it ended.
        {"--virtual --instant --yes", hangupAt("erase"), Input::File, "", 0,
         {"Freeing space for update...", kRiddenOut, kDone}, {}},
        {"--virtual --instant --yes", hangupAt("transfer", "pipe"), Input::File, "", 0, {"Sending update..."}, {}},
        {"--virtual --instant --yes", hangupAt("restart", "pty"), Input::File, "", 0, {"Sending update..."}, {}},
        {"--virtual=bad-checksum --instant --yes", hangupAt("erase", "pipe"), Input::File, "", 1,
         {"Freeing space for update..."}, {}},
        // Before it, a hangup ends the run as it always did.
        {"--virtual --instant --yes", hangupAt("waiting for the update loader"), Input::File, "", 129,
         {"Your current OS is v3.12."},
         {"Ended by SIGHUP. Update interrupted before the new OS was sent; nothing of it was written.",
          "What now: the Vorla Ostrel 3 may be waiting in its update loader; run the update again and it completes "
          "from there."}},
        {"--virtual --instant --yes", hangupAt("before the reboot"), Input::File, "", 129,
         {"Your current OS is v3.12."}, {"Ended by SIGHUP. Cancelled; nothing was changed."}},

        // Two instruments and no --device: refused with the list when nobody can be asked.
        {"--virtual=newer-os --virtual --instant --yes", {}, Input::File, "", 2, {},
         {kTwo, "  " + kFirst, "  " + kSecond,
          "What now: run this again with --device and the serial number (or path) of the one to update."}},
        {"--virtual=newer-os --virtual --instant", {}, Input::File, "2\ny\n", 2, {},
         {kTwo, "  " + kFirst, "  " + kSecond,
          "What now: run this again with --device and the serial number (or path) of the one to update."}},
        {"--virtual=newer-os --virtual --instant --check", {}, Input::File, "", 2, {},
         {kTwo, "  " + kFirst, "  " + kSecond,
          "What now: run this again with --device and the serial number (or path) of the one to check."}},
        {"--virtual=newer-os --virtual --instant --yes", {}, Input::Terminal, "", 2, {},
         {kTwo, "  " + kFirst, "  " + kSecond,
          "What now: run this again with --device and the serial number (or path) of the one to update."}},
        // On a terminal the user is asked, and the question to install names the serial number.
        {"--virtual=newer-os --virtual --instant", {}, Input::Terminal, "2\ny\n", 0,
         {"2 Vorla Ostrel 3 instruments are connected:", "  1) " + kFirst, "  2) " + kSecond,
          "Which one should be updated? Enter 1 to 2 (nothing cancels): ",
          "Using the Vorla Ostrel 3 with serial VO3-2207-01442-2.", "Your current OS is v3.12.",
          "Install OS v3.14 on the Vorla Ostrel 3 with serial VO3-2207-01442-2 now? [y/N] ", kDone},
         {}},
        {"--virtual=newer-os --virtual --instant", {}, Input::Terminal, "3\n\n", 4,
         {"Which one should be updated? Enter 1 to 2 (nothing cancels): ", "Please enter a number from 1 to 2.",
          "Which one should be updated? Enter 1 to 2 (nothing cancels): "},
         {"Cancelled; nothing was changed."}},
        {"--virtual=newer-os --virtual=up-to-date --instant --check", {}, Input::Terminal, "1\n", 0,
         {"Which one should be checked? Enter 1 to 2 (nothing cancels): ",
          "Using the Vorla Ostrel 3 with serial VO3-2207-01442.", "Your current OS is v3.16."},
         {}},
    };
    for (const auto& c : cases)
    {
        std::string envText;
        for (const auto& [name, value] : c.env)
            envText += name + "=" + value + " ";
        SCOPED_TRACE(envText + c.arguments + (c.mode == Input::Terminal ? " on a terminal" : ""));
        const Ran ran = RunProgram(c.arguments, c.env, c.mode, c.input);
        EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
        size_t at = 0;
        for (const std::string& text : c.out)
        {
            const size_t found = ran.out.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n" << ran.out;
            if (found != std::string::npos)
                at = found + text.size();
        }
        EXPECT_EQ(Lines(ran.err), c.err) << ran.err;
        // Where the hangup took the output away, what the run said after it is gone: the run
        // really went on without its terminal.
        const bool outputLost = std::any_of(c.env.begin(), c.env.end(),
                                            [](const auto& e) { return e.first == "OSTREL_CLI_HANGUP_OUTPUT"; });
        if (outputLost)
        {
            EXPECT_EQ(ran.out.find(kRiddenOut), std::string::npos) << ran.out;
        }
        if (ran.status != 0)
        {
            EXPECT_EQ(ran.out.find(kDone), std::string::npos) << ran.out;
        }
    }
}
