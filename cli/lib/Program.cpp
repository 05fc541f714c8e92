/*
 * Takes one run from its arguments to its exit status. The arguments are parsed once; a bad one
 * goes to stderr and ends the run, and help, scenario help and the version are answered without a
 * session. Anything else builds a session and runs it. Every path that writes to stdout leaves
 * through EndOutput, which may turn a success into a failure when the output was lost.
 */
#include "cli/lib/Program.h"

#include "cli/lib/CliOptions.h"
#include "cli/lib/CliSession.h"
#include "cli/lib/ExitCode.h"
#include "cli/lib/os/Catalogs.h"
#include "cli/lib/os/Console.h"
#include "i18n/Translate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Cli
{
namespace
{
// What stdout could not take is said on stderr at the end; a listing, a check, --help or
// --version that was not written whole fails. An update keeps its own status.
int EndOutput(int status, bool updating)
{
    // errno is taken at once, before a later call can change it.
    const int flushError = std::fflush(stdout) != 0 ? errno : 0;
    // A flush can succeed although an earlier write failed; the stream's error flag still tells of
    // that one.
    if (!flushError && !std::ferror(stdout))
        return status;
    if (flushError)
        std::fputs(I18n::Fill(_("ostrel3-update-cli: write error: %s\n"), {std::strerror(flushError)}).c_str(), stderr);
    else
        std::fputs(_("ostrel3-update-cli: write error on standard output\n"), stderr);
    return status == kExitSuccess && !updating ? kExitFailed : status;
}
}

int RunProgram(const std::vector<std::string>& arguments, const SessionSeams& seams)
{
    const Os::CConsole console;
    Os::UseCatalogs();
    const std::string program = "ostrel3-update-cli";
    const ParseResult parsed = ParseArguments(arguments);
    if (!parsed.ok)
    {
        std::fputs(I18n::Fill(_("%1$s: %2$s\nTry '%1$s --help'.\n"), {program, parsed.error}).c_str(), stderr);
        return kExitUsage;
    }
    if (parsed.options.help)
    {
        std::fputs(UsageText(program).c_str(), stdout);
        return EndOutput(kExitSuccess, false);
    }
    if (parsed.options.scenarioHelp)
    {
        std::fputs(ScenarioText().c_str(), stdout);
        return EndOutput(kExitSuccess, false);
    }
    if (parsed.options.version)
    {
        // Empty when the carried OS cannot be named; the version is then still printed and the
        // status stays a success.
        const std::string os = CCliSession::CarriedOsText();
        std::fputs(VersionText(program).c_str(), stdout);
        std::puts(I18n::Fill(_("OS in this program: %s"), {os.empty() ? _("unusable") : os}).c_str());
        return EndOutput(kExitSuccess, false);
    }
    CCliSession session(parsed.options, stdout, stderr, Os::IsTerminal(stdout), nullptr, seams);
    int status = kExitFailed;
    {
        // The inner scope ends this object before the session it refers to, and before the output
        // is checked.
        const Os::CSessionEnds ends(session);
        status = session.Run();
    }
    return EndOutput(status, !parsed.options.check && !parsed.options.list);
}
}
