// The terminal front end's console layer on Windows: control events noted on a thread of their
// own (as the system's handler runs) reach the session on its main thread and end the run as on
// Linux; the answer to the question comes from standard input; a file or NUL is no terminal.
// Each event is sent from the session's stage hook, as the update enters the stage, and handed
// on there.
#include "cli/lib/CliSession.h"
#include "cli/lib/ExitCode.h"
#include "cli/lib/os/Console.h"
#include "cli/lib/os/windows/ControlEvents.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Cli;

namespace
{
// A FILE* in the temporary folder whose lines the test reads back.
class CapturedFile
{
public:
    explicit CapturedFile(const char* name)
        : m_path(std::filesystem::temp_directory_path() /
                 (std::string("ostrel-cli-console-") + name + "-" + std::to_string(::GetCurrentProcessId())))
    {
        m_file = std::fopen(m_path.string().c_str(), "w+b");
    }
    ~CapturedFile()
    {
        if (m_file)
            std::fclose(m_file);
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    CapturedFile(const CapturedFile&) = delete;
    CapturedFile& operator=(const CapturedFile&) = delete;
    FILE* Get() { return m_file; }
    std::vector<std::string> Lines()
    {
        std::fflush(m_file);
        std::ifstream in(m_path, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::filesystem::path m_path;
    FILE* m_file = nullptr;
};

struct Ended
{
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// Notes the events on a thread of their own, as the system runs its handler, then hands them to
// the session on the main thread as its loop does when it wakes: here, in this stage, not
// whenever the loop looks next.
void NoteFromAnotherThread(const std::vector<unsigned long>& events)
{
    std::thread([&] {
        for (const unsigned long event : events)
            EXPECT_TRUE(Os::NoteControlEvent(event));
    }).join();
    Os::DeliverEnds();
}

Ended UpdateWith(Stage when, const std::vector<unsigned long>& events, bool yes = true)
{
    CliOptions options;
    options.virtualScenarios = {"normal"};
    options.instant = true;
    options.yes = yes;
    options.waitSeconds = 30;
    CapturedFile out("out"), err("err");
    Ended run;
    {
        // The Ctrl-C window stands until it is ended: two Ctrl-C in a row always fall within it.
        SessionSeams seams;
        seams.interruptWindowOnSignal = true;
        CCliSession session(options, out.Get(), err.Get(), false, nullptr, seams);
        const Os::CSessionEnds ends(session);
        session.SetStageHook([&](Stage stage) {
            if (stage == when)
                NoteFromAnotherThread(events);
        });
        run.status = session.Run();
    }
    run.out = out.Lines();
    run.err = err.Lines();
    return run;
}

bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const std::string kDone = "Update completed successfully.";
const std::string kWarning =
    "Update is in progress. Are you sure you want to quit? Press Ctrl-C again within 5 seconds to quit.";
}

TEST(CliConsoleWindows, ControlEventsInEachStageSayAndReturnWhatCtrlCDoes)
{
    const std::string nothingChanged = "Cancelled; nothing was changed.";
    const std::vector<std::string> noOs = {
        "Update interrupted while the new OS was being written: the Vorla Ostrel 3 has no working OS until an "
        "update completes.",
        "What now: switch the Vorla Ostrel 3 off and on, then run the update again; it is found in its update "
        "loader and the update completes from there."};
    const std::vector<std::string> restarting = {
        "The new OS was sent completely and the Vorla Ostrel 3 is restarting with it; nothing needs repeating.",
        "--check shows its OS once it is back."};
    const auto ended = [](const char* why, std::vector<std::string> lines) {
        lines[0] = std::string("Ended: ") + why + ". " + lines[0];
        return lines;
    };
    const std::vector<std::string> completed;

    const struct
    {
        Stage stage;
        std::vector<unsigned long> events;
        int status;
        std::vector<std::string> err; // the whole of stderr
        bool warned;
    } cases[] = {
        {Stage::BeforeReboot, {CTRL_C_EVENT}, kExitCancelled, {nothingChanged}, false},
        {Stage::BeforeReboot, {CTRL_BREAK_EVENT}, kExitCancelled, {nothingChanged}, false},
        {Stage::Transfer, {CTRL_C_EVENT}, kExitSuccess, completed, true},
        {Stage::Transfer, {CTRL_C_EVENT, CTRL_BREAK_EVENT}, kExitCancelled, noOs, true},
        {Stage::BeforeReboot, {CTRL_CLOSE_EVENT}, kExitCancelled, {"Ended: the console window was closed. " + nothingChanged}, false},
        {Stage::Erase, {CTRL_CLOSE_EVENT}, kExitCancelled, ended("the console window was closed", noOs), false},
        {Stage::Transfer, {CTRL_LOGOFF_EVENT}, kExitCancelled, ended("the user is logging off", noOs), false},
        {Stage::Restart, {CTRL_SHUTDOWN_EVENT}, kExitSentUnconfirmed, ended("the system is shutting down", restarting), false},
        // Once the update has completed, nothing takes that back.
        {Stage::Done, {CTRL_C_EVENT, CTRL_C_EVENT}, kExitSuccess, completed, false},
        {Stage::Done, {CTRL_CLOSE_EVENT}, kExitSuccess, completed, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(StageName(c.stage)) + ", first event " + std::to_string(c.events.front()) + ", " +
                     std::to_string(c.events.size()) + " event(s)");
        const Ended run = UpdateWith(c.stage, c.events);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(Has(run.out, kWarning), c.warned);
        EXPECT_EQ(Has(run.out, kDone), c.status == kExitSuccess);
    }
}

TEST(CliConsoleWindows, NothingIsNotedWhileNoSessionListens)
{
    EXPECT_FALSE(Os::NoteControlEvent(CTRL_C_EVENT));
    EXPECT_FALSE(Os::NoteControlEvent(CTRL_CLOSE_EVENT));
}

// The answer comes from standard input, a line at a time, with its line end (CR LF or LF) left off.
TEST(CliConsoleWindows, TheQuestionIsAnsweredFromStandardInput)
{
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    const HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
    ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, readEnd));
    const std::string typed = "y\r\nn\n";
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(writeEnd, typed.data(), static_cast<DWORD>(typed.size()), &written, nullptr));
    ASSERT_EQ(written, typed.size());

    const Ended yes = UpdateWith(Stage::Done, {}, false);
    EXPECT_EQ(yes.status, kExitSuccess);
    EXPECT_TRUE(Has(yes.out, kDone));
    const Ended no = UpdateWith(Stage::Done, {}, false);
    EXPECT_EQ(no.status, kExitCancelled);
    EXPECT_EQ(no.err, (std::vector<std::string>{"Update cancelled; nothing was changed."}));
    const auto asked = [&](const Ended& run) {
        return std::any_of(run.out.begin(), run.out.end(),
                           [&](const std::string& line) { return line.rfind("Install OS ", 0) == 0; });
    };
    EXPECT_TRUE(asked(yes));
    EXPECT_TRUE(asked(no));

    ::SetStdHandle(STD_INPUT_HANDLE, saved);
    ::CloseHandle(writeEnd);
    ::CloseHandle(readEnd);
}

// A file, a pipe or NUL is no terminal: the progress goes as lines, and no question is asked of it.
TEST(CliConsoleWindows, AFileOrNulIsNoTerminal)
{
    CapturedFile file("terminal");
    EXPECT_FALSE(Os::IsTerminal(file.Get()));
    FILE* nul = std::fopen("NUL", "w");
    ASSERT_NE(nul, nullptr);
    EXPECT_FALSE(Os::IsTerminal(nul));
    std::fclose(nul);
}

namespace
{
struct ProgramRun
{
    DWORD status = 0xFFFFFFFF;
    std::string out; // stdout and stderr together
};

// Runs the program with its standard input from the text and its output into a file, and waits
// for it to end.
ProgramRun RunProgram(const std::string& arguments, const std::string& input)
{
    ProgramRun run;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr;
    if (!::CreatePipe(&inRead, &inWrite, &inherit, 0))
        return run;
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    const std::filesystem::path outPath = std::filesystem::temp_directory_path() /
                                          ("ostrel-cli-program-" + std::to_string(::GetCurrentProcessId()));
    HANDLE out = ::CreateFileA(outPath.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = inRead;
    start.hStdOutput = out;
    start.hStdError = out;
    std::string command = std::string("\"") + OSTREL_CLI_PROGRAM + "\" " + arguments;
    PROCESS_INFORMATION process{};
    const bool started = out != INVALID_HANDLE_VALUE &&
                         ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                          &start, &process);
    ::CloseHandle(inRead);
    if (out != INVALID_HANDLE_VALUE)
        ::CloseHandle(out);
    DWORD written = 0;
    if (started && !input.empty())
        ::WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    ::CloseHandle(inWrite);
    if (started)
    {
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ::GetExitCodeProcess(process.hProcess, &run.status);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    std::ifstream text(outPath, std::ios::binary);
    std::ostringstream all;
    all << text.rdbuf();
    run.out = all.str();
    std::error_code ignored;
    std::filesystem::remove(outPath, ignored);
    return run;
}
}

// The program itself: its exit statuses and what it says, as on Linux.
TEST(CliProgramWindows, AnswersAndUpdatesAVirtualInstrument)
{
    const struct
    {
        std::string arguments;
        std::string input;
        DWORD status;
        std::string said;
    } cases[] = {
        {"--version", "", 0, "OS in this program: v3.14"},
        {"--help", "", 0, "--virtual"},
        {"--bogus", "", 2, "Try 'ostrel3-update-cli --help'."},
        {"--check --virtual --instant", "", 0, "An update to v3.14 is available."},
        {"--virtual --instant --yes", "", 0, "Update completed successfully."},
        {"--virtual --instant", "y\r\n", 0, "Update completed successfully."},
        {"--virtual --instant", "n\r\n", 4, "Update cancelled; nothing was changed."},
        {"--virtual --instant", "", 4, "Update cancelled; nothing was changed."},
        {"--virtual --virtual --instant", "1\r\n", 2, "choose one with --device"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments + " with input \"" + c.input + "\"");
        const ProgramRun run = RunProgram(c.arguments, c.input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    }
}
