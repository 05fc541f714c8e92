// The terminal program started with some of its standard streams closed (`<&-`, `>&-`): a
// closed input is the end of the input, a closed output drops what is written, and neither
// becomes a descriptor of the program's own.
#include "CliText.h"
#include "cli/lib/ExitCode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
namespace fs = std::filesystem;

struct Ran
{
    int status = -1; // -1: did not end by itself (killed) or by a signal
    std::string out;
    std::string err;
};

// The program with the given standard streams closed; those left open go to files. A program
// that waits for ever is killed after a minute, so that the test fails rather than hangs.
Ran RunClosed(const std::vector<std::string>& arguments, bool closeIn, bool closeOut, bool closeErr)
{
    char pattern[] = "/tmp/ostrel-cli-closed-XXXXXX";
    Ran run;
    const char* made = ::mkdtemp(pattern);
    if (!made)
        return run;
    const fs::path dir = made;
    const std::string out = (dir / "out").string();
    const std::string err = (dir / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closeIn)
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (closeOut)
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (closeErr)
        posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {OSTREL_CLI_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, OSTREL_CLI_PROGRAM, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (started)
    {
        int raw = 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (ended == 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
        }
        else
            run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    run.out = CliText::ReadAll(out);
    run.err = CliText::ReadAll(err);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return run;
}
}

TEST(CliClosedStreams, AClosedInputAnswersNoAndAClosedOutputIsNoFailure)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    const std::string cancelled = "Update cancelled; nothing was changed.\n";
    const struct
    {
        std::vector<std::string> arguments;
        bool closeIn, closeOut, closeErr;
        int status;
        std::string err; // the whole of stderr, when it is open
    } cases[] = {
        // The question meets the end of the input at once, as with < /dev/null.
        {{"--virtual", "--instant"}, true, false, false, Cli::kExitCancelled, cancelled},
        {{"--virtual", "--instant"}, true, true, false, Cli::kExitCancelled, cancelled},
        {{"--virtual", "--instant"}, true, true, true, Cli::kExitCancelled, ""},
        // Without a question the update runs to its end; its texts go nowhere.
        {{"--virtual", "--instant", "--yes"}, true, true, true, Cli::kExitSuccess, ""},
        {{"--virtual", "--instant", "--yes"}, false, true, false, Cli::kExitSuccess, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.closeIn ? "<&- " : "") + (c.closeOut ? ">&- " : "") + (c.closeErr ? "2>&- " : "") +
                     c.arguments.back());
        const Ran run = RunClosed(c.arguments, c.closeIn, c.closeOut, c.closeErr);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (!c.closeErr)
        {
            EXPECT_EQ(run.err, c.err);
        }
        if (!c.closeOut && c.status == Cli::kExitSuccess)
        {
            EXPECT_NE(run.out.find("Update completed successfully."), std::string::npos) << run.out;
        }
    }
}
