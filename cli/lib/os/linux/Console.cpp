// The terminal front end on Linux: signals reach the session through the toolkit (its handler
// only notes them; they are handled when the loop looks), standard input is watched with
// poll().
#include "cli/lib/os/Console.h"
#include "i18n/Translate.h"

#include "cli/lib/CliSession.h"
#include "cli/lib/os/linux/HangupSeam.h"
#include "platform/Descriptors.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/log.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <iostream>
#include <vector>

namespace Cli::Os
{
namespace
{
CCliSession* g_session = nullptr;
bool g_hintSeam = false;
bool g_windowSeam = false;
bool g_handlers = false;

void OnSigInt(int)
{
    if (g_session)
        g_session->OnInterrupt();
}

void OnSigTerm(int signal)
{
    if (g_session)
        g_session->OnTerminate(signal);
}

void OnSigUsr1(int)
{
    if (g_session)
        g_session->OnRebootHintSignal();
}

void OnSigUsr2(int)
{
    if (g_session)
        g_session->OnInterruptWindowSignal();
}

void SetHandler(int signal, wxAppConsole::SignalHandler handler)
{
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        app->SetSignalHandler(signal, handler);
}

bool InputWaiting()
{
    pollfd in{STDIN_FILENO, POLLIN, 0};
    return ::poll(&in, 1, 0) > 0;
}
}

void OpenClosedStandardStreams()
{
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one: the ones below it are open by now.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
        {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

bool RoomForThreads(int threads)
{
    rlimit stack{};
    size_t each = 8u << 20;
    if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur > 0)
        each = static_cast<size_t>(stack.rlim_cur);
    // A stack and its guard page each; reserved only, and given back at once.
    const size_t bytes = static_cast<size_t>(threads) * (each + 4096);
    void* room = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED)
        return false;
    ::munmap(room, bytes);
    return true;
}

// A reader that went away (a pipe into head) must not end an update: its output is dropped.
CConsole::CConsole() { std::signal(SIGPIPE, SIG_IGN); }

CConsole::~CConsole() = default;

bool IsTerminal(FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

CSessionEnds::CSessionEnds(CCliSession& session)
{
    // The toolkit's wake-up for signals takes a pipe and a poll set; without the files for them
    // no handler is installed, and the run, which cannot go on either, says so and ends at once.
    g_handlers = Platform::MissingDescriptors(3) == 0;
    if (!g_handlers)
        return;
    g_session = &session;
    InstallHangupSeam(session);
    SetHandler(SIGINT, &OnSigInt);
    SetHandler(SIGTERM, &OnSigTerm);
    SetHandler(SIGHUP, &OnSigTerm);
    g_hintSeam = session.Seams().rebootHintOnSignal;
    if (g_hintSeam)
        SetHandler(SIGUSR1, &OnSigUsr1);
    g_windowSeam = session.Seams().interruptWindowOnSignal;
    if (g_windowSeam)
        SetHandler(SIGUSR2, &OnSigUsr2);
}

CSessionEnds::~CSessionEnds()
{
    if (!g_handlers)
        return;
    if (g_hintSeam)
        SetHandler(SIGUSR1, SIG_DFL);
    if (g_windowSeam)
        SetHandler(SIGUSR2, SIG_DFL);
    SetHandler(SIGINT, SIG_DFL);
    SetHandler(SIGTERM, SIG_DFL);
    SetHandler(SIGHUP, SIG_DFL);
    g_session = nullptr;
}

void DeliverEnds()
{
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        app->CheckSignal();
}

// The loop sleeps until the terminal has a line for us (or an event, or a signal).
class CLineInput::CWatch : public wxEventLoopSourceHandler
{
public:
    void OnReadWaiting() override { ready = true; }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override { ready = true; }
    bool ready = false;
    std::unique_ptr<wxEventLoopSource> source;
};

CLineInput::CLineInput() : m_watch(std::make_unique<CWatch>())
{
    // Files and /dev/null are always readable (and cannot be watched).
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (loop && !InputWaiting())
    {
        wxLogNull quiet;
        m_watch->source.reset(
            loop->AddSourceForFD(STDIN_FILENO, m_watch.get(), wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION));
    }
}

CLineInput::~CLineInput() { m_watch->source.reset(); }

bool CLineInput::Ready() { return InputWaiting(); }

std::optional<std::string> CLineInput::Take()
{
    std::string line;
    if (!std::getline(std::cin, line))
        return std::nullopt;
    return line;
}

const char* EndStatusHelp() { return _("  129, 143  ended by SIGHUP or SIGTERM (128 + the signal's number)\n"); }

std::string SignalName(int signal)
{
    switch (signal)
    {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return "signal " + std::to_string(signal);
    }
}

bool IsHangup(int signal) { return signal == SIGHUP; }
}
