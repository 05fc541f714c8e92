// ostrel3-update-cli as a user runs it: a process against the virtual instrument, judged by
// its exit status, its output and its error output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
namespace fs = std::filesystem;

std::string Read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool HasLine(const std::string& text, const std::string& line)
{
    const auto lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class Workspace
{
public:
    Workspace()
    {
        char pattern[] = "/tmp/ostrel-cli-test-XXXXXX";
        m_dir = ::mkdtemp(pattern);
    }
    ~Workspace()
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    fs::path operator/(const std::string& name) const { return m_dir / name; }

private:
    fs::path m_dir;
};

struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

// The program with arguments, stdin from input; waits for it to end.
Outcome RunCli(const Workspace& ws, const std::string& arguments, const std::string& input = "")
{
    std::ofstream(ws / "stdin") << input;
    const std::string command = std::string(OSTREL_CLI_PROGRAM) + " " + arguments + " <" +
                                (ws / "stdin").string() + " >" + (ws / "stdout").string() + " 2>" +
                                (ws / "stderr").string();
    const int raw = std::system(command.c_str());
    Outcome run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = Read(ws / "stdout");
    run.err = Read(ws / "stderr");
    return run;
}

// A running program whose output a test watches.
class Process
{
public:
    Process(const Workspace& ws, const std::vector<std::string>& arguments) : m_out(ws / "stdout")
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (ws / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all = {OSTREL_CLI_PROGRAM};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_started = posix_spawn(&m_pid, OSTREL_CLI_PROGRAM, &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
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
            if (HasLine(Read(m_out), line))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void Interrupt() { ::kill(m_pid, SIGINT); }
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
        {"--virtual=held-by-other-program --instant --wait 1 --yes", "", 3,
         {"Waiting for it for up to 1 second...", "Device already opened by another application"},
         "ERROR: No Vorla Ostrel 3 found within 1 second. Device already opened by another application."},
        {"--frobnicate", "", 2, {}, "ostrel3-update-cli: unknown option '--frobnicate' (--help lists the options)"},
        {"--help", "", 0, {"Scenarios of the virtual instrument:"}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments + std::string(" with input '") + c.input + "'");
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
    }
}

TEST(CliProcess, WritesTheWireLogOfEveryTransfer)
{
    Workspace ws;
    const Outcome run = RunCli(ws, "--virtual --instant --yes --trace " + (ws / "wire.log").string());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(Read(ws / "wire.log"));
    ASSERT_FALSE(lines.empty());
    const std::regex format(R"(^(\d+\.\d{3}) (OUT|IN) ([0-9a-f]+)$)");
    double last = 0;
    int fullDataBlocks = 0;
    for (const std::string& line : lines)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, format)) << line;
        const double ms = std::stod(m[1]);
        EXPECT_GE(ms, last) << line;
        last = ms;
        // A data message of 4,074 bytes: a 4,096-byte frame of protocol 2, version 1, id 4.
        if (m[2] == "OUT" && m[3].str().rfind("00001000000000020000000100000004", 0) == 0)
            ++fullDataBlocks;
    }
    EXPECT_EQ(fullDataBlocks, 151);
    // The first transfer is the OS version query on arrival, answered next.
    EXPECT_NE(lines[0].find(" OUT 00000013000000070000000000000006"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" IN 00000017000000070000000000000007"), std::string::npos) << lines[1];
}

TEST(CliProcess, CtrlCDuringAnUpdateWarnsFirstAndQuitsOnTheSecond)
{
    Workspace ws;
    // The realistic timeline: the instrument takes its time to reboot.
    Process cli(ws, {"--virtual", "--yes"});
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(cli.WaitForLine("Rebooting to update mode..."));
    cli.Interrupt();
    ASSERT_TRUE(cli.WaitForLine(
        "Update is in progress. Are you sure you want to quit? Press Ctrl-C again to quit."));
    cli.Interrupt();
    EXPECT_EQ(cli.Wait(), 4);
    EXPECT_TRUE(HasLine(Read(ws / "stderr"),
                        "Update interrupted: the Vorla Ostrel 3 may not have its new OS. Run the update again."));
    EXPECT_FALSE(HasLine(Read(ws / "stdout"), "Update completed successfully."));
}

TEST(CliProcess, CtrlCWhileWaitingForTheInstrumentQuitsAtOnce)
{
    Workspace ws;
    Process cli(ws, {"--virtual=held-by-other-program", "--instant", "--wait", "600", "--yes"});
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(cli.WaitForLine("Waiting for it for up to 600 seconds..."));
    cli.Interrupt();
    EXPECT_EQ(cli.Wait(), 4);
    EXPECT_TRUE(HasLine(Read(ws / "stderr"), "Cancelled."));
}
