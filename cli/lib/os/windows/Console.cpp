// The terminal front end on Windows: the console's control events reach the session through
// a handler that the system runs on a thread of its own, so it only notes them and wakes the
// main loop; standard input is read by a thread of ours, a line at a time, when a question
// wants one.
#include "cli/lib/os/Console.h"
#include "i18n/Translate.h"

#include "cli/lib/CliSession.h"
#include "cli/lib/os/windows/ControlEvents.h"

#include <wx/app.h>

#include <windows.h>

#include <io.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

namespace Cli::Os
{
namespace
{
// The session that control events go to; set and read on the main thread only.
CCliSession* g_session = nullptr;
// What the handler noted, for the main thread to hand on.
std::atomic<int> g_interrupts{0};
std::atomic<unsigned long> g_endRequest{0};
// The handler forwards only while a session listens.
std::atomic<bool> g_listening{false};

const char* EndRequestText(unsigned long event)
{
    switch (event)
    {
    case CTRL_CLOSE_EVENT: return "the console window was closed";
    case CTRL_LOGOFF_EVENT: return "the user is logging off";
    case CTRL_SHUTDOWN_EVENT: return "the system is shutting down";
    default: return "the system asked the program to end";
    }
}

BOOL WINAPI OnControlEvent(DWORD event)
{
    if (!NoteControlEvent(event))
        return FALSE;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // The system ends the process as soon as this returns: it waits here until the main thread
    // has ended the run and the program, which leaves with its own status (the system's own
    // limit for the wait still applies).
    for (;;)
        ::Sleep(INFINITE);
}
}

void OpenClosedStandardStreams()
{
    const struct
    {
        DWORD which;
        FILE* stream;
        const char* mode;
    } streams[] = {{STD_INPUT_HANDLE, stdin, "r"}, {STD_OUTPUT_HANDLE, stdout, "w"}, {STD_ERROR_HANDLE, stderr, "w"}};
    for (const auto& s : streams)
    {
        const HANDLE handle = ::GetStdHandle(s.which);
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
            continue;
        // A program started without a stream (or with it closed) reads its end, or drops what
        // it writes.
        FILE* reopened = std::freopen("NUL", s.mode, s.stream);
        (void)reopened;
    }
}

// Windows sets no limit on open handles that a user would meet.

// Nor on the address space of a process.
bool RoomForThreads(int) { return true; }

namespace
{
HANDLE HandleOf(FILE* stream)
{
    const int fd = ::_fileno(stream);
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool IsConsole(HANDLE handle)
{
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

std::string ToUtf8(const std::wstring& wide)
{
    if (wide.empty())
        return {};
    const int size = static_cast<int>(wide.size());
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return {};
    std::string text(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), bytes, nullptr, nullptr);
    return text;
}

// One line from standard input without its end; none at the end of the input.
std::optional<std::string> ReadLine()
{
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == INVALID_HANDLE_VALUE || in == nullptr)
        return std::nullopt;
    if (IsConsole(in))
    {
        // The console gives what the user typed as UTF-16, whatever its code page.
        std::wstring wide;
        for (;;)
        {
            wchar_t c = 0;
            DWORD got = 0;
            if (!::ReadConsoleW(in, &c, 1, &got, nullptr))
                return std::nullopt;
            if (got == 0)
            {
                // A Ctrl-C breaks the read off; the handler has it, the line goes on.
                if (::GetLastError() == ERROR_OPERATION_ABORTED)
                    continue;
                return std::nullopt;
            }
            // Ctrl-Z at the start of a line ends the input, as the system's own programs take it.
            if (c == 0x1A && wide.empty())
                return std::nullopt;
            if (c == L'\n')
                break;
            wide.push_back(c);
        }
        if (!wide.empty() && wide.back() == L'\r')
            wide.pop_back();
        return ToUtf8(wide);
    }
    // A file or a pipe: its bytes as they are.
    std::string line;
    for (;;)
    {
        char c = 0;
        DWORD got = 0;
        if (!::ReadFile(in, &c, 1, &got, nullptr) || got == 0)
        {
            if (line.empty())
                return std::nullopt;
            break;
        }
        if (c == '\n')
            break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The one reader of standard input, for the whole program: a read still under way when a
// question is given up gives its line to the next question. Never destroyed: its thread may
// wait in a read when the program ends.
class CInputReader
{
public:
    static CInputReader& Get()
    {
        static CInputReader* const reader = new CInputReader;
        return *reader;
    }

    bool Ready()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_lines.empty() || m_ended)
            return true;
        if (!m_wanted)
        {
            m_wanted = true;
            if (!m_started)
            {
                m_started = true;
                std::thread([this] { Run(); }).detach();
            }
            m_wake.notify_one();
        }
        return false;
    }

    std::optional<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_lines.empty())
            return std::nullopt;
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }

private:
    void Run()
    {
        for (;;)
        {
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_wake.wait(lock, [this] { return m_wanted; });
            }
            const std::optional<std::string> line = ReadLine();
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (line)
                    m_lines.push_back(*line);
                else
                    m_ended = true;
                m_wanted = false;
            }
            wxWakeUpIdle();
            if (!line)
                return;
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::string> m_lines;
    bool m_wanted = false;
    bool m_ended = false;
    bool m_started = false;
};
}

bool NoteControlEvent(unsigned long event)
{
    if (!g_listening)
        return false;
    switch (event)
    {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: ++g_interrupts; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
    {
        unsigned long none = 0;
        g_endRequest.compare_exchange_strong(none, event);
        break;
    }
    default: return false;
    }
    wxWakeUpIdle();
    return true;
}

// The texts are UTF-8: the console shows them so while the program runs, and gets its own
// code page back afterwards.
CConsole::CConsole()
{
    m_saved = ::GetConsoleOutputCP();
    if (m_saved != 0)
        ::SetConsoleOutputCP(CP_UTF8);
}

CConsole::~CConsole()
{
    if (m_saved != 0)
        ::SetConsoleOutputCP(m_saved);
}

// _isatty alone also says so for the NUL device; a console answers GetConsoleMode.
bool IsTerminal(FILE* stream)
{
    const int fd = ::_fileno(stream);
    return fd >= 0 && ::_isatty(fd) != 0 && IsConsole(HandleOf(stream));
}

CSessionEnds::CSessionEnds(CCliSession& session)
{
    g_session = &session;
    g_interrupts = 0;
    g_endRequest = 0;
    g_listening = true;
    ::SetConsoleCtrlHandler(&OnControlEvent, TRUE);
}

CSessionEnds::~CSessionEnds()
{
    g_listening = false;
    ::SetConsoleCtrlHandler(&OnControlEvent, FALSE);
    g_session = nullptr;
}

void DeliverEnds()
{
    for (int n = g_interrupts.exchange(0); n > 0 && g_session; --n)
        g_session->OnInterrupt();
    if (const unsigned long event = g_endRequest.exchange(0); event != 0 && g_session)
        g_session->OnEndRequest(EndRequestText(event));
}

class CLineInput::CWatch
{
};

CLineInput::CLineInput() = default;

CLineInput::~CLineInput() = default;

bool CLineInput::Ready() { return CInputReader::Get().Ready(); }

std::optional<std::string> CLineInput::Take() { return CInputReader::Get().Take(); }

// A closed console window, a logoff or a shutdown ends the run as a confirmed Ctrl-C does.
const char* EndStatusHelp()
{
    return _("     (4 also when the console window is closed, or the user logs off or the\n"
             "     system shuts down during the run)\n");
}

std::string SignalName(int signal)
{
    switch (signal)
    {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal " + std::to_string(signal);
    }
}

// A console that goes away ends the program (CTRL_CLOSE_EVENT): there is no hangup to ride out.
bool IsHangup(int) { return false; }
}
