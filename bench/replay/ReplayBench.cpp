// The replay of a whole recorded update (the normal update over libusb, both reboots) through
// the terminal front end's session, and the reading of the recording on its own.
//
//   build/bench/replay/replay-bench
//
// The replay's wall time is mostly the program's own fixed waits: the 250 ms device-scan
// debounce at each of the three arrivals and the 50 ms opening grace; the rest is the stack.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <filesystem>
#include <memory>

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
using namespace Backends::Record;

const std::string kFile = std::string(OSTREL_RECORDINGS_DIR) + "/normal.libusb.jsonl.gz";

Recording LoadOrDie(benchmark::State& state)
{
    std::string error;
    auto recording = LoadRecording(kFile, error);
    if (!recording)
        state.SkipWithError(error.c_str());
    return recording ? *recording : Recording{};
}

void BM_ReplayWholeUpdate(benchmark::State& state)
{
    const Recording recording = LoadOrDie(state);
    for (auto _ : state)
    {
        auto replay = std::make_shared<CReplayBackend>(recording);
        const ReplayTest::SessionOutcome outcome = ReplayTest::RunSession(ReplayTest::RecordingOptions(), replay);
        if (outcome.status != 0 || !replay->Complete())
            state.SkipWithError(replay->Report().c_str());
    }
    state.counters["exchanges"] = static_cast<double>(recording.exchanges.size());
}
BENCHMARK(BM_ReplayWholeUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same update with its errors as numbers (over libusb, version 1) and by name (over the
// driver, version 3).
void BM_LoadRecording(benchmark::State& state, const std::string& file)
{
    for (auto _ : state)
    {
        std::string error;
        auto recording = LoadRecording(file, error);
        benchmark::DoNotOptimize(recording);
    }
    std::error_code error;
    state.counters["stored_bytes"] = static_cast<double>(std::filesystem::file_size(file, error));
}
BENCHMARK_CAPTURE(BM_LoadRecording, numbers, kFile)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadRecording, names, std::string(OSTREL_RECORDINGS_DIR) + "/normal.driver.jsonl.gz")
    ->Unit(benchmark::kMillisecond);

class CBenchApp final : public wxAppConsole, public IUpdateDone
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
    benchmark::Initialize(&argc, argv);
    wxAppConsole::SetInstance(new CBenchApp);
    wxInitializer init;
    if (!init.IsOk())
        return 2;
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
