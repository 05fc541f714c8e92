// Whole updates over the real stack and the virtual instrument, one per scenario that matters:
// what the window shows, what the instrument's display shows, what the instrument got, and
// where the engine ends.
#include "Stack.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace E2E;
using Instrument::RunningImage;

namespace
{
// Eleven entries for ten erase blocks: the bar starts at 0 and each finished block adds 10, so
// block 3 of 10 gives "P 30". A container that needs another number of blocks needs another list.
const std::vector<std::string> kEraseProgress = {"P 0",  "P 10", "P 20", "P 30", "P 40", "P 50",
                                                 "P 60", "P 70", "P 80", "P 90", "P 100"};

// What the instrument's display was given, from the messages it accepted.
std::vector<std::string> DisplayTexts(const Instrument::Record& record)
{
    std::vector<std::string> texts;
    // Protocol 6, message 6 carries a text for the display. A text the instrument did not accept
    // is skipped, so an empty result can also mean that texts were sent and turned down.
    for (const auto& m : record.Messages(6, 6))
        if (m.outcome == Instrument::Outcome::Accepted)
            texts.push_back(m.text);
    return texts;
}
std::vector<uint32_t> DisplayProgress(const Instrument::Record& record)
{
    std::vector<uint32_t> values;
    // Protocol 6, message 7 carries a progress value as the last of its four fields. The size test
    // comes before the index, so a message of another shape is passed over instead of being read
    // out of bounds.
    for (const auto& m : record.Messages(6, 7))
        if (m.outcome == Instrument::Outcome::Accepted && m.fields.size() == 4)
            values.push_back(m.fields[3]);
    return values;
}

// Flattens the lists in the order given, so that a shared run such as kEraseProgress can stand in
// the middle of an expected sequence.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
}

TEST(UpdateE2E, TheEmbeddedContainerIsTheOneTheFiguresBelowAssume)
{
    // The counts are rounded up: 619,030 / 65,536 is 9.4, so 10 erase blocks; 151 data blocks of
    // 4,074 bytes hold 615,174, and a 152nd takes the last 3,856. With a container of another
    // size, the literal counts in the tests below must be worked out again.
    EXPECT_EQ(Container().size(), 619030u) << "10 erase blocks, 152 data blocks of 4,074 bytes";
}

TEST(UpdateE2E, NormalUpdateRebootsTransfersRestartsAndConfirms)
{
    Stack stack("normal");
    ASSERT_TRUE(stack.CheckImage());
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    // Checked before the event loop runs again: StartUpdate itself must leave the engine busy, or
    // WaitSettled would return at once with nothing done.
    EXPECT_TRUE(stack.engine->IsBusy());
    ASSERT_TRUE(stack.WaitSettled());

    // Condensed folds the long run of transfer percentages into one entry. Its 153 reports are one
    // at the start and one for each of the 152 data blocks.
    EXPECT_EQ(stack.progress.Condensed(),
              Join({{"O v3.14", "E 1", "S Your current OS is v3.12.", "M Rebooting to update mode...",
                     "M Freeing space for update..."},
                    kEraseProgress,
                    {"M Sending update...", "P 0..100 x153", "M Restarting...",
                     "M Waiting for reboot to complete...", "M Update completed successfully."}}));
    EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kIdle);
    EXPECT_EQ(stack.done.count, 1);

    const Instrument::Record record = stack.synth->GetRecord();
    EXPECT_EQ(record.rebootRequests, (std::vector<uint32_t>{4, 0})) << "one reboot each way";
    // One entry more than the reboot requests, because the first start, into the OS, was not asked
    // for by the engine. Request 4 led to the loader and request 0 back to the OS.
    EXPECT_EQ(record.boots,
              (std::vector<RunningImage>{RunningImage::OS, RunningImage::Loader, RunningImage::OS}));
    ASSERT_FALSE(record.installs.empty());
    EXPECT_TRUE(record.installs.back().installed) << record.installs.back().reason;
    EXPECT_EQ(record.reportedVersion, 314);
    EXPECT_EQ(record.reportedBuild, 370);
    // Erase requests count blocks from 0, while the texts shown to the user count from 1: "block 1
    // of 10" is request 0.
    EXPECT_EQ(record.eraseRequests, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(record.Messages(2, 4).size(), 152u) << "data blocks";

    EXPECT_EQ(DisplayTexts(record), (std::vector<std::string>{"Erasing...", "Receiving..."}));
    const std::vector<uint32_t> shown = DisplayProgress(record);
    // Ten values belong to the erase phase; the other 153 are one after the transfer begin and one
    // after each of the 152 data blocks.
    ASSERT_EQ(shown.size(), 10u + 153u);
    // The window's bar runs from 0 to 100 twice, but the display has one scale for the whole
    // update. Erasing takes its first 30 percent, 3 for each of ten blocks, and the transfer goes
    // from 30 to 100.
    EXPECT_EQ(std::vector<uint32_t>(shown.begin(), shown.begin() + 10),
              (std::vector<uint32_t>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27}));
    EXPECT_EQ(shown[10], 30u) << "after the transfer begin";
    EXPECT_EQ(shown.back(), 100u) << "after the last data block";
    // Equal neighbours are allowed and cannot be avoided: 153 values share the 71 whole numbers
    // from 30 to 100. What must not happen is a step back.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(record.Messages(6, 0).size(), 1u) << "display begin";
    EXPECT_EQ(record.Messages(6, 2).size(), 1u) << "display end";
}

namespace
{
// One row of the table below. The last three members have defaults, so a row may stop early; a row
// that sets a later one must write out those before it, as the unplugged case does with a null
// check.
struct ScenarioCase
{
    const char* scenario;
    std::string finalText;
    int finalState;
    std::vector<std::string> shownBefore; // also shown, in this order, before the final text
    std::vector<uint32_t> reboots;        // image kinds the instrument was asked to reboot into
    // Divides the reply periods by 10, so that a 20 s timeout ends in 2 s, well within the 20 s
    // that WaitSettled allows.
    bool shortTimers = false;             // a reply timer must run out
    std::function<void(const Stack&)> check = nullptr;
    bool removed = false; // the instrument leaves the bus: its removal is awaited too
};

// True if the texts of part occur in all in the same order, with others allowed between them. {A,
// C} is found in {A, B, C}, but {C, A} is not; an empty part is always found.
bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& all)
{
    auto it = all.begin();
    for (const std::string& p : part)
    {
        it = std::find(it, all.end(), p);
        if (it == all.end())
            return false;
        // Steps past the match, so that a text listed twice in part needs two separate
        // occurrences.
        ++it;
    }
    return true;
}

const char* kDone = "Update completed successfully.";
const char* kTimeout = "ERROR: Timeout: No reply from synth";
}

// Every scenario of the virtual instrument that an update can meet, from Update to the end.
TEST(UpdateE2E, EveryScenarioEndsAsTheUserMustBeTold)
{
    const int kIdle = CUpdateEngine::kIdle;
    const int kFailed = CUpdateEngine::kFailed;
    const ScenarioCase cases[] = {
        {"in-update-mode", kDone, kIdle, {"Freeing space for update...", "Restarting..."}, {0}, false,
         [](const Stack& s) {
             // The instrument is already in its loader when found, so the update goes straight to
             // erasing and the one reboot request is the restart, 0.
             EXPECT_FALSE(s.progress.Showed("Rebooting to update mode..."));
             std::vector<std::string> ctrl;
             for (const auto& m : s.synth->GetRecord().Messages(7))
                 ctrl.push_back(m.name);
             EXPECT_EQ(ctrl, (std::vector<std::string>{"CQryVersionSpec", "CQryVersionSpec", "CQryVersion",
                                                       "CQryProtocol", "CReqReboot"}))
                 << "no reboot into update mode; the restart is compared on arrival";
         }},
        {"stays-in-os", "ERROR: Synth is still not in update mode after reboot.", kFailed,
         {"Rebooting to update mode..."}, {4}},
        {"no-image-transfer", "ERROR: Instrument does not support IT-protocol.", kFailed,
         {"Rebooting to update mode..."}, {4}},
        {"no-display", kDone, kIdle, {"Sending update..."}, {4, 0}, false,
         [](const Stack& s) { EXPECT_TRUE(s.synth->GetRecord().Messages(6).empty()); }},
        {"one-display-element", kDone, kIdle, {"Sending update..."}, {4, 0}, false,
         [](const Stack& s) {
             EXPECT_TRUE(DisplayTexts(s.synth->GetRecord()).empty());
             // The same 10 + 153 values as in the normal update: a display that takes no text
             // still gets its full progress.
             EXPECT_EQ(DisplayProgress(s.synth->GetRecord()).size(), 163u);
         }},
        {"display-silent", kDone, kIdle, {"Sending update..."}, {4, 0}, true,
         [](const Stack& s) { EXPECT_TRUE(DisplayProgress(s.synth->GetRecord()).empty()); }},
        {"no-os-version", kDone, kIdle, {"Connected, but unable to get OS version and build."}, {4, 0},
         false,
         [](const Stack& s) {
             EXPECT_FALSE(s.progress.Showed("Your current OS is v3.12."));
             // An unknown OS version must not keep the user from updating: Update is still
             // enabled, and just once.
             EXPECT_EQ(std::count(s.progress.calls.begin(), s.progress.calls.end(), "E 1"), 1);
         }},
        {"no-boot-version", kDone, kIdle,
         {"Connected, but unable to get boot version and build.", "Your current OS is v3.12."}, {4, 0}},
        {"silent-during-erase", kTimeout, kFailed, {"Freeing space for update..."}, {4}, true,
         [](const Stack& s) { EXPECT_EQ(s.synth->GetRecord().eraseRequests.size(), 2u); }},
        {"refuses-erase", "ERROR: Synth refused to erase block 1 of 10 (result 10).", kFailed,
         {"Freeing space for update..."}, {4}},
        {"refuses-transfer-begin", "ERROR: Unable to initiate data transfer.", kFailed,
         {"Sending update..."}, {4}},
        {"refuses-data", "ERROR: Synth refused update data block 5 of 152 (result 10).", kFailed,
         {"Sending update..."}, {4}},
        {"bad-checksum", "ERROR: Synth refused to complete the transfer (result 8).", kFailed,
         {"Sending update..."}, {4},
         false,
         [](const Stack& s) {
             // Holds for an empty list as well, so it passes whether the instrument tried an
             // install and rejected it or never got that far.
             const auto installs = s.synth->GetRecord().installs;
             EXPECT_TRUE(std::none_of(installs.begin(), installs.end(),
                                      [](const Instrument::InstallRecord& r) { return r.installed; }));
         }},
        {"empty-memory-list", "ERROR: Synth reported no memory to write the update to.", kFailed,
         {"Rebooting to update mode..."}, {4}, false,
         [](const Stack& s) { EXPECT_TRUE(s.synth->GetRecord().Messages(2, 8).empty()); }},
        {"zero-block-size", "ERROR: Synth reported an erase block size of 0.", kFailed,
         {"Rebooting to update mode..."}, {4}, false,
         [](const Stack& s) { EXPECT_TRUE(s.synth->GetRecord().Messages(2, 8).empty()); }},
        {"wrong-version-after-restart",
         "ERROR: Update seems to have failed. Vorla Ostrel 3 has version 314, build 371", kFailed,
         {"Restarting...", "Waiting for reboot to complete..."}, {4, 0}},
        // A failure while the driver waits for an answer: the driver's reply timer goes on,
        // and its timeout replaces the failure's text.
        {"unplugged-during-transfer", kTimeout, kFailed,
         {"Sending update...", "ERROR: Lost contact with instrument"}, {4}, true, nullptr, true},
        // The port tells the driver first, then the engine.
        {"corrupt-reply", kTimeout, kFailed,
         {"Sending update...", "CITProtocol::OnError 2 (Message CRC error)",
          "CtrlProtocol::OnError 2 (Message CRC error)"},
         {4}, true},
        {"short-reply", kTimeout, kFailed,
         {"Sending update...", "CITProtocol::OnError 3 (Buffer size error)",
          "CtrlProtocol::OnError 3 (Buffer size error)"},
         {4}, true},
        {"tiny-buffer", "ERROR: Synth's message size (22 bytes) is too small for the update.", kFailed,
         {"Rebooting to update mode..."}, {4}, false,
         [](const Stack& s) { EXPECT_TRUE(s.synth->GetRecord().Messages(2).empty()); }},
        {"huge-buffer", kDone, kIdle, {"Sending update..."}, {4, 0}, false,
         [](const Stack& s) {
             const auto data = s.synth->GetRecord().Messages(2, 4);
             // Each block carries 49,152 - 22 = 49,130 bytes, and 619,030 / 49,130 is 12.6, so 13
             // blocks. The assertion also guards data[0] below; if it fails, it leaves this lambda
             // but not the loop over the scenarios.
             ASSERT_EQ(data.size(), 13u) << "the port carries at most 49,152 bytes";
             EXPECT_EQ(data[0].fields[0], 49152u - 22u);
         }},
    };
    for (const ScenarioCase& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        // A new bus, instrument and program for each row, so no state passes from one scenario to
        // the next.
        Stack stack(c.scenario, ShortReplies(c.shortTimers ? 10 : 1));
        ASSERT_TRUE(stack.CheckImage());
        ASSERT_TRUE(stack.WaitReady());
        ASSERT_TRUE(stack.StartUpdate());
        ASSERT_TRUE(stack.WaitSettled());
        if (c.removed)
        {
            // WaitSettled looks at the engine alone. The port hears of the removal separately, and
            // the lost-contact text has to be in before the texts are compared.
            ASSERT_TRUE(Stack::Run([&] { return !stack.port->IsConnected(); }));
        }
        // A reply timer still running has its say too.
        EXPECT_TRUE(Stack::Run([&] {
            // An engine that has failed is no longer busy, yet its driver or display object may
            // still have a reply timer running whose timeout changes the last text. The checks
            // below must wait for that. Either object may be absent, hence the null tests.
            const CITProtocol* driver = stack.engine->GetDriver();
            return !stack.engine->IsRunning() && !(driver && driver->IsRunning()) &&
                   !(driver && driver->GetDisplay() && driver->GetDisplay()->IsRunning());
        }));

        EXPECT_EQ(stack.progress.LastText(), c.finalText);
        EXPECT_EQ(stack.engine->GetState(), c.finalState);
        // Completion is signalled once for an update that ended well and not at all for one that
        // failed.
        EXPECT_EQ(stack.done.count, c.finalState == kIdle ? 1 : 0);
        std::vector<std::string> expected = c.shownBefore;
        // The final text is added to the sequence, so it must come after the texts in shownBefore
        // and not merely appear somewhere.
        expected.push_back(c.finalText);
        EXPECT_TRUE(IsSubsequence(expected, stack.progress.Texts())) << testing::PrintToString(stack.progress.Texts());
        // "Unexpected" opens the texts for calls that arrive out of turn, such as a driver's
        // report in the wrong state. No scenario may cause one, even when the update fails.
        for (const std::string& text : stack.progress.Texts())
            EXPECT_EQ(text.find("Unexpected"), std::string::npos) << text;
        // Compared exactly: where an update fails before its restart the list stays at {4}, so the
        // engine must not send the instrument back to its OS by itself.
        EXPECT_EQ(stack.synth->GetRecord().rebootRequests, c.reboots);
        if (c.check)
            c.check(stack);
    }
}

// A container four times the shipped one takes 38 blocks of 65,536 bytes; the instrument's
// memory for updates has 16. The update is refused before the first erase: the instrument's
// OS stays whole, and it restarts into it when switched off and on.
TEST(UpdateE2E, AnImageLargerThanTheMemoryIsRefusedBeforeAnythingIsErased)
{
    Stack stack;
    const size_t shipped = stack.image.size();
    // Done before CheckImage because resizing can move the buffer, and CheckImage and StartUpdate
    // pass its address and size as they are when called. The shipped bytes stay in front and the
    // rest is filler: 2,476,120 / 65,536 is 37.8, hence the 38 blocks in the message.
    stack.image.resize(4 * shipped, 0xA5);
    ASSERT_TRUE(stack.CheckImage()) << "the table and the OS image are as shipped";
    ASSERT_TRUE(stack.WaitReady());
    ASSERT_TRUE(stack.StartUpdate());
    ASSERT_TRUE(stack.WaitSettled());

    EXPECT_EQ(stack.progress.LastText(),
              "ERROR: The update needs 38 blocks of the synth's memory, but it has only 16. Nothing was erased.");
    EXPECT_EQ(stack.engine->GetState(), CUpdateEngine::kFailed);
    EXPECT_EQ(stack.engine->GetFailure(), FailureKind::ImageTooLarge);
    const Instrument::Record record = stack.synth->GetRecord();
    EXPECT_TRUE(record.Messages(2, 8).empty()) << "no erase request reached the instrument";
    EXPECT_TRUE(record.eraseRequests.empty());
    // Looks at the memory itself besides the requests, so that an erase by any other route would
    // show as well.
    EXPECT_TRUE(std::none_of(record.erased.begin(), record.erased.end(), [](bool erased) { return erased; }));
    EXPECT_EQ(record.installedVersion, 312);
    EXPECT_FALSE(stack.progress.Showed("Freeing space for update..."));
}
