// A transport error reported by the port while the instrument itself is fine: one failed
// interrupt fetch (IoFailed) while the image-transfer driver waits for an answer, in each state in
// which it waits. The update ends failed on a failure text, with nothing more sent to the
// instrument; only a transfer already acknowledged complete goes on to the restart. The reply
// timer of a request still unanswered goes on, and its timeout has the last word.
#include "Stack.h"
#include "olvar/usb/PostingProbe.h"
#include "platform/SystemError.h"
#include "tarka/protocol/it/ITBase.h"
#include "tarka/protocol/it/ITMessages.h"
#include "tarka/protocol/ui/UIBase.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

using namespace E2E;
using Instrument::Fault;
using Instrument::FaultAction;

namespace
{
namespace IT = Tarka::Protocol::IT;
namespace UI = Tarka::Protocol::UI;
constexpr uint32_t kIT = IT::CITBase::kProtocolId;
constexpr uint32_t kUI = UI::CUIBase::kProtocolId;
constexpr const char* kDone = "Update completed successfully.";

// The texts with which the engine and the driver end a failed update.
bool IsFailureText(const std::string& text)
{
    return text.rfind("ERROR: ", 0) == 0 || text.rfind("CtrlProtocol::OnError ", 0) == 0 ||
           text.rfind("CITProtocol::OnError ", 0) == 0 || text.find("State seems broken") != std::string::npos;
}

struct Held
{
    const char* name;
    Fault unanswered; // the request the instrument leaves unanswered
    int driverState;  // the driver's state while it waits
    bool timeout = false; // the driver's own request is unanswered: its timeout ends the run
};

struct Outcome
{
    std::vector<std::string> texts;
    size_t receivedAtFailure = 0;
    size_t receivedAtEnd = 0;
};

const Olvar::USB::Timing kShortReplies = ShortReplies(10);

// Runs an update until the driver waits in held.driverState for the unanswered request, then
// lets one interrupt fetch fail with IoFailed, and runs until nothing more can happen (the engine
// waits for nothing and no reply timer runs). The stack's reply timers are of 2 s
// (kShortReplies): the one left running after the failure runs out soon.
void RunWithPortError(Stack& stack, const Held& held, Outcome& outcome)
{
    ASSERT_TRUE(stack.CheckImage());
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    const Fault& f = held.unanswered;
    ASSERT_TRUE(Stack::Run([&] {
        const CITProtocol* driver = stack.engine->GetDriver();
        return driver && driver->GetState() == held.driverState &&
               stack.synth->GetRecord().Messages(f.protocolId, f.messageId).size() >= f.occurrence;
    }));
    outcome.receivedAtFailure = stack.synth->GetRecord().messages.size();
    const auto device = stack.synth->Device();
    ASSERT_TRUE(device);
    device->FailInterruptFetch(Platform::Err::IoFailed);
    device->QueueInterrupt(std::vector<uint8_t>(Olvar::USB::EventPacketSize, 0));
    ASSERT_TRUE(Stack::Run([&] {
        const CITProtocol* driver = stack.engine->GetDriver();
        const bool timers = stack.engine->IsRunning() || (driver && driver->IsRunning()) ||
                            (driver && driver->GetDisplay() && driver->GetDisplay()->IsRunning());
        return !stack.engine->IsBusy() && !timers;
    }, std::chrono::seconds(60)));
    device->FailInterruptFetch(0);
    outcome.texts = stack.progress.Texts();
    outcome.receivedAtEnd = stack.synth->GetRecord().messages.size();
}
}

// The display's query left unanswered keeps the driver in its display set-up; a failed
// interrupt fetch then must end the update there, not let it erase and send the image behind
// a failure the window no longer shows.
TEST(PortErrorE2E, AFailedInterruptFetchDuringTheDisplaySetUpEndsTheUpdate)
{
    const Held held{"display query", {kUI, UI::CQryInfo::kId, 1, FaultAction::Silent}, CITProtocol::kDisplaySetup};
    Instrument::Settings settings = Instrument::Scenario("normal");
    settings.faults.push_back(held.unanswered);
    Stack faulty(settings, kShortReplies);
    Outcome outcome;
    RunWithPortError(faulty, held, outcome);

    ASSERT_FALSE(outcome.texts.empty());
    EXPECT_EQ(outcome.texts.back().rfind("CITProtocol::OnError 21 (", 0), 0u) << outcome.texts.back();
    EXPECT_EQ(std::count(outcome.texts.begin(), outcome.texts.end(), "Freeing space for update..."), 0);
    EXPECT_EQ(std::count(outcome.texts.begin(), outcome.texts.end(), "Sending update..."), 0);
    EXPECT_EQ(faulty.engine->GetState(), CUpdateEngine::kFailed);
    EXPECT_EQ(outcome.receivedAtEnd, outcome.receivedAtFailure) << "nothing sent after the failure";
    const Instrument::Record record = faulty.synth->GetRecord();
    EXPECT_TRUE(record.eraseRequests.empty());
    EXPECT_EQ(record.Messages(kIT, IT::CReqXfrData::kId).size(), 0u) << "no data block";
    EXPECT_EQ(record.rebootRequests, std::vector<uint32_t>{4});
}

// The same error in every state in which the driver waits for the instrument.
TEST(PortErrorE2E, AFailedInterruptFetchInEveryWaitingStateOfTheDriver)
{
    const Held cases[] = {
        {"display query", {kUI, UI::CQryInfo::kId, 1, FaultAction::Silent}, CITProtocol::kDisplaySetup},
        {"display begin", {kUI, UI::CReqBegin::kId, 1, FaultAction::Silent}, CITProtocol::kDisplaySetup},
        {"memory query", {kIT, IT::CQryInfo::kId, 1, FaultAction::Silent}, CITProtocol::kQueryInfo, true},
        {"first erase", {kIT, IT::CReqErase::kId, 1, FaultAction::Silent}, CITProtocol::kErase, true},
        {"fifth erase", {kIT, IT::CReqErase::kId, 5, FaultAction::Silent}, CITProtocol::kErase, true},
        {"transfer begin", {kIT, IT::CReqXfrBegin::kId, 1, FaultAction::Silent}, CITProtocol::kXfrBegin, true},
        {"data block 40", {kIT, IT::CReqXfrData::kId, 40, FaultAction::Silent}, CITProtocol::kXfrData, true},
        {"transfer end", {kIT, IT::CReqXfrEnd::kId, 1, FaultAction::Silent}, CITProtocol::kXfrEnd, true},
        // Acknowledged complete: the error is not the driver's to report, and the update
        // truly completes.
        {"display end", {kUI, UI::CReqEnd::kId, 1, FaultAction::Silent}, CITProtocol::kComplete},
    };
    for (const Held& c : cases)
    {
        SCOPED_TRACE(c.name);
        Instrument::Settings settings = Instrument::Scenario("normal");
        settings.faults.push_back(c.unanswered);
        Stack stack(settings, kShortReplies);
        Outcome outcome;
        RunWithPortError(stack, c, outcome);
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(outcome.texts.empty());
        EXPECT_FALSE(stack.engine->IsBusy());
        if (c.driverState == CITProtocol::kComplete)
        {
            EXPECT_EQ(outcome.texts.back(), kDone);
            const Instrument::Record record = stack.synth->GetRecord();
            EXPECT_EQ(record.rebootRequests, (std::vector<uint32_t>{4, 0}));
            ASSERT_FALSE(record.installs.empty());
            EXPECT_TRUE(record.installs.back().installed);
            continue;
        }
        EXPECT_TRUE(IsFailureText(outcome.texts.back())) << outcome.texts.back();
        const auto error = std::find_if(outcome.texts.begin(), outcome.texts.end(), [](const std::string& t) {
            return t.rfind("CITProtocol::OnError 21 (", 0) == 0;
        });
        EXPECT_NE(error, outcome.texts.end()) << "the port error is shown";
        if (c.timeout)
            EXPECT_EQ(outcome.texts.back(), "ERROR: Timeout: No reply from synth");
        else
            EXPECT_EQ(error, outcome.texts.end() - 1) << outcome.texts.back();
        EXPECT_EQ(std::count(outcome.texts.begin(), outcome.texts.end(), kDone), 0);
        EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kFailed);
        EXPECT_EQ(outcome.receivedAtEnd, outcome.receivedAtFailure) << "nothing sent after the failure";
        EXPECT_EQ(stack.synth->GetRecord().rebootRequests, std::vector<uint32_t>{4});
    }
}

namespace
{
using Olvar::USB::PostingSite;

// The probe fails the n-th hand-over of one kind after it is armed, as an exhausted memory
// would, on the I/O thread that makes it.
std::atomic<PostingSite> g_failSite{PostingSite::StreamEvent};
std::atomic<wxEventType> g_failType{wxEVT_NULL};
std::atomic<int> g_failCountdown{0};
std::atomic<bool> g_failed{false};

void FailNth(PostingSite site, wxEventType type)
{
    if (site != g_failSite.load() || type != g_failType.load() || g_failCountdown.load() <= 0)
        return;
    if (g_failCountdown.fetch_sub(1) != 1)
        return;
    g_failed = true;
    throw std::bad_alloc();
}

struct ProbeGuard
{
    ProbeGuard() { Olvar::USB::SetPostingProbe(&FailNth); }
    ~ProbeGuard()
    {
        Olvar::USB::SetPostingProbe(nullptr);
        g_failCountdown = 0;
    }
};
}

// Memory runs out while the completion thread hands a completion to the main thread: the
// update ends on the transport's failure text, the process goes on, and nothing claims a
// success.
TEST(PortErrorE2E, AHandOverThatRunsOutOfMemoryEndsTheUpdate)
{
    struct Case
    {
        const char* name;
        PostingSite site;
        wxEventType type;
        int nth;
    };
    const Case cases[] = {
        {"the version reply", PostingSite::StreamEvent, Olvar::USB::EVT_USB_READ, 1},
        {"a reply during the transfer", PostingSite::StreamEvent, Olvar::USB::EVT_USB_READ, 40},
        {"the version query written", PostingSite::StreamEvent, Olvar::USB::EVT_USB_WRITTEN, 1},
        {"a block written", PostingSite::StreamEvent, Olvar::USB::EVT_USB_WRITTEN, 40},
        {"the next read after the version reply", PostingSite::ReadRearm, wxEVT_NULL, 1},
        {"an interrupt packet", PostingSite::StreamEvent, Olvar::USB::EVT_USB_INTERRUPT, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProbeGuard probe;
        Stack stack("normal", kShortReplies);
        ASSERT_TRUE(stack.CheckImage());
        ASSERT_TRUE(stack.WaitReady());
        g_failed = false;
        g_failSite = c.site;
        g_failType = c.type;
        g_failCountdown = c.nth;
        ASSERT_TRUE(stack.StartUpdate());
        ASSERT_TRUE(Stack::Run([&] {
            const CITProtocol* driver = stack.engine->GetDriver();
            const bool timers = stack.engine->IsRunning() || (driver && driver->IsRunning()) ||
                                (driver && driver->GetDisplay() && driver->GetDisplay()->IsRunning());
            return g_failed && !stack.engine->IsBusy() && !timers;
        }, std::chrono::seconds(60)));
        const std::vector<std::string> texts = stack.progress.Texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_TRUE(IsFailureText(texts.back())) << texts.back();
        const auto shown = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
            return IsFailureText(t) && t.find("PostMessage failed: ") != std::string::npos;
        });
        EXPECT_NE(shown, texts.end()) << "the failed hand-over is shown";
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kDone), 0);
        EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kFailed);
        const Instrument::Record record = stack.synth->GetRecord();
        EXPECT_TRUE(record.installs.empty() || !record.installs.back().installed);
    }
}
