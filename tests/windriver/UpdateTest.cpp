// A whole update of the embedded container through everything a real instrument meets on
// Windows: engine, image-transfer driver, protocols, USB message port, stream, factory, manager
// and its threads, the driver backend with its completion port and hidden window, and the
// driver's requests, answered by the test driver from the virtual instrument, through both
// reboots (each one a removal and an arrival the window hears).
#include <algorithm>
#include <chrono>
#include <functional>

#include "Fixture.h"
#include "e2e/Stack.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "tarka/protocol/ctrl/CtrlMessages.h"
#include "tests/support/Frame.h"

namespace WinDriverTest
{
namespace
{
using namespace std::chrono_literals;
using Instrument::RunningImage;

class CUpdateTest : public CWinDriverTest
{
protected:
    // The program below its window, as every front end builds it, updating the instrument
    // plugged in first; prepare runs before the program starts.
    void UpdatesTheInstrument(const std::function<void(Instrument::CVirtualInstrument&)>& prepare = nullptr);
};
}

void CUpdateTest::UpdatesTheInstrument(const std::function<void(Instrument::CVirtualInstrument&)>& prepare)
{
    SetBackend(backend);
    std::shared_ptr<Instrument::CVirtualInstrument> synth =
        Instrument::CVirtualInstrument::Plug(*bus, Instrument::Scenario("normal"));
    if (prepare)
        prepare(*synth);

    E2E::ProgressRecorder progress;
    E2E::DoneRecorder done;
    wxEvtHandler events;
    {
        CUpdateStack program(&events, &progress);
        const std::unique_ptr<CUpdateEngine>& engine = program.engine;
        engine->SetUpdateDoneTarget(&done);
        const std::vector<uint8_t> image = E2E::Container();
        const auto size = static_cast<uint32_t>(image.size());

        ASSERT_TRUE(engine->CheckImage(image.data(), size));
        ASSERT_TRUE(TestSupport::RunUntil([&] {
            return engine->GetState() == CUpdateEngine::kFailed ||
                   (engine->GetState() == CUpdateEngine::kIdle &&
                    std::find(progress.calls.begin(), progress.calls.end(), "E 1") != progress.calls.end());
        }, 60s)) << progress.LastText();
        ASSERT_EQ(engine->GetState(), CUpdateEngine::kIdle) << progress.LastText();
        ASSERT_TRUE(engine->StartUpdate(image.data(), size));
        ASSERT_TRUE(TestSupport::RunUntil([&] { return !engine->IsBusy(); }, 200s)) << progress.LastText();
        EXPECT_EQ(progress.LastText(), "Update completed successfully.");
        EXPECT_EQ(engine->GetState(), CUpdateEngine::kIdle);
        EXPECT_EQ(done.count, 1);
        program.TearDown();

        const Instrument::Record record = synth->GetRecord();
        EXPECT_EQ(record.rebootRequests, (std::vector<uint32_t>{4, 0}));
        EXPECT_EQ(record.boots,
                  (std::vector<RunningImage>{RunningImage::OS, RunningImage::Loader, RunningImage::OS}));
        ASSERT_FALSE(record.installs.empty());
        EXPECT_TRUE(record.installs.back().installed) << record.installs.back().reason;
        EXPECT_EQ(record.reportedVersion, 314);
        EXPECT_EQ(record.reportedBuild, 370);
        // The flash holds the container, byte for byte.
        EXPECT_EQ(record.installs.back().length, image.size());
        ASSERT_GE(record.flash.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), record.flash.begin()));
    }

    // Both reboots reached the manager as messages to the hidden window: the instrument left
    // and came back twice, each time at a new path.
    const std::vector<DeviceMessage> sent = driver->SentMessages();
    const auto arrivals = std::count_if(sent.begin(), sent.end(),
                                        [](const DeviceMessage& m) { return m.event == DBT_DEVICEARRIVAL; });
    const auto removals = std::count_if(sent.begin(), sent.end(),
                                        [](const DeviceMessage& m) { return m.event == DBT_DEVICEREMOVECOMPLETE; });
    EXPECT_EQ(arrivals, 3);
    EXPECT_EQ(removals, 2);
    // The packet event was registered with the driver in the 8-byte form.
    bool registered = false;
    for (const Request& request : driver->Requests())
        if (request.code == 0x222000)
        {
            registered = true;
            EXPECT_EQ(request.input.size(), 8u);
        }
    EXPECT_TRUE(registered);
    synth.reset();
}

TEST_F(CUpdateTest, EmbeddedContainerUpdatesTheInstrumentThroughBothReboots)
{
    UpdatesTheInstrument();
}

// A version reply the instrument queued for a program that has gone (imageKind 0, as if the
// OS runs) waits in the bulk IN pipe when the port opens: it is dropped, and the update goes on.
// The first read's completion is reported late, after the program's first question, so that
// the reply would be taken for its answer ("Unexpected CRpyVersion message") if it got through.
TEST_F(CUpdateTest, AStaleReplyWaitingAtTheOpenDoesNotPassForTheAnswer)
{
    driver->HoldFirstReadsUntilAWrite(true);
    UpdatesTheInstrument([](Instrument::CVirtualInstrument& synth) {
        synth.Device()->QueueBulkIn(
            TestSupport::MakeFrame(7, 0, Tarka::Protocol::Ctrl::CRpyVersion::kId, std::vector<uint8_t>(14, 0)));
    });
}
}
