// The terminal front end under the system's limits (set in the child process only): each ends
// with a message naming the resource and an exit status of its own, never a crash.
#include "CliText.h"
#include "support/MockLogind.h"
#include "cli/lib/ExitCode.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
using CliText::ReadAll;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Limited
{
    int status = -1; // -1: ended by a signal
    std::string out;
    std::string err;
};

// An update on the virtual instrument with one resource limit set in the child; or, with
// window, the window program started under it.
Limited UpdateUnder(int resource, rlim_t limit, bool window = false)
{
    const fs::path dir = fs::temp_directory_path() / ("ostrel-limits-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string out = (dir / "out").string();
    const std::string err = (dir / "err").string();
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Only the standard streams go with it: the limit is what the program alone has.
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        const rlimit value{limit, limit};
        if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(out.c_str(), "w", stdout) ||
            !std::freopen(err.c_str(), "w", stderr) || ::setrlimit(resource, &value) != 0)
            ::_exit(120);
        if (window)
            ::execl(OSTREL_GUI_PROGRAM, OSTREL_GUI_PROGRAM, nullptr);
        else
            ::execl(OSTREL_CLI_PROGRAM, OSTREL_CLI_PROGRAM, "--virtual", "--instant", "--yes", nullptr);
        ::_exit(121);
    }
    Limited run;
    int raw = 0;
    ::waitpid(child, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    fs::remove_all(dir);
    return run;
}

bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}
}

// Too few file descriptors for the connection to the login manager: the update goes on, as
// without one, after a warning.
TEST(CliLimits, FewOpenFilesLeaveTheComputerUnguardedWithAWarning)
{
    // A sanitizer's runtime holds descriptors of its own and checks memory through a pipe, so
    // 16 descriptors are not what the program alone would have.
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's runtime needs file descriptors of its own";
    TestSupport::MockLogind logind;
    ASSERT_TRUE(logind.Error().empty()) << logind.Error();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.Address().c_str(), 1);
    const Limited run = UpdateUnder(RLIMIT_NOFILE, 16);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    EXPECT_EQ(run.status, Cli::kExitSuccess) << run.err;
    EXPECT_EQ(run.err, "WARNING: The computer cannot be kept from going to sleep during the update: the limit on "
                       "open files is reached (Too many open files). Do not let it sleep until the update is "
                       "done.\n");
    EXPECT_TRUE(HasLine(run.out, "Update completed successfully.")) << run.out;
}

// Too few file descriptors for the program's own wake-ups, events and handles: it says so and
// touches nothing, whatever part of its start the limit meets first.
TEST(CliLimits, TooFewOpenFilesEndWithTheirOwnStatusBeforeAnythingIsSent)
{
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's runtime needs file descriptors of its own";
    const std::string said = "ERROR: Cannot go on: the limit on open files is reached (Too many open files).\n"
                             "Nothing was sent to the Vorla Ostrel 3. What now: close other programs or raise the "
                             "limit, then run this again.\n";
    for (rlim_t files = 4; files <= 9; ++files)
    {
        SCOPED_TRACE(std::to_string(files) + " open files");
        const Limited run = UpdateUnder(RLIMIT_NOFILE, files);
        EXPECT_EQ(run.status, Cli::kExitNoResources) << run.err;
        EXPECT_EQ(run.err, said);
        EXPECT_EQ(run.out.find("Your current OS"), std::string::npos) << run.out;
    }
    // The window program needs more of them for the toolkit; at 16 to 24 the toolkit's library
    // used to end the process. It says so on the terminal before the toolkit starts, so no
    // display is needed here.
    for (const rlim_t files : {4u, 9u, 16u, 24u})
    {
        SCOPED_TRACE("the window, " + std::to_string(files) + " open files");
        const Limited run = UpdateUnder(RLIMIT_NOFILE, files, true);
        EXPECT_EQ(run.status, Cli::kExitNoResources) << run.err;
        EXPECT_EQ(run.err, said);
    }
}

// Too little address space for the program's threads: it says so and touches nothing.
TEST(CliLimits, LittleAddressSpaceEndsWithItsOwnStatusBeforeAnythingIsSent)
{
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit in a limited address space";
    // 62,400 and 62,500 KB used to end in a segmentation fault, 60,000 and 61,000 in the login
    // manager's library ending the process when its threads could not start.
    for (const rlim_t kilobytes : {62500u, 62400u, 61000u, 60000u, 40000u, 30000u})
    {
        SCOPED_TRACE(std::to_string(kilobytes) + " KB");
        const Limited run = UpdateUnder(RLIMIT_AS, kilobytes * 1024);
        EXPECT_EQ(run.status, Cli::kExitNoResources) << run.err;
        EXPECT_TRUE(HasLine(run.err, "ERROR: Cannot go on: the system refused to start a thread (Resource "
                                     "temporarily unavailable): memory or address space is limited."))
            << run.err;
        EXPECT_TRUE(HasLine(run.err, "Nothing was sent to the Vorla Ostrel 3. What now: close other programs or "
                                     "raise the limit, then run this again."))
            << run.err;
        EXPECT_EQ(run.out.find("Your current OS"), std::string::npos) << run.out;
    }
}
