// gtest main for the dialog's tests: the program's own application class (or the demo's),
// initialised as the program initialises it (a real GTK toolkit on the X server the test runs
// in), but with gtest running the tests instead of the toolkit's main loop. Log messages and failed
// assertions are recorded instead of popping up message boxes.
#include "app/ImageTransferApp.h"
#include "support/Gui.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

// The demo's tests run under the demo's application class, the others under the program's.
#ifdef OSTREL_GUI_TEST_DEMO_APP
#include "app/demo/DemoApp.h"
OSTREL_IMPLEMENT_DEMO_APP_NO_MAIN();
#else
wxIMPLEMENT_APP_NO_MAIN(CImageTransferApp);
#endif

namespace
{
class RecordingLog : public wxLog
{
protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override
    {
        std::fprintf(stderr, "wxLog(%lu): %s\n", level, message.utf8_str().data());
        if (level <= wxLOG_Warning)
            TestSupport::RecordProblem(message.ToStdString());
    }
};

void RecordAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& message)
{
    const wxString text = wxString::Format("assertion %s failed in %s (%s:%d): %s", cond, func,
                                           file, line, message);
    std::fprintf(stderr, "%s\n", text.utf8_str().data());
    TestSupport::RecordProblem(text.ToStdString());
}
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!wxEntryStart(argc, argv))
    {
        std::fprintf(stderr, "The toolkit could not be initialised (no X display?)\n");
        return 2;
    }
    wxSetAssertHandler(RecordAssert);
    delete wxLog::SetActiveTarget(new RecordingLog);
    wxTheApp->SetExitOnFrameDelete(false);

    int result = 0;
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator activate(&loop);
        result = RUN_ALL_TESTS();
        TestSupport::DestroyAllWindows();
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
