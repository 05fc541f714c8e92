// gtest main for the replay suites: an initialised wxBase whose application object passes the
// engine's confirmation of an update on to the session that runs, as the terminal front end's
// application does.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include "cli/lib/CliSession.h"
#include "update/IUpdateDone.h"

namespace ReplayTest
{
extern Cli::CCliSession* g_session;
}

namespace
{
class CTestApp final : public wxAppConsole, public IUpdateDone
{
public:
    bool OnInit() override { return true; }
    void OnUpdateDone() override
    {
        if (ReplayTest::g_session)
            ReplayTest::g_session->OnUpdateDone();
    }
};
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxAppConsole::SetInstance(new CTestApp);
    wxInitializer init;
    if (!init.IsOk())
    {
        fprintf(stderr, "wxWidgets could not be initialised\n");
        return 2;
    }
    wxLog::SetActiveTarget(new wxLogStderr);
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    return RUN_ALL_TESTS();
}
