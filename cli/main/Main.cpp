// ostrel3-update-cli: the update engine behind a terminal front end (wxBase, no display).
#include "cli/lib/CliOptions.h"
#include "cli/lib/CliSession.h"
#include "cli/lib/ExitCode.h"
#include "cli/lib/os/Catalogs.h"
#include "cli/lib/os/Console.h"
#include "i18n/Translate.h"
#include "update/IUpdateDone.h"

#include <wx/app.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

class CCliApp : public wxAppConsole, public IUpdateDone
{
public:
    // The options are our own; the toolkit's command-line parser is not used.
    bool OnInit() override { return true; }
    int OnRun() override;
    void OnUpdateDone() override
    {
        if (m_session)
            m_session->OnUpdateDone();
    }

private:
    // What stdout could not take is said on stderr at the end; a listing, a check, --help or
    // --version that was not written whole fails. An update keeps its own status.
    static int EndOutput(int status, bool updating);

    Cli::CCliSession* m_session = nullptr;
};

wxIMPLEMENT_APP_CONSOLE(CCliApp);

int CCliApp::EndOutput(int status, bool updating)
{
    const int flushError = std::fflush(stdout) != 0 ? errno : 0;
    if (!flushError && !std::ferror(stdout))
        return status;
    if (flushError)
        std::fputs(I18n::Fill(_("ostrel3-update-cli: write error: %s\n"), {std::strerror(flushError)}).c_str(), stderr);
    else
        std::fputs(_("ostrel3-update-cli: write error on standard output\n"), stderr);
    return status == Cli::kExitSuccess && !updating ? Cli::kExitFailed : status;
}

int CCliApp::OnRun()
{
    const Cli::Os::CConsole console;
    Cli::Os::UseCatalogs();
    std::vector<std::string> arguments;
    for (int k = 1; k < argc; ++k)
        arguments.push_back(argv[k].ToStdString());
    const std::string program = "ostrel3-update-cli";
    const Cli::ParseResult parsed = Cli::ParseArguments(arguments);
    if (!parsed.ok)
    {
        std::fputs(I18n::Fill(_("%1$s: %2$s\nTry '%1$s --help'.\n"), {program, parsed.error}).c_str(), stderr);
        return Cli::kExitUsage;
    }
    if (parsed.options.help)
    {
        std::fputs(Cli::UsageText(program).c_str(), stdout);
        return EndOutput(Cli::kExitSuccess, false);
    }
    if (parsed.options.scenarioHelp)
    {
        std::fputs(Cli::ScenarioText().c_str(), stdout);
        return EndOutput(Cli::kExitSuccess, false);
    }
    if (parsed.options.version)
    {
        const std::string os = Cli::CCliSession::CarriedOsText();
        std::fputs(Cli::VersionText(program).c_str(), stdout);
        std::puts(I18n::Fill(_("OS in this program: %s"), {os.empty() ? _("unusable") : os}).c_str());
        return EndOutput(Cli::kExitSuccess, false);
    }
    Cli::CCliSession session(parsed.options, stdout, stderr, Cli::Os::IsTerminal(stdout));
    m_session = &session;
    int status = Cli::kExitFailed;
    {
        const Cli::Os::CSessionEnds ends(session);
        status = session.Run();
    }
    m_session = nullptr;
    return EndOutput(status, !parsed.options.check && !parsed.options.list);
}
