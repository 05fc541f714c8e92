// ostrel-replay: plays a recording (an owner's --record file) through the terminal front end's
// whole session on the replay backend and says whether the program did what the recording
// holds, or where it first did something else.
//
//   ostrel-replay [--by-field] [--paced] [--deadline S] FILE
//                          replay; exit 0 only when every exchange matched. A replay that
//                          stands still for S seconds (60) while the program waits is ended.
//   ostrel-replay --wire-log FILE                 the recording as the --trace wire log
// A damaged recording (cut short, numbers with gaps or twice, impossible sizes) is refused
// before anything is replayed (exit 2).
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "SessionRunner.h"
#include "backends/record/ReplayBackend.h"
#include "cli/lib/CliSession.h"
#include "update/IUpdateDone.h"

namespace ReplayTest
{
extern Cli::CCliSession* g_session;
}

namespace
{
class CToolApp final : public wxAppConsole, public IUpdateDone
{
public:
    bool OnInit() override { return true; }
    void OnUpdateDone() override
    {
        if (ReplayTest::g_session)
            ReplayTest::g_session->OnUpdateDone();
    }
};

int Usage()
{
    std::fputs("Usage: ostrel-replay [--by-field] [--paced] [--deadline SECONDS] FILE\n"
               "       ostrel-replay --wire-log FILE\n",
               stderr);
    return 2;
}
}

int main(int argc, char** argv)
{
    Backends::Record::ReplayOptions options;
    bool wireLog = false;
    long deadlineSeconds = 60;
    std::string file;
    for (int k = 1; k < argc; ++k)
    {
        const std::string a = argv[k];
        if (a == "--by-field")
            options.framesByField = true;
        else if (a == "--paced")
            options.paced = true;
        else if (a == "--wire-log")
            wireLog = true;
        else if (a == "--deadline" && k + 1 < argc)
        {
            char* end = nullptr;
            deadlineSeconds = std::strtol(argv[++k], &end, 10);
            if (*end != '\0' || deadlineSeconds <= 0 || deadlineSeconds > 86400)
                return Usage();
        }
        else if (!a.empty() && a[0] != '-' && file.empty())
            file = a;
        else
            return Usage();
    }
    if (file.empty())
        return Usage();
    std::string error;
    auto recording = Backends::Record::LoadRecording(file, error);
    if (!recording)
    {
        std::fprintf(stderr, "ostrel-replay: %s\n", error.c_str());
        return 2;
    }
    if (wireLog)
    {
        for (const std::string& line : Backends::Record::WireLog(*recording))
            std::printf("%s\n", line.c_str());
        return 0;
    }

    wxAppConsole::SetInstance(new CToolApp);
    wxInitializer init;
    if (!init.IsOk())
        return 2;
    auto replay = std::make_shared<Backends::Record::CReplayBackend>(std::move(*recording), options);
    const ReplayTest::ReplayRun run =
        ReplayTest::RunReplay(ReplayTest::RecordingOptions(), replay, std::chrono::seconds(deadlineSeconds));
    std::fputs(run.outcome.out.c_str(), stdout);
    std::fputs(run.outcome.err.c_str(), stderr);
    std::printf("The program's exit status: %d\nReplay: %s\n", run.outcome.status,
                run.stalled.empty() ? replay->Report().c_str() : run.stalled.c_str());
    return replay->Complete() && run.stalled.empty() ? 0 : 1;
}
