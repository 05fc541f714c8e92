// What the engine does when the instrument or the cable misbehaves around an update: stray
// replies, opens that fail because the device went, reboots that never happen, reports that
// come after a failure, a failure its driver does not hear of, a transfer the program left
// open, and an instrument that hangs as it returns.
#include "Stack.h"
#include "platform/SystemError.h"
#include "tarka/protocol/ctrl/CtrlMessages.h"
#include "tarka/protocol/it/ITBase.h"
#include "tarka/protocol/it/ITMessages.h"
#include "tarka/protocol/ui/UIBase.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <gtest/gtest.h>

using namespace E2E;
using Instrument::Fault;
using Instrument::FaultAction;

namespace
{
Instrument::Settings WithFault(Fault fault)
{
    Instrument::Settings settings = Instrument::Scenario("normal");
    settings.faults.push_back(fault);
    return settings;
}

// No reply timer of the engine, its driver or the display object runs.
bool NoTimerRuns(const Stack& stack)
{
    const CITProtocol* driver = stack.engine->GetDriver();
    return !stack.engine->IsRunning() && !(driver && driver->IsRunning()) &&
           !(driver && driver->GetDisplay() && driver->GetDisplay()->IsRunning());
}
}

// A reply that answers nothing the host asked, then silence: the reply timer of the request
// that is outstanding must still run out, so that the user is told.
TEST(EngineRecovery, AStrayReplyDoesNotSilenceTheUpdate)
{
    const struct
    {
        const char* name;
        Fault fault;
    } cases[] = {
        {"CRpyVersionSpec while the engine waits for CRpyVersion", {7, 0, 1, FaultAction::StrayThenMute}},
        {"CAckReset while the driver waits for CAckErase", {2, 8, 1, FaultAction::StrayThenMute}},
        {"CAckReset while the driver waits for CAckXfrData", {2, 4, 3, FaultAction::StrayThenMute}},
        {"display CAckEnd while its CRpyInfo is awaited", {6, 4, 1, FaultAction::StrayThenMute}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Stack stack(WithFault(c.fault), ShortReplies(100));
        ASSERT_TRUE(stack.CheckImage());
        ASSERT_TRUE(stack.WaitReady());
        ASSERT_TRUE(stack.StartUpdate());
        EXPECT_TRUE(Stack::Run([&] { return !stack.engine->IsBusy() && NoTimerRuns(stack); }, std::chrono::seconds(10)))
            << "hangs in state " << stack.engine->GetState();
        EXPECT_EQ(stack.progress.LastText(), "ERROR: Timeout: No reply from synth");
        EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kFailed);
    }
}

// The instrument went between its identification and its opening (a cable that bounced): the
// open fails with "no such device", which is no failure; what the bus then says decides.
TEST(EngineRecovery, AnOpenOfADeviceThatWentKeepsTheEngineWaiting)
{
    Stack stack(Instrument::Scenario("normal"), false);
    ASSERT_TRUE(stack.CheckImage());
    stack.synth = Instrument::CVirtualInstrument::Plug(*stack.bus, Instrument::Scenario("normal"));
    stack.synth->Device()->FailTransferOpen(Platform::Err::NoDevice);
    // Identified (an open to identify), then the open for transfers fails.
    ASSERT_TRUE(Stack::Run([&] { return stack.synth->Device()->OpenCount() >= 1; }));
    TestSupport::RunFor(std::chrono::milliseconds(300));
    EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kIdle);
    EXPECT_EQ(stack.progress.Texts(), std::vector<std::string>{}) << stack.progress.LastText();

    stack.synth->Unplug();
    stack.synth->PlugIn();
    ASSERT_TRUE(stack.WaitReady()) << stack.progress.LastText();
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(stack.WaitSettled());
    EXPECT_EQ(stack.progress.LastText(), "Update completed successfully.");
}

// The cable pulled just after the instrument was plugged in, while the engine reads its
// versions: contact is lost, as anywhere outside a reboot, and the engine has failed;
// plugging it in again changes nothing. A new start of the program finds it and updates it.
TEST(EngineRecovery, ACablePulledWhileTheVersionsAreReadIsLostContact)
{
    for (const uint32_t occurrence : {1u, 2u}) // the OS's version, the loader's
    {
        SCOPED_TRACE(occurrence);
        Stack stack(WithFault({7, Tarka::Protocol::Ctrl::CQryVersionSpec::kId, occurrence, FaultAction::Unplug}));
        ASSERT_TRUE(stack.CheckImage());
        ASSERT_TRUE(Stack::Run([&] {
            return stack.synth->IsCableOut() && !stack.port->IsConnected() &&
                   stack.progress.Showed("ERROR: Lost contact with instrument");
        }));
        EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kFailed) << stack.progress.LastText();

        stack.synth->PlugIn();
        ASSERT_TRUE(Stack::Run([&] { return stack.port->IsConnected(); }));
        EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kFailed);
        EXPECT_FALSE(stack.StartUpdate());

        stack.Rebuild();
        ASSERT_TRUE(stack.CheckImage());
        ASSERT_TRUE(stack.WaitReady()) << stack.progress.LastText();
        ASSERT_TRUE(stack.StartUpdate());
        ASSERT_TRUE(stack.WaitSettled());
        EXPECT_EQ(stack.progress.LastText(), "Update completed successfully.");
    }
}

// A reboot that never happens: the engine keeps waiting, and after a minute (shortened here)
// the status line says what the user can do; a replug then carries on as usual.
TEST(EngineRecovery, ARebootThatNeverHappensGetsAHint)
{
    Stack stack("never-leaves", ShortReplies(200)); // the minute is 300 ms
    ASSERT_TRUE(stack.CheckImage());
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(Stack::Run([&] { return stack.progress.LastText() == CUpdateEngine::kRebootHint; }));
    EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kWaitUpdateModeReboot);
    EXPECT_TRUE(stack.engine->IsBusy());

    // Unplugged and plugged in: it comes back running its OS, which ends this update.
    stack.synth->Unplug();
    ASSERT_TRUE(Stack::Run([&] { return stack.progress.LastText() == "Rebooting to update mode..."; }));
    stack.synth->PlugIn();
    ASSERT_TRUE(stack.WaitSettled());
    EXPECT_EQ(stack.progress.LastText(), "ERROR: Synth is still not in update mode after reboot.");
}

// The driver's report, when the engine has already failed, is out of turn as in every state
// but Transferring. (A failed engine stops its driver, which then reports nothing.)
TEST(EngineRecovery, AReportAfterTheEngineFailedIsOutOfTurn)
{
    Stack stack(WithFault({7, 0, 1, FaultAction::Unplug}), ShortReplies(100));
    ASSERT_TRUE(stack.CheckImage());
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(Stack::Run([&] { return stack.engine->GetState() == CUpdateEngine::kFailed && NoTimerRuns(stack); }));
    ASSERT_EQ(stack.progress.LastText(), "ERROR: Timeout: No reply from synth");
    stack.engine->ITProtocolFinished(true);
    EXPECT_EQ(stack.progress.LastText(), "Unexpected ITProtocolFinished. State seems broken (1).");
    EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kFailed);
    EXPECT_EQ(stack.synth->GetRecord().rebootRequests, std::vector<uint32_t>{}) << "no restart";
}

// The program quits in the middle of the transfer, leaving the loader with a transfer open; a
// new start of the program updates the instrument without a power cycle.
TEST(EngineRecovery, AFreshRunAfterQuittingMidTransferCompletes)
{
    Stack stack("normal");
    ASSERT_TRUE(stack.CheckImage());
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    // Somewhere past 40 %: on a loaded machine several blocks may be acknowledged between two
    // looks, so no one value is sure to be seen last.
    ASSERT_TRUE(Stack::Run([&] {
        if (!stack.progress.Showed("Sending update...") || stack.progress.calls.empty())
            return false;
        const std::string& last = stack.progress.calls.back();
        if (last.rfind("P ", 0) != 0)
            return false;
        const int percent = std::stoi(last.substr(2));
        return percent >= 40 && percent < 100;
    }));
    stack.TearDown();
    EXPECT_TRUE(stack.synth->GetRecord().transfer.open);

    stack.progress.calls.clear();
    stack.Rebuild();
    ASSERT_TRUE(stack.CheckImage());
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(stack.WaitSettled());
    EXPECT_EQ(stack.progress.LastText(), "Update completed successfully.");
    EXPECT_EQ(stack.synth->GetRecord().transfersAbandoned, 1);
}

// The engine fails on something its driver does not hear of (here the port's notice of an
// arrival while the transfer runs): the driver stops with it. Nothing more goes to the
// instrument when the request the driver waits for ends, and the engine hears nothing more
// from it; the request's timeout still has the last word.
TEST(EngineRecovery, AFailedEngineStopsItsDriverWhereverItWaits)
{
    namespace IT = Tarka::Protocol::IT;
    namespace UI = Tarka::Protocol::UI;
    const struct
    {
        const char* name;
        Fault unanswered;
        int driverState;
        const char* last; // null: the text before the failure stays
    } cases[] = {
        // The display object's timeout ends the display's set-up, silently.
        {"display query", {UI::CUIBase::kProtocolId, UI::CQryInfo::kId, 1, FaultAction::Silent},
         CITProtocol::kDisplaySetup, nullptr},
        {"third erase", {IT::CITBase::kProtocolId, IT::CReqErase::kId, 3, FaultAction::Silent}, CITProtocol::kErase,
         "ERROR: Timeout: No reply from synth"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Stack stack(WithFault(c.unanswered), ShortReplies(100));
        ASSERT_TRUE(stack.CheckImage());
        ASSERT_TRUE(stack.WaitReady());
        ASSERT_TRUE(stack.StartUpdate());
        const Fault& f = c.unanswered;
        ASSERT_TRUE(Stack::Run([&] {
            const CITProtocol* driver = stack.engine->GetDriver();
            return driver && driver->GetState() == c.driverState &&
                   stack.synth->GetRecord().Messages(f.protocolId, f.messageId).size() >= f.occurrence;
        }));
        // The driver and its display object wait as the engine that made them does.
        const CITProtocol* driver = stack.engine->GetDriver();
        EXPECT_EQ(driver->GetPeriodDivisor(), 100u);
        if (const auto* display = driver->GetDisplay())
        {
            EXPECT_EQ(display->GetPeriodDivisor(), 100u);
        }
        const size_t received = stack.synth->GetRecord().messages.size();
        const std::vector<std::string> before = stack.progress.Texts();
        stack.engine->OnPortOpened();
        ASSERT_EQ(stack.engine->GetState(), CUpdateEngine::kFailed);
        ASSERT_TRUE(Stack::Run([&] { return NoTimerRuns(stack); }));

        EXPECT_EQ(stack.synth->GetRecord().messages.size(), received) << "nothing sent after the failure";
        std::vector<std::string> after = stack.progress.Texts();
        after.erase(after.begin(), after.begin() + static_cast<long>(before.size()));
        for (const std::string& text : after)
            EXPECT_EQ(text.find("Unexpected"), std::string::npos) << text;
        EXPECT_EQ(stack.progress.LastText(), c.last ? std::string(c.last) : before.back());
    }
}

// The instrument hangs at the last control request of its identification after the restart:
// that request goes unanswered. The versions were read before it; the update is complete and
// is confirmed as such.
TEST(EngineRecovery, AnInstrumentThatHangsAtTheLastRequestOfItsReturnIsConfirmedUpdated)
{
    uint32_t last = 0;
    {
        Stack normal;
        ASSERT_TRUE(normal.CheckImage());
        ASSERT_TRUE(normal.WaitReady());
        ASSERT_TRUE(normal.StartUpdate());
        ASSERT_TRUE(normal.WaitSettled());
        ASSERT_EQ(normal.progress.LastText(), "Update completed successfully.");
        const std::vector<std::string> exchanges = normal.synth->GetRecord().exchanges;
        for (uint32_t k = 0; k < exchanges.size(); ++k)
            if (exchanges[k] == "control")
                last = k + 1;
    }
    ASSERT_GT(last, 0u);
    Instrument::Settings settings = Instrument::Scenario("normal");
    settings.exchangeFault = {last, FaultAction::Mute};
    Stack stack(settings);
    ASSERT_TRUE(stack.CheckImage());
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(stack.WaitSettled()) << stack.progress.LastText();
    EXPECT_EQ(stack.progress.LastText(), "Update completed successfully.");
    EXPECT_TRUE(stack.synth->IsMuted()) << "the request went unanswered";
    const Instrument::Record record = stack.synth->GetRecord();
    EXPECT_EQ(record.reportedVersion, 314);
    EXPECT_EQ(record.reportedBuild, 370);
}
