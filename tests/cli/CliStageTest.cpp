// What the terminal front end says and returns when a signal arrives in each stage of an update.
// The signal is delivered from the session's stage hook, on the main thread, as the update
// enters the stage: the same moment in every run, whatever the machine's load.
#include "tests/support/MemoryFile.h"
#include "backends/virtual/VirtualBus.h"
#include "cli/lib/CliSession.h"
#include "cli/lib/ExitCode.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "tarka/protocol/ui/UIBase.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Cli;

namespace
{
enum class Sent
{
    Nothing,
    SigIntOnce,
    SigIntTwice,
    SigHup,
    SigTerm,
};

struct Ended
{
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::vector<Stage> stages;
};

// The instrument: a good one, or one whose display never answers the request to close it, so
// that the update stays between the acknowledged transfer end and the restart request.
enum class Synth
{
    Good,
    HoldsDisplayEnd,
};

Ended UpdateWith(Stage when, Sent what, Synth synth = Synth::Good)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    CliOptions options;
    options.yes = true;
    options.waitSeconds = 30;
    auto bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
    Instrument::Settings settings = Instrument::Scenario("normal");
    if (synth == Synth::HoldsDisplayEnd)
        settings.faults.push_back({Tarka::Protocol::UI::CUIBase::kProtocolId, Tarka::Protocol::UI::CReqEnd::kId, 1,
                                   Instrument::FaultAction::Silent, true});
    auto instrument = Instrument::CVirtualInstrument::Plug(*bus, settings);
    TestSupport::MemoryFile out, err;
    Ended run;
    {
        CCliSession session(options, out.Get(), err.Get(), false, bus);
        session.SetStageHook([&](Stage stage) {
            run.stages.push_back(stage);
            if (stage != when)
                return;
            switch (what)
            {
            case Sent::Nothing: break;
            case Sent::SigIntOnce: session.OnInterrupt(); break;
            case Sent::SigIntTwice:
                session.OnInterrupt();
                session.OnInterrupt();
                break;
            case Sent::SigHup: session.OnTerminate(SIGHUP); break;
            case Sent::SigTerm: session.OnTerminate(SIGTERM); break;
            }
        });
        run.status = session.Run();
    }
    instrument.reset();
    run.out = out.Lines();
    run.err = err.Lines();
    return run;
}

bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const std::string kDone = "Update completed successfully.";
const std::string kHangupRiddenOut =
    "SIGHUP received: the update goes on to its end; the exit status says how it ended.";
const std::string kWarning =
    "Update is in progress. Are you sure you want to quit? Press Ctrl-C again within 5 seconds to quit.";
}

TEST(CliStages, AnUpdateGoesThroughEveryStageInOrder)
{
    const Ended run = UpdateWith(Stage::Done, Sent::Nothing);
    EXPECT_EQ(run.status, kExitSuccess);
    EXPECT_EQ(run.stages, (std::vector<Stage>{Stage::BeforeReboot, Stage::WaitingForLoader, Stage::Erase,
                                              Stage::Transfer, Stage::Sent, Stage::Restart, Stage::Done}));
}

// Stages × signals: what the user reads and the exit status.
TEST(CliStages, WhatEachSignalInEachStageSaysAndReturns)
{
    const std::string nothingChanged = "Cancelled; nothing was changed.";
    const std::vector<std::string> loader = {
        "Update interrupted before the new OS was sent; nothing of it was written.",
        "What now: the Vorla Ostrel 3 may be waiting in its update loader; run the update again and it completes "
        "from there."};
    const std::vector<std::string> noOs = {
        "Update interrupted while the new OS was being written: the Vorla Ostrel 3 has no working OS until an "
        "update completes.",
        "What now: switch the Vorla Ostrel 3 off and on, then run the update again; it is found in its update "
        "loader and the update completes from there."};
    const std::vector<std::string> restarting = {
        "The new OS was sent completely and the Vorla Ostrel 3 is restarting with it; nothing needs repeating.",
        "--check shows its OS once it is back."};
    const std::vector<std::string> inLoader = {
        "The new OS was sent completely, but the Vorla Ostrel 3 was not asked to restart; it is still in its update "
        "loader.",
        "What now: switch the Vorla Ostrel 3 off and on; --check shows its OS once it is back. If it stays in its "
        "update loader, run the update again."};
    const auto ended = [](const char* by, std::vector<std::string> lines) {
        lines[0] = std::string("Ended by ") + by + ". " + lines[0];
        return lines;
    };
    const std::vector<std::string> completed; // stderr stays empty; stdout says it is done

    const struct
    {
        Stage stage;
        Sent sent;
        int status;
        std::vector<std::string> err; // the whole of stderr
        bool warned;                  // the Ctrl-C warning was shown and the update went on
        Synth synth = Synth::Good;
    } cases[] = {
        {Stage::BeforeReboot, Sent::SigIntOnce, kExitCancelled, {nothingChanged}, false},
        {Stage::BeforeReboot, Sent::SigIntTwice, kExitCancelled, {nothingChanged}, false},
        {Stage::BeforeReboot, Sent::SigHup, 128 + SIGHUP, {"Ended by SIGHUP. " + nothingChanged}, false},
        {Stage::BeforeReboot, Sent::SigTerm, 128 + SIGTERM, {"Ended by SIGTERM. " + nothingChanged}, false},
        {Stage::WaitingForLoader, Sent::SigIntOnce, kExitSuccess, completed, true},
        {Stage::WaitingForLoader, Sent::SigIntTwice, kExitCancelled, loader, true},
        {Stage::WaitingForLoader, Sent::SigHup, 128 + SIGHUP, ended("SIGHUP", loader), false},
        {Stage::WaitingForLoader, Sent::SigTerm, 128 + SIGTERM, ended("SIGTERM", loader), false},
        {Stage::Erase, Sent::SigIntOnce, kExitSuccess, completed, true},
        {Stage::Erase, Sent::SigIntTwice, kExitCancelled, noOs, true},
        // From the first erase on, a hangup does not stop the update: the terminal may be gone,
        // the instrument is not.
        {Stage::Erase, Sent::SigHup, kExitSuccess, completed, false},
        {Stage::Erase, Sent::SigTerm, 128 + SIGTERM, ended("SIGTERM", noOs), false},
        {Stage::Transfer, Sent::SigIntOnce, kExitSuccess, completed, true},
        {Stage::Transfer, Sent::SigIntTwice, kExitCancelled, noOs, true},
        {Stage::Transfer, Sent::SigHup, kExitSuccess, completed, false},
        {Stage::Transfer, Sent::SigTerm, 128 + SIGTERM, ended("SIGTERM", noOs), false},
        // The transfer's end is acknowledged, the display's end is not: no restart was asked for.
        {Stage::Sent, Sent::SigIntTwice, kExitSentUnconfirmed, inLoader, true, Synth::HoldsDisplayEnd},
        {Stage::Sent, Sent::SigTerm, 128 + SIGTERM, ended("SIGTERM", inLoader), false, Synth::HoldsDisplayEnd},
        {Stage::Sent, Sent::SigHup, kExitSuccess, completed, false},
        {Stage::Restart, Sent::SigIntOnce, kExitSuccess, completed, true},
        {Stage::Restart, Sent::SigIntTwice, kExitSentUnconfirmed, restarting, true},
        {Stage::Restart, Sent::SigHup, kExitSuccess, completed, false},
        {Stage::Restart, Sent::SigTerm, 128 + SIGTERM, ended("SIGTERM", restarting), false},
        // Once the update has completed, no signal takes that back.
        {Stage::Done, Sent::SigIntOnce, kExitSuccess, completed, false},
        {Stage::Done, Sent::SigIntTwice, kExitSuccess, completed, false},
        {Stage::Done, Sent::SigHup, kExitSuccess, completed, false},
        {Stage::Done, Sent::SigTerm, kExitSuccess, completed, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(StageName(c.stage)) + ", signal case " + std::to_string(static_cast<int>(c.sent)));
        const Ended run = UpdateWith(c.stage, c.sent, c.synth);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(Has(run.out, kWarning), c.warned);
        EXPECT_EQ(Has(run.out, kDone), c.status == kExitSuccess);
        const bool riddenOut = c.sent == Sent::SigHup && (c.stage == Stage::Erase || c.stage == Stage::Transfer ||
                                                          c.stage == Stage::Sent || c.stage == Stage::Restart);
        EXPECT_EQ(Has(run.out, kHangupRiddenOut), riddenOut);
    }
}
