// A terminal that closes during an update: the update runs to its end without it.
#include "cli/lib/CliSession.h"

#include "platform/Trace.h"
#include "update/UpdateEngine.h"

#include <wx/app.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace Cli
{
bool CCliSession::RidesOutHangup()
{
    const Stage stage = CurrentStage();
    // Stopping from the first erase on would leave the instrument without a working OS; a
    // run stopped before it leaves the OS whole.
    const bool writing = stage == Stage::Erase || stage == Stage::Transfer || stage == Stage::Restart;
    if (!writing || !m_stack.engine || !m_stack.engine->IsBusy())
        return false;
    Platform::Trace("CLI: SIGHUP in the %s: the update goes on", StageName(stage));
    if (!m_hangupRiddenOut)
        m_progress.Line("SIGHUP received: the update goes on to its end; the exit status says how it ended.");
    m_hangupRiddenOut = true;
    return true;
}

namespace
{
// The output as a terminal leaves it: a pseudo-terminal whose other side has closed (writes fail
// with EIO), or a pipe whose reader has gone (EPIPE and SIGPIPE).
void LoseOutput(const std::string& kind)
{
    int lost = -1;
    if (kind == "pty")
    {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            if (const char* name = ::ptsname(master))
                lost = ::open(name, O_RDWR | O_NOCTTY);
        if (master >= 0)
            ::close(master);
    }
    else if (kind == "pipe")
    {
        int ends[2];
        if (::pipe(ends) == 0)
        {
            ::close(ends[0]);
            lost = ends[1];
        }
    }
    if (lost < 0)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(lost, STDOUT_FILENO);
    ::dup2(lost, STDERR_FILENO);
    ::close(lost);
}
}

void CCliSession::InstallHangupSeam()
{
    const char* at = std::getenv("OSTREL_CLI_HANGUP_AT");
    if (!at)
        return;
    const char* output = std::getenv("OSTREL_CLI_HANGUP_OUTPUT");
    SetStageHook([stage = std::string(at), output = std::string(output ? output : "")](Stage now) {
        if (stage != StageName(now))
            return;
        LoseOutput(output);
        std::raise(SIGHUP);
        // Handled here, in this stage, not whenever the loop looks next.
        if (wxAppConsole* app = wxAppConsole::GetInstance())
            app->CheckSignal();
    });
}
}
