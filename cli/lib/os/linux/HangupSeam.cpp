// A test seam: with SessionSeams::hangupAt set to a stage's name, a SIGHUP arrives as the update
// enters that stage, after the output is made a terminal that has gone (hangupOutput "pty") or
// a pipe nobody reads ("pipe").
#include "cli/lib/CliSession.h"
#include "cli/lib/os/Console.h"
#include "cli/lib/os/linux/HangupSeam.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace Cli::Os
{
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

void InstallHangupSeam(CCliSession& session)
{
    const SessionSeams& seams = session.Seams();
    if (seams.hangupAt.empty())
        return;
    session.SetStageHook([stage = seams.hangupAt, output = seams.hangupOutput](Stage now) {
        if (stage != StageName(now))
            return;
        LoseOutput(output);
        std::raise(SIGHUP);
        // Handled here, in this stage, not whenever the loop looks next.
        DeliverEnds();
    });
}
}
