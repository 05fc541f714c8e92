// The update engine's own rules over the real stack: the image check, the refusals of
// StartUpdate, timeouts, lost contact, port errors and replies out of turn, the instrument
// coming and going, and a second update after a first.
#include "Stack.h"
#include "tests/support/Frame.h"

#include <gtest/gtest.h>

using namespace E2E;
using Instrument::Fault;
using Instrument::FaultAction;

namespace
{
using Bytes = std::vector<uint8_t>;

using TestSupport::MakeFrame;
// Ready-made replies that the tests push into the instrument's bulk pipe without any request. The
// third argument is the message id: 1, 3 and 7 here, where the queries silenced by the faults
// below are 0, 2 and 6.
const Bytes kRpyVersionOS = MakeFrame(7, 0, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
const Bytes kRpyProtocol = MakeFrame(7, 0, 3, {1, 2, 1});
const Bytes kRpyVersionSpec = MakeFrame(7, 0, 7, {0, 0x01, 0x38, 0x01, 0x69});

// Writes the value with its highest byte first: Put32(b, 8, 0x20) sets bytes 8 to 11 to 00 00 00
// 20. The four bytes must already exist, as nothing is resized.
void Put32(Bytes& bytes, size_t at, uint32_t value)
{
    for (int k = 0; k < 4; ++k)
        bytes[at + static_cast<size_t>(k)] = static_cast<uint8_t>(value >> (24 - 8 * k));
}

// The fault is added to those the scenario already has. Its first three values are the protocol,
// the message and which occurrence of that message it strikes, so {7, 2, 1, Silent} leaves the
// first message 2 of protocol 7 unanswered.
Instrument::Settings WithFault(Fault fault, std::string_view scenario = "normal")
{
    Instrument::Settings settings = Instrument::Scenario(scenario);
    settings.faults.push_back(fault);
    return settings;
}

// Matches a whole entry, its leading letter included: "E 1" is found only as exactly that call.
bool Contains(const std::vector<std::string>& calls, const std::string& call)
{
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}
}

TEST(EngineVersionText, HundredthsWithTheBuildForOddVersions)
{
    // The last two digits are the hundredths, padded with a zero: 1 gives v0.01 and 100 gives
    // v1.00. The build is added only for an odd version, so 314 stands alone and 315 carries its
    // 371.
    const struct
    {
        uint16_t version;
        uint16_t build;
        const char* text;
    } cases[] = {
        {314, 370, "v3.14"}, {315, 371, "v3.15, build 371"}, {0, 5, "v0.00"},
        {1, 2, "v0.01, build 2"}, {100, 7, "v1.00"}, {65535, 65535, "v655.35, build 65535"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CUpdateEngine::FormatVersionText(c.version, c.build).ToStdString(), c.text);
}

TEST(EngineImageCheck, AcceptsTheShippedContainerAndNamesWhatIsWrongWithABrokenOne)
{
    // The damage follows the container's layout: a 32-byte table in which entry 0 has its offset
    // at byte 0 and its size at byte 4, and entry 1 its offset at byte 8. The OS image starts at
    // 0x20, so writing 0x20 at byte 8 lays entry 1 over it. The flips use XOR so that the byte
    // changes whatever its value was.
    const struct
    {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* text; // nullptr: accepted
    } cases[] = {
        {"shipped", [](Bytes&) {}, nullptr},
        {"empty table", [](Bytes& b) { std::fill(b.begin(), b.begin() + 32, 0); },
         "ERROR: Resource CAB-file does not validate."},
        {"overlapping entries", [](Bytes& b) { Put32(b, 8, 0x20); },
         "ERROR: Resource CAB-file does not validate."},
        {"shorter than its table", [](Bytes& b) { b.resize(31); },
         "ERROR: Resource CAB-file does not validate."},
        {"entry 0 at offset 0", [](Bytes& b) { Put32(b, 0, 0); }, "ERROR: Resource CAB-file parse error."},
        {"entry 0 absent", [](Bytes& b) { Put32(b, 4, 0); }, "ERROR: Resource CAB-file parse error."},
        {"OS image damaged", [](Bytes& b) { b[0x20 + 724 + 100] ^= 0x01; },
         "ERROR: OS BinFile seems broken. Checksum does not match."},
        {"OS image header damaged", [](Bytes& b) { b[0x20 + 20] ^= 0x01; },
         "ERROR: OS BinFile seems broken. Checksum does not match."},
    };
    // No instrument is plugged in, since the check needs only the bytes. One engine serves all the
    // rows, so each row also starts from what the one before left behind.
    Stack stack(Instrument::Settings(), false);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A good check first, so that a failing one is seen to forget its version.
        ASSERT_TRUE(stack.CheckImage());
        stack.progress.calls.clear();
        // A fresh copy for each row keeps one row's damage out of the next.
        Bytes bytes = stack.image;
        c.damage(bytes);
        const bool ok = stack.engine->CheckImage(bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (!c.text)
        {
            EXPECT_TRUE(ok);
            EXPECT_EQ(stack.progress.calls, std::vector<std::string>{"O v3.14"});
            EXPECT_EQ(stack.engine->GetImageVersion(), 314);
            EXPECT_EQ(stack.engine->GetImageBuild(), 370);
            continue;
        }
        EXPECT_FALSE(ok);
        // The same text is shown twice, first as "S" and then as "M". The version and build fall
        // back to 0xFFFF although a good check had just set them, and the engine stays idle, so
        // another image can still be checked.
        EXPECT_EQ(stack.progress.calls,
                  (std::vector<std::string>{std::string("S ") + c.text, std::string("M ") + c.text}));
        EXPECT_EQ(stack.engine->GetImageVersion(), 0xFFFF);
        EXPECT_EQ(stack.engine->GetImageBuild(), 0xFFFF);
        EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kIdle);
    }
}

// What StartUpdate refuses, with the text the user sees; nothing reaches the instrument.
TEST(EngineStartUpdate, RefusesWithAReason)
{
    const struct
    {
        const char* name;
        bool plugged;
        // Prepares the bytes to update with (a copy of the container) and returns them.
        std::function<void(Stack&, Bytes&)> prepare;
        std::vector<std::string> shown;
    } cases[] = {
        {"no instrument", false,
         [](Stack& s, Bytes& b) { ASSERT_TRUE(s.engine->CheckImage(b.data(), static_cast<uint32_t>(b.size()))); },
         {"M ERROR: No Vorla Ostrel 3 connected."}},
        {"an image that failed its check", true,
         [](Stack& s, Bytes& b) {
             b[0x20 + 724 + 100] ^= 0x01;
             EXPECT_FALSE(s.engine->CheckImage(b.data(), static_cast<uint32_t>(b.size())));
         },
         {"S ERROR: OS BinFile seems broken. Checksum does not match.",
          "M ERROR: OS BinFile seems broken. Checksum does not match."}},
        {"an image never checked, that fails", true,
         [](Stack& s, Bytes& b) {
             // The check passes on the stack's own container, while the damage goes into the copy.
             // StartUpdate thus gets bytes that no check has seen and must refuse them with the
             // image check's own text.
             ASSERT_TRUE(s.CheckImage());
             Put32(b, 0, 0);
         },
         {"S ERROR: Resource CAB-file parse error.", "M ERROR: Resource CAB-file parse error."}},
        {"a table damaged after the check", true,
         [](Stack& s, Bytes& b) {
             // Here the very buffer that passed the check is altered afterwards. The refusal reads
             // "header is invalid" and not "does not validate", which the same overlap gets from
             // CheckImage, so it shows that StartUpdate looks at the table again itself.
             ASSERT_TRUE(s.engine->CheckImage(b.data(), static_cast<uint32_t>(b.size())));
             Put32(b, 8, 0x20);
         },
         {"S ERROR: CAB-file header is invalid.", "M ERROR: CAB-file header is invalid."}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Stack stack(Instrument::Scenario("normal"), c.plugged);
        Bytes bytes = stack.image;
        c.prepare(stack, bytes);
        // Without an instrument the stack would never become ready, so that row goes straight to
        // the refusal.
        if (c.plugged)
        {
            ASSERT_TRUE(stack.WaitReady());
        }
        // Drops what the preparation and the arrival showed, so that the comparison sees only the
        // calls made by StartUpdate.
        stack.progress.calls.clear();
        EXPECT_FALSE(stack.engine->StartUpdate(bytes.data(), static_cast<uint32_t>(bytes.size())));
        EXPECT_EQ(stack.progress.calls, c.shown);
        EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kIdle);
        EXPECT_FALSE(stack.engine->IsBusy());
        // A query sent by mistake would need the event loop to reach the instrument. Without this
        // time the check for no CQryVersion would pass too early to mean anything.
        TestSupport::RunFor(std::chrono::milliseconds(100));
        if (c.plugged)
        {
            EXPECT_TRUE(stack.synth->GetRecord().Messages(7, 0).empty()) << "no CQryVersion went out";
        }
    }
}

TEST(EngineStartUpdate, ChecksBytesItWasNotGivenBeforeAndThenUpdates)
{
    Stack stack("normal");
    ASSERT_TRUE(stack.WaitReady());
    EXPECT_EQ(stack.engine->GetImageVersion(), 0xFFFF);
    ASSERT_TRUE(stack.StartUpdate());
    // Read directly after StartUpdate returns: the check of the new bytes happens inside the call,
    // before any reply from the instrument.
    EXPECT_EQ(stack.progress.calls.back(), "O v3.14");
    ASSERT_TRUE(stack.WaitSettled());
    EXPECT_EQ(stack.progress.LastText(), "Update completed successfully.");
}

TEST(EngineStartUpdate, RefusesWhileBusyAndTheRunningUpdateGoesOn)
{
    Stack stack("normal");
    ASSERT_TRUE(stack.CheckImage());
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    // The second call comes before the event loop has run again, so the first update is still at
    // its beginning. It must be refused without disturbing the state or the requests of the first.
    EXPECT_FALSE(stack.StartUpdate());
    EXPECT_EQ(stack.progress.calls.back(), "M Cannot process files if not idle.");
    ASSERT_TRUE(stack.WaitSettled());
    EXPECT_EQ(stack.progress.LastText(), "Update completed successfully.");
    // The whole update sends two CQryVersion messages, and a refused start that still sent its
    // query would make a third.
    EXPECT_EQ(stack.synth->GetRecord().Messages(7, 0).size(), 2u) << "one CQryVersion per update start";
}

// A second update after a first: the first driver, which holds the old message buffer, is
// gone before the buffer is replaced.
TEST(EngineStartUpdate, ASecondUpdateAfterAFirst)
{
    Stack stack("normal");
    ASSERT_TRUE(stack.CheckImage());
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(stack.WaitSettled());
    ASSERT_EQ(stack.progress.LastText(), "Update completed successfully.");
    ASSERT_NE(stack.engine->GetDriver(), nullptr);

    stack.progress.calls.clear();
    ASSERT_TRUE(stack.StartUpdate());
    // Checked before the loop runs: the driver of the first update must be gone as soon as the
    // second start returns, not merely replaced later.
    EXPECT_EQ(stack.engine->GetDriver(), nullptr);
    ASSERT_TRUE(stack.WaitSettled());
    EXPECT_EQ(stack.progress.LastText(), "Update completed successfully.");
    EXPECT_EQ(stack.done.count, 2);
    // Each update asks for a restart twice, with 4 before the transfer and 0 after it, so two full
    // updates give 4, 0, 4, 0.
    EXPECT_EQ(stack.synth->GetRecord().rebootRequests, (std::vector<uint32_t>{4, 0, 4, 0}));
}

// Failures the engine meets itself, before or around the transfer.
TEST(EngineFailure, EndsInFailedWithTheTextOfWhatHappened)
{
    const struct
    {
        const char* name;
        Instrument::Settings settings;
        bool update; // the failure comes after Update, not on arrival
        std::vector<std::string> texts; // the last texts shown, in order
    } cases[] = {
        {"no answer to the OS version query on arrival",
         WithFault({7, 6, 1, FaultAction::Silent}), false, {"ERROR: Timeout: No reply from synth"}},
        {"no answer to the version query",
         WithFault({7, 0, 1, FaultAction::Silent}), true, {"ERROR: Timeout: No reply from synth"}},
        {"no answer to the protocol query",
         WithFault({7, 2, 1, FaultAction::Silent}), true,
         {"Rebooting to update mode...", "ERROR: Timeout: No reply from synth"}},
        {"cable pulled while the version is awaited, then the timeout",
         WithFault({7, 0, 1, FaultAction::Unplug}), true,
         {"ERROR: Lost contact with instrument", "ERROR: Timeout: No reply from synth"}},
        {"a corrupt version reply, then the timeout",
         WithFault({7, 0, 1, FaultAction::CorruptReply}), true,
         {"CtrlProtocol::OnError 2 (Message CRC error)", "ERROR: Timeout: No reply from synth"}},
        {"a short protocol reply, then the timeout",
         WithFault({7, 2, 1, FaultAction::ShortReply}), true,
         {"CtrlProtocol::OnError 3 (Buffer size error)", "ERROR: Timeout: No reply from synth"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // ShortReplies shortens the reply timers, as every row ends in a timeout that would
        // otherwise have to be sat out in full.
        Stack stack(c.settings, ShortReplies(10));
        ASSERT_TRUE(stack.CheckImage());
        if (c.update)
        {
            ASSERT_TRUE(stack.WaitReady());
            ASSERT_TRUE(stack.StartUpdate());
        }
        // Reaching kFailed is not enough. After a pulled cable or a corrupt reply the engine has
        // failed already while its reply timer still runs, and the timeout text comes only when
        // that timer ends.
        ASSERT_TRUE(Stack::Run([&] {
            return stack.engine->GetState() == CUpdateEngine::kFailed && !stack.engine->IsRunning();
        }));
        const auto texts = stack.progress.Texts();
        // Only the tail is compared, since the arrival and the start show texts of their own. With
        // two expected texts the last two shown are taken, and this check keeps the iterator from
        // going before the beginning.
        ASSERT_GE(texts.size(), c.texts.size());
        EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<long>(c.texts.size()), texts.end()),
                  c.texts);
        EXPECT_FALSE(stack.engine->IsBusy());
        EXPECT_EQ(stack.done.count, 0);
    }
}

// Replies nobody asked for: a broken state, except a CRpyVersionSpec, which is dropped.
TEST(EngineFailure, RepliesOutOfTurn)
{
    // The number in brackets is the state in which the reply came in, 0 for idle and 9 for the
    // awaited reboot, not the kFailed that the engine enters because of it.
    const struct
    {
        const char* name;
        const char* scenario;
        bool update;
        std::function<void(Stack&)> inject;
        const char* text; // nullptr: nothing shown, nothing changes
        int state;
    } cases[] = {
        {"version reply while idle", "normal", false,
         [](Stack& s) { s.synth->Device()->QueueBulkIn(kRpyVersionOS); },
         "Unexpected CRpyVersion message. State seems broken (0).", CUpdateEngine::kFailed},
        {"protocol reply while idle", "normal", false,
         [](Stack& s) { s.synth->Device()->QueueBulkIn(kRpyProtocol); },
         "Unexpected CRpyProtocol message. State seems broken (0).", CUpdateEngine::kFailed},
        {"protocol reply while the reboot is awaited", "never-leaves", true,
         [](Stack& s) { s.synth->Device()->QueueBulkIn(kRpyProtocol); },
         "Unexpected CRpyProtocol message. State seems broken (9).", CUpdateEngine::kFailed},
        {"transfer end reported while idle", "normal", false,
         [](Stack& s) { s.engine->ITProtocolFinished(true); },
         "Unexpected ITProtocolFinished. State seems broken (0).", CUpdateEngine::kFailed},
        {"CRpyVersionSpec while idle", "normal", false,
         [](Stack& s) { s.synth->Device()->QueueBulkIn(kRpyVersionSpec); }, nullptr,
         CUpdateEngine::kIdle},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Stack stack(c.scenario);
        ASSERT_TRUE(stack.CheckImage());
        ASSERT_TRUE(stack.WaitReady());
        if (c.update)
        {
            ASSERT_TRUE(stack.StartUpdate());
            // A protocol reply is legitimate until the engine has asked for the reboot. Waiting
            // for the request to arrive makes sure the injected one is out of turn, and the
            // "never-leaves" instrument keeps the engine in that wait.
            ASSERT_TRUE(Stack::Run([&] { return stack.synth->GetRecord().rebootRequests.size() == 1; }));
        }
        const size_t before = stack.progress.calls.size();
        c.inject(stack);
        if (c.text)
        {
            ASSERT_TRUE(Stack::Run([&] { return stack.progress.LastText() == c.text; }));
        }
        else
        {
            // A dropped message leaves no event to wait for, so the loop runs for a while and the
            // number of calls must stand still.
            TestSupport::RunFor(std::chrono::milliseconds(300));
            EXPECT_EQ(stack.progress.calls.size(), before);
        }
        EXPECT_EQ(stack.engine->GetState(), c.state);
    }
}

TEST(EngineInstrument, ComingAndGoingWhileIdleAndAfterAFailure)
{
    Stack stack("normal");
    ASSERT_TRUE(stack.CheckImage());
    ASSERT_TRUE(stack.WaitReady());

    stack.progress.calls.clear();
    stack.synth->Unplug();
    // "E 0" is the last of the two calls, so once it is there the whole list can be compared.
    ASSERT_TRUE(Stack::Run([&] { return Contains(stack.progress.calls, "E 0"); }));
    EXPECT_EQ(stack.progress.calls,
              (std::vector<std::string>{"M Please connect your Vorla Ostrel 3 to the USB port.", "E 0"}));
    EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kIdle);

    stack.progress.calls.clear();
    stack.synth->PlugIn();
    ASSERT_TRUE(stack.WaitReady());
    EXPECT_EQ(stack.progress.calls, (std::vector<std::string>{"E 1", "S Your current OS is v3.12."}));

    // A failure is final: the instrument returning changes nothing, leaving is reported.
    stack.synth->Device()->QueueBulkIn(kRpyVersionOS);
    // The unasked version reply is the quickest way into kFailed, and it leaves the instrument
    // plugged in for the steps that follow.
    ASSERT_TRUE(Stack::Run([&] { return stack.engine->GetState() == CUpdateEngine::kFailed; }));
    stack.synth->Unplug();
    ASSERT_TRUE(Stack::Run([&] { return stack.progress.LastText() == "ERROR: Lost contact with instrument"; }));
    stack.progress.calls.clear();
    stack.synth->PlugIn();
    // Time enough for an arrival to be noticed. An idle engine would answer it with "E 1" and the
    // OS version, as above; a failed one must stay silent.
    TestSupport::RunFor(std::chrono::milliseconds(600));
    EXPECT_TRUE(stack.progress.calls.empty());
    EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kFailed);
    // An instrument is connected again, so the refusal comes from the failed state alone.
    EXPECT_FALSE(stack.StartUpdate());
    EXPECT_EQ(stack.progress.calls.back(), "M Cannot process files if not idle.");
}

TEST(EngineInstrument, AnInstrumentThatNeverLeavesKeepsTheEngineWaiting)
{
    Stack stack("never-leaves");
    ASSERT_TRUE(stack.CheckImage());
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(Stack::Run([&] { return stack.synth->GetRecord().rebootRequests.size() == 1; }));
    // The instrument has the request but stays on the bus. A second of waiting shows that the
    // engine neither gives up nor moves on: it remains busy although no timer is running.
    TestSupport::RunFor(std::chrono::milliseconds(1000));
    EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kWaitUpdateModeReboot);
    EXPECT_TRUE(stack.engine->IsBusy()) << "quitting asks first";
    EXPECT_FALSE(stack.engine->IsRunning()) << "no reply timer for a reboot";
}

// The manager cannot identify a device it cannot open, so it never arrives: the engine keeps
// waiting for an instrument.
TEST(EngineInstrument, AnInstrumentHeldByAnotherProgramIsNeverOffered)
{
    Stack stack("held-by-other-program");
    ASSERT_TRUE(stack.CheckImage());
    TestSupport::RunFor(std::chrono::milliseconds(1000));
    // The image check's own line is the only call: no "E 1" for an arrival, and no error either.
    // The user hears of the missing instrument only on trying to update.
    EXPECT_EQ(stack.progress.calls, std::vector<std::string>{"O v3.14"});
    EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kIdle);
    EXPECT_FALSE(stack.StartUpdate());
    EXPECT_EQ(stack.progress.calls.back(), "M ERROR: No Vorla Ostrel 3 connected.");
}

// A message buffer too small for the engine's first requests is refused when the instrument
// arrives, with nothing sent and Update never offered; one that holds them is offered, and the
// image-transfer driver refuses it in the update loader when its own messages do not fit.
TEST(EngineInstrument, AMessageBufferTooSmallForTheFirstRequestsIsNeverOffered)
{
    enum Outcome
    {
        Refused,        // at arrival
        RefusedInLoader, // offered, refused by the driver
        Updated,
    };
    // The sizes sit on both sides of each limit. Up to 18 bytes the engine's first requests do not
    // fit, from 19 to 29 they fit but the driver's messages do not, and 30 is the smallest size
    // that completes an update.
    struct Case
    {
        uint32_t size;
        Outcome outcome;
    } const cases[] = {
        {0, Refused}, {1, Refused}, {17, Refused}, {18, Refused},
        {19, RefusedInLoader}, {22, RefusedInLoader}, {29, RefusedInLoader},
        {30, Updated},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        Instrument::Settings settings = Instrument::Scenario("normal");
        settings.messageBufferSize = c.size;
        Stack stack(settings);
        ASSERT_TRUE(stack.CheckImage());
        // Engine and driver refuse with the same text, so the outcomes are told apart by when it
        // appears and by whether "E 1" came before it.
        const std::string tooSmall =
            "ERROR: Synth's message size (" + std::to_string(c.size) + " bytes) is too small for the update.";
        if (c.outcome == Refused)
        {
            ASSERT_TRUE(Stack::Run([&] { return stack.engine->GetState() == CUpdateEngine::kFailed; }));
            // Lets anything still on its way arrive, so that the checks for no offer and no
            // message sent cover more than the moment of failure.
            TestSupport::RunFor(std::chrono::milliseconds(200));
            EXPECT_EQ(stack.progress.calls.back(), "M " + tooSmall);
            EXPECT_FALSE(Contains(stack.progress.calls, "E 1")) << "never offered";
            EXPECT_EQ(stack.engine->GetFailure(), FailureKind::MessageTooSmall);
            EXPECT_FALSE(stack.engine->IsRunning()) << "no reply awaited";
            EXPECT_TRUE(stack.synth->GetRecord().messages.empty()) << "nothing sent";
            EXPECT_FALSE(stack.StartUpdate());
            continue;
        }
        ASSERT_TRUE(stack.WaitReady());
        ASSERT_TRUE(stack.StartUpdate());
        // The limit is generous because a 30-byte message carries so little of the image that the
        // transfer takes a great many of them.
        ASSERT_TRUE(stack.WaitSettled(std::chrono::seconds(60)));
        const std::vector<std::string> texts = stack.progress.Texts();
        ASSERT_FALSE(texts.empty());
        if (c.outcome == Updated)
        {
            EXPECT_EQ(texts.back(), "Update completed successfully.");
            continue;
        }
        EXPECT_EQ(texts.back(), tooSmall);
        // The driver's refusal must reach the engine as the same failure kind that the engine sets
        // itself on arrival, not just as a text.
        EXPECT_EQ(stack.engine->GetFailure(), FailureKind::MessageTooSmall);
    }
}
