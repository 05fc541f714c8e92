// gtest main for suites that need wxBase: an initialised toolkit (a console application
// object) on the main thread, so that timers, pending events and CallAfter work.
#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxInitializer init;
    if (!init.IsOk())
    {
        fprintf(stderr, "wxWidgets could not be initialised\n");
        return 2;
    }
    wxLog::SetActiveTarget(new wxLogStderr);
    // One loop for the whole run, active as the programs' main loop is: a loop created and
    // destroyed per wait could be woken by a worker thread while it is going away.
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    return RUN_ALL_TESTS();
}
