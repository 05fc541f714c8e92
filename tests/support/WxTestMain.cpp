// gtest main for suites that need wxBase: an initialised toolkit (a console application
// object) on the main thread, so that timers, pending events and CallAfter work.
#include <gtest/gtest.h>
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
    return RUN_ALL_TESTS();
}
