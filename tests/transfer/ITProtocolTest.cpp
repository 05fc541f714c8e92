// The image-transfer driver against a scripted instrument on a loopback link: what it sends,
// what the window and the instrument's display show, how it ends and what the engine hears.
#include "ScriptedInstrument.h"
#include "app/IProgress.h"
#include "olvar/port/TimeoutHandler.h"
#include "platform/SystemError.h"
#include "support/EventLoop.h"
#include "support/LoopbackPort.h"
#include "tests/support/ProgressRecorder.h"
#include "transfer/ITProtocol.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace TransferTest;
using Olvar::Port::CTimeoutHandler;
using Bytes = std::vector<uint8_t>;

using TestSupport::ProgressRecorder;

namespace
{
// How the loopback transport shows the system's number for a device that is gone.
std::string NoDeviceNumber() { return std::to_string(Platform::Err::NoDevice); }

class FinishRecorder final : public IITFinish
{
public:
    void ITProtocolFinished(bool ok) override { finished.push_back(ok); }
    void ITCodeLoaded(uint32_t address) override { loaded.push_back(address); }
    std::vector<bool> finished;
    std::vector<uint32_t> loaded;
};

// Makes test data that is the same in every run: a linear congruential sequence from a fixed seed,
// with unsigned wraparound intended. Only the top byte of each step is taken, as the low bits of
// such a sequence repeat after short periods.
Bytes MakeImage(uint32_t size)
{
    Bytes image(size);
    uint32_t x = 0x12345678;
    for (uint8_t& b : image)
    {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

// A frame for protocol 2 whose CRC does not match: the port reports code 2.
Bytes CorruptFrame() { return {0, 0, 0, 0x12, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0xDE, 0xAD}; }

// The counts in the tests follow from this: at 65,536 bytes an erase block it needs 10 blocks (9
// full ones hold 589,824), and at 4,074 bytes a data block it needs 152, being 151 full ones
// (615,174) and a last one of 3,856.
constexpr uint32_t kImageSize = 619030;
// The address that the transfer begin must name when the script's memory entry is left as it is.
constexpr uint32_t kRegion = 0x30100000;

// One transfer with all it touches: link, scripted instrument, recorders, buffer and image. The
// order of use is to construct it, set periodDivisor, then call Start; frames move only when the
// test delivers them, since the link keeps its manual default. The driver is given plain pointers
// into the other members, so it is declared last and goes first.
struct Rig
{
    explicit Rig(Script script = {}, uint32_t bufferSize = 4096, bool display = false,
                 uint32_t imageSize = kImageSize)
        : instrument(link, std::move(script)), buffer(bufferSize), image(MakeImage(imageSize)),
          useDisplay(display)
    {
        // Opened before the driver exists, so the driver learns of the open port when Start
        // registers it.
        link.Open();
    }
    ~Rig()
    {
        driver.reset();
    }

    void Start()
    {
        driver = std::make_unique<CITProtocol>(&link.Host(), &finish, &progress, buffer.data(),
                                               static_cast<uint32_t>(buffer.size()), useDisplay);
        // Set before anything is sent, so that the first reply timer is already shortened.
        driver->SetPeriodDivisor(periodDivisor);
        link.Host().RegisterProtocol(driver.get());
        EXPECT_TRUE(driver->StartTransfer(image.data(), static_cast<uint32_t>(image.size())));
    }
    // Delivers every frame, running the event loop for the reply timers, until done.
    bool Drive(const std::function<bool()>& done)
    {
        // The condition is looked at right after a full delivery and before the event loop turns,
        // so a state reached by frames alone is seen before a reply timer can fire. RunUntil gives
        // up after its default ten seconds and then returns false.
        return TestSupport::RunUntil([&] {
            link.DeliverAll();
            return done();
        });
    }
    const Received& Got() const { return instrument.Got(); }

    // The driver's reply periods (and its display object's) are divided by this.
    uint32_t periodDivisor = 1;
    TestSupport::CLoopbackLink link{49152};
    ScriptedInstrument instrument;
    ProgressRecorder progress;
    FinishRecorder finish;
    Bytes buffer;
    Bytes image;
    bool useDisplay;
    std::unique_ptr<CITProtocol> driver;
};

// Half open: from 0 to 10 gives 0 up to 9. The start must not exceed the end, or the unsigned
// difference wraps to a huge size.
std::vector<uint32_t> Iota(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> values(to - from);
    std::iota(values.begin(), values.end(), from);
    return values;
}
}

TEST(ITProtocolBlockSize, IsTheLargestDataCountThatFitsTheMessageBuffer)
{
    const struct
    {
        uint32_t buffer;
        uint32_t block;
    } cases[] = {
        {4096, 4074}, {100000, 65536}, {65558, 65536}, {65557, 65535},
        {23, 1},      {22, 0},         {18, 0},        {0, 0},
    };
    // The 22 bytes that are not data are the 16 and 2 passed here and 4 more: 4,096 leaves 4,074
    // and 23 leaves 1. Above 65,558 the result stays at 65,536, and a buffer below 22 gives 0
    // where a plain unsigned subtraction would wrap.
    for (const auto& c : cases)
        EXPECT_EQ(CITProtocol::BlockSizeFor(c.buffer, 16, 2), c.block) << c.buffer;

    for (const auto& c : {cases[0], cases[1]})
    {
        TestSupport::CLoopbackLink link;
        Bytes buffer(c.buffer);
        FinishRecorder finish;
        ProgressRecorder progress;
        CITProtocol driver(&link.Host(), &finish, &progress, buffer.data(), c.buffer, false);
        EXPECT_EQ(driver.GetBlockSize(), c.block);
        EXPECT_EQ(driver.GetState(), 0);
        EXPECT_FALSE(link.Host().IsRegistered(&driver)) << "the engine registers the driver";
    }
}

TEST(ITProtocolTransfer, ErasesThenSendsTheWholeImageInBlocksWithItsSum)
{
    Rig rig;
    rig.Start();
    // Without a display and with every request acknowledged, the exchange runs on frames alone, so
    // one DeliverAll carries it to the end and no reply timer is needed.
    rig.link.DeliverAll();

    const Received& got = rig.Got();
    EXPECT_EQ(got.eraseBlocks, Iota(0, 10));
    EXPECT_EQ(got.begins, 1);
    EXPECT_EQ(got.beginAddress, kRegion);
    EXPECT_EQ(got.beginLength, kImageSize);
    ASSERT_EQ(got.dataCounts.size(), 152u);
    EXPECT_TRUE(std::all_of(got.dataCounts.begin(), got.dataCounts.end() - 1,
                            [](uint32_t n) { return n == 4074; }));
    EXPECT_EQ(got.dataCounts.back(), 3856u);
    const uint16_t sum = Tarka::Port::Sum16(rig.image.data(), rig.image.size(), 0);
    EXPECT_EQ(got.endChecksums, std::vector<uint16_t>{sum});
    EXPECT_EQ(got.dataSum & 0xFFFFu, sum) << "every byte went out once, in order";

    // One query, 10 erases, one begin, 152 data requests and one end make 165 entries. Comparing
    // the whole log shows that each phase is over before the next one starts.
    std::vector<std::string> order = {"IT 0"};
    order.insert(order.end(), 10, "IT 8");
    order.push_back("IT 2");
    order.insert(order.end(), 152, "IT 4");
    order.push_back("IT 6");
    EXPECT_EQ(got.log, order) << "no display request without the display";

    EXPECT_EQ(rig.progress.Messages(),
              (std::vector<std::string>{"Freeing space for update...", "Sending update..."}));
    EXPECT_EQ(rig.progress.ProgressAfter("M Freeing space for update..."),
              (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    const std::vector<int> data = rig.progress.ProgressAfter("M Sending update...");
    ASSERT_EQ(data.size(), 153u) << "0 after the begin, then one per data block";
    EXPECT_EQ(data.front(), 0);
    EXPECT_EQ(data[1], 0) << "4,074 of 619,030 bytes";
    // 76 blocks are 309,624 bytes, or 50.02 percent, cut to 50; after 75 blocks it is still 49.
    EXPECT_EQ(data[76], 50);
    EXPECT_EQ(data.back(), 100);
    EXPECT_TRUE(std::is_sorted(data.begin(), data.end()));
    EXPECT_TRUE(std::all_of(rig.progress.calls.begin(), rig.progress.calls.end(),
                            [](const std::string& c) { return c[0] == 'P' || c[0] == 'M'; }))
        << "the driver only sets progress and shows messages";

    EXPECT_EQ(rig.driver->GetState(), CITProtocol::kComplete);
    EXPECT_TRUE(rig.driver->IsSuccess());
    // No reply timer may be left running, or it could later report a silence after a finished
    // update.
    EXPECT_FALSE(rig.driver->IsRunning());
    EXPECT_EQ(rig.finish.finished, std::vector<bool>{true});
    EXPECT_TRUE(rig.finish.loaded.empty());

    // The instrument restarting afterwards is not a failure.
    rig.link.Host().Inject(CorruptFrame());
    // The corrupt frame makes ReceiveNow fail with code 2, which the port passes to its protocol
    // objects as an error. A driver that is complete must neither change state, show a text nor
    // report again.
    rig.link.DeliverAll();
    EXPECT_EQ(rig.driver->GetState(), CITProtocol::kComplete);
    EXPECT_EQ(rig.progress.LastMessage(), "Sending update...");
    EXPECT_EQ(rig.finish.finished, std::vector<bool>{true});
}

TEST(ITProtocolTransfer, ImageSizesAtTheEdgesOfBlocks)
{
    const auto blocks = [](size_t full, std::vector<uint32_t> tail) {
        std::vector<uint32_t> counts(full, 4074);
        counts.insert(counts.end(), tail.begin(), tail.end());
        return counts;
    };
    // At 4,074 bytes a block, 65,536 is 16 full blocks (65,184) and 352 more; one byte more makes
    // the rest 353 and needs a second erase block. An image of exactly 4,074 bytes must not be
    // followed by an empty data block.
    const struct
    {
        uint32_t image;
        size_t eraseRequests;
        std::vector<uint32_t> data;
    } cases[] = {
        {65536, 1, blocks(16, {352})},
        {65537, 2, blocks(16, {353})},
        {4074, 1, blocks(1, {})},
        {4075, 1, blocks(1, {1})},
        {1, 1, {1}},
    };
    for (const auto& c : cases)
    {
        Rig rig({}, 4096, false, c.image);
        rig.Start();
        rig.link.DeliverAll();
        EXPECT_EQ(rig.Got().eraseBlocks.size(), c.eraseRequests) << c.image;
        EXPECT_EQ(rig.Got().dataCounts, c.data) << c.image;
        EXPECT_EQ(rig.Got().endChecksums.size(), 1u) << c.image;
        EXPECT_EQ(rig.finish.finished, std::vector<bool>{true}) << c.image;
    }
}

// The image takes 10 blocks of 65,536 bytes: sent into memory of that size or more, or when the
// instrument does not tell its size.
TEST(ITProtocolTransfer, AnImageThatFitsTheReportedMemoryIsSent)
{
    // 0 stands for a size not told and must not be read as no room. 10 blocks is the exact fit,
    // and the largest 32-bit value would catch a size calculation that overflows when it rounds up
    // or adds.
    for (const uint32_t memory : {0u, 10u * 65536u, 16u * 65536u, 0xFFFFFFFFu})
    {
        Script script;
        script.entry.second = memory;
        Rig rig(script);
        rig.Start();
        rig.link.DeliverAll();
        EXPECT_EQ(rig.Got().eraseBlocks.size(), 10u) << memory;
        EXPECT_EQ(rig.finish.finished, std::vector<bool>{true}) << memory;
    }
}

TEST(ITProtocolDisplay, ShowsTextsAndOneScaleOverBothPhasesAndReportsAfterTheDisplayCloses)
{
    Script script;
    // The request to close the display gets no answer, which holds the driver in the gap between
    // the complete transfer and the report to the engine until the test sends the answer itself.
    script.rules.push_back({U::CUIBase::kProtocolId, U::CReqEnd::kId, 0, false, 0, nullptr});
    Rig rig(script, 4096, true);
    rig.Start();
    rig.link.DeliverAll();

    const Received& got = rig.Got();
    EXPECT_EQ(got.displayTexts, (std::vector<std::string>{"Erasing...", "Receiving..."}));
    ASSERT_EQ(got.displayProgress.size(), 10u + 153u);
    const std::vector<uint32_t> erase(got.displayProgress.begin(), got.displayProgress.begin() + 10);
    // Erasing takes the first 30 percent of the display's scale, 3 for each of ten blocks. The
    // last step, 30, is not sent with the erase values but comes as the first value of the
    // transfer, which then climbs from 30 to 100 over 152 data blocks.
    EXPECT_EQ(erase, (std::vector<uint32_t>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27}));
    EXPECT_EQ(got.displayProgress[10], 30u) << "after the transfer begin";
    EXPECT_EQ(got.displayProgress.back(), 100u) << "after the last data block";
    EXPECT_TRUE(std::is_sorted(got.displayProgress.begin(), got.displayProgress.end()));
    EXPECT_EQ(got.displayBegins, 1);
    EXPECT_EQ(got.displayEnds, 1);
    ASSERT_GE(got.log.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(got.log.begin(), got.log.begin() + 5),
              (std::vector<std::string>{"UI 4", "UI 0", "IT 0", "UI 6", "UI 7"}))
        << "display query, begin, memory query, \"Erasing...\", progress 0";
    EXPECT_EQ(got.log.back(), "UI 2");

    // The window sees the same as without the display.
    EXPECT_EQ(rig.progress.ProgressAfter("M Freeing space for update..."),
              (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    EXPECT_EQ(rig.progress.ProgressAfter("M Sending update...").size(), 153u);

    EXPECT_EQ(rig.driver->GetState(), CITProtocol::kComplete);
    EXPECT_TRUE(rig.finish.finished.empty()) << "the display has not closed yet";
    rig.instrument.SendDisplayAck<U::CAckEnd>(0);
    rig.link.DeliverAll();
    EXPECT_EQ(rig.finish.finished, std::vector<bool>{true});
}

TEST(ITProtocolDisplay, ShowsWhatItsElementsAllow)
{
    // Texts and progress are allowed apart from each other, so each case counts them apart. 163 is
    // the ten values for erasing and the 153 for sending; whatever the display takes, all 152 data
    // blocks go out.
    const struct
    {
        const char* name;
        std::vector<U::ElementDescriptor> elements;
        size_t texts;
        size_t progress;
    } cases[] = {
        {"text and bar", {{0, 2, 0}, {1, 0, 100}}, 2, 163},
        {"one text element: texts are refused, progress goes", {{0, 2, 0}}, 0, 163},
        {"two elements without text: no texts", {{1, 0, 0}, {1, 0, 0}}, 0, 163},
        {"no elements", {}, 0, 0},
    };
    for (const auto& c : cases)
    {
        Script script;
        script.elements = c.elements;
        Rig rig(script, 4096, true);
        rig.Start();
        rig.link.DeliverAll();
        EXPECT_EQ(rig.Got().displayTexts.size(), c.texts) << c.name;
        EXPECT_EQ(rig.Got().displayProgress.size(), c.progress) << c.name;
        EXPECT_EQ(rig.Got().dataCounts.size(), 152u) << c.name;
        EXPECT_EQ(rig.finish.finished, std::vector<bool>{true}) << c.name;
    }
}

// The display is a courtesy: whatever goes wrong with it, the update goes on and succeeds.
TEST(ITProtocolDisplay, AFailingDisplayIsLeftAsideAndTheTransferGoesOn)
{
    const auto kUI = U::CUIBase::kProtocolId;
    // A refused query is made with the info result alone, so it has no rule; the others replace
    // the answer to one display request. Progress needs an acknowledged begin, so the first four
    // cases show none, while a fault at the end comes after all 163 values have been shown.
    const struct
    {
        const char* name;
        std::optional<Rule> rule;
        uint32_t infoResult;
        bool displayShowsProgress;
    } cases[] = {
        {"query refused", std::nullopt, 1, false},
        {"query unanswered", Rule{kUI, U::CQryInfo::kId, 0, false, 0, nullptr}, 0, false},
        {"begin refused", Rule{kUI, U::CReqBegin::kId, 0, true, 1, nullptr}, 0, false},
        {"begin unanswered", Rule{kUI, U::CReqBegin::kId, 0, false, 0, nullptr}, 0, false},
        {"end refused", Rule{kUI, U::CReqEnd::kId, 0, true, 4, nullptr}, 0, true},
        {"end unanswered", Rule{kUI, U::CReqEnd::kId, 0, false, 0, nullptr}, 0, true},
    };
    for (const auto& c : cases)
    {
        Script script;
        script.displayInfoResult = c.infoResult;
        if (c.rule)
            script.rules.push_back(*c.rule);
        Rig rig(script, 4096, true);
        // The unanswered cases have to wait out a reply timer, so the periods are cut to a
        // hundredth.
        rig.periodDivisor = 100;
        rig.Start();
        EXPECT_TRUE(rig.Drive([&] { return !rig.finish.finished.empty(); })) << c.name;
        EXPECT_EQ(rig.finish.finished, std::vector<bool>{true}) << c.name;
        EXPECT_EQ(rig.driver->GetState(), CITProtocol::kComplete) << c.name;
        EXPECT_EQ(rig.Got().dataCounts.size(), 152u) << c.name;
        EXPECT_EQ(rig.progress.LastMessage(), "Sending update...") << c.name;
        EXPECT_EQ(rig.Got().displayProgress.size(), c.displayShowsProgress ? 163u : 0u) << c.name;
    }
}

// The display refused its query, so the transfer went on without it; a good element list that
// comes after all is reported by the display object and is out of turn for the driver, which
// ends there. Nothing is shown on the display without an acknowledged begin.
TEST(ITProtocolDisplay, AGoodElementListAfterARefusedOneIsOutOfTurn)
{
    // The rule's action needs the rig, but the rig takes the script when it is made. The action
    // therefore captures this pointer by reference, and the pointer is filled in before Start lets
    // the first frame out.
    Rig* self = nullptr;
    Script script;
    script.displayInfoResult = 1;
    // The memory query is not answered as asked; in its place comes the element list with result
    // 0, while the driver waits for the memory list.
    script.rules.push_back({I::CITBase::kProtocolId, I::CQryInfo::kId, 1, false, 0,
                            [&] { self->instrument.SendDisplayInfo(0); }});
    Rig rig(script, 4096, true);
    self = &rig;
    rig.Start();
    rig.link.DeliverAll();
    EXPECT_EQ(rig.progress.LastMessage(), "Unexpected OnInfoRecevied. State seems broken (9).");
    EXPECT_EQ(rig.driver->GetState(), CITProtocol::kFailed);
    EXPECT_EQ(rig.finish.finished, std::vector<bool>{false});
    EXPECT_EQ(rig.Got().displayBegins, 0);
    EXPECT_TRUE(rig.Got().displayProgress.empty());
    EXPECT_EQ(rig.Got().displayEnds, 0);
    EXPECT_TRUE(rig.Got().eraseBlocks.empty());
}

TEST(ITProtocolDisplay, APortErrorWhileTheDisplayClosesDoesNotSpoilACompleteTransfer)
{
    Rig* self = nullptr;
    Script script;
    // In place of an acknowledged end a corrupt frame arrives, so the error comes when the image
    // is complete and only the display object still waits. Its request must end there, and the
    // engine must still hear success.
    script.rules.push_back({U::CUIBase::kProtocolId, U::CReqEnd::kId, 0, false, 0,
                            [&] { self->link.Host().Inject(CorruptFrame()); }});
    Rig rig(script, 4096, true);
    self = &rig;
    rig.Start();
    rig.link.DeliverAll();
    EXPECT_EQ(rig.finish.finished, std::vector<bool>{true});
    EXPECT_EQ(rig.progress.LastMessage(), "Sending update...");
    ASSERT_NE(rig.driver->GetDisplay(), nullptr);
    EXPECT_FALSE(rig.driver->GetDisplay()->IsRunning());
}

// Every way a transfer fails: the text left in the window, nothing erased when the
// instrument's answers are unusable, and exactly one report to the engine however many
// failures follow.
TEST(ITProtocolFailure, EndsWithATextAndOneReport)
{
    constexpr auto kIT = I::CITBase::kProtocolId;
    struct Case
    {
        const char* name;
        // Takes the rig as a reference to a pointer because the rig is made after the setup has
        // run. The actions stored in the rules look through it to the loop's self, which has been
        // set by the time a frame arrives.
        std::function<void(Script&, Rig*&)> setup;
        std::string text;
        std::string earlier = {}; // shown before text, after the last normal message
        int eraseRequests = -1;   // -1: not checked
        uint32_t bufferSize = 4096;
        bool display = false;
        std::function<void(Rig&)> beforeStart = nullptr;
    };
    // Answers the given occurrence of a request, counted from 1, with a nonzero result: for an
    // erase with 3 and 3, two erases pass and the third is refused, so three requests are seen.
    const auto refuse = [](uint32_t id, uint32_t occurrence, uint32_t result) {
        return [=](Script& s, Rig*&) { s.rules.push_back({kIT, id, occurrence, true, result, nullptr}); };
    };
    // Leaves that request without an answer, so that the reply timer is what ends the transfer.
    const auto silent = [](uint32_t id, uint32_t occurrence) {
        return [=](Script& s, Rig*&) { s.rules.push_back({kIT, id, occurrence, false, 0, nullptr}); };
    };
    // The number in brackets in the "Unexpected" texts is the driver's state when the message
    // came: 11 while erasing, 12 while the begin is awaited, 14 while data is awaited. The memory
    // cases count whole erase blocks: 655,359 bytes would hold the 619,030 of the image, but they
    // are only 9 full blocks, and ten have to be erased. A message size of 29 leaves 7 bytes of
    // data and is still refused.
    const Case cases[] = {
        {"erase refused", refuse(I::CReqErase::kId, 3, 3),
         "ERROR: Synth refused to erase block 3 of 10 (result 3).", "", 3},
        {"begin refused", refuse(I::CReqXfrBegin::kId, 1, 5),
         "ERROR: Unable to initiate data transfer.", "", 10},
        {"data refused", refuse(I::CReqXfrData::kId, 5, 6),
         "ERROR: Synth refused update data block 5 of 152 (result 6).", "", 10},
        {"end refused", refuse(I::CReqXfrEnd::kId, 1, 8),
         "ERROR: Synth refused to complete the transfer (result 8).", "", 10},
        {"empty memory list", [](Script& s, Rig*&) { s.listCount = 0; },
         "ERROR: Synth reported no memory to write the update to.", "", 0},
        {"memory list of 17 entries", [](Script& s, Rig*&) { s.listCount = 17; },
         "ERROR: Synth reported a memory list of 17 entries; at most 16 are possible.", "", 0},
        {"erase block size 0", [](Script& s, Rig*&) { s.entry.blockSize = 0; },
         "ERROR: Synth reported an erase block size of 0.", "", 0},
        // Refused before the first erase: the old OS stays whole.
        {"memory of 9 blocks", [](Script& s, Rig*&) { s.entry.second = 9 * 65536; },
         "ERROR: The update needs 10 blocks of the synth's memory, but it has only 9. Nothing was erased.", "", 0},
        {"memory a byte short of 10 blocks", [](Script& s, Rig*&) { s.entry.second = 10 * 65536 - 1; },
         "ERROR: The update needs 10 blocks of the synth's memory, but it has only 9. Nothing was erased.", "", 0},
        {"memory smaller than one block", [](Script& s, Rig*&) { s.entry.second = 65535; },
         "ERROR: The update needs 10 blocks of the synth's memory, but it has only 0. Nothing was erased.", "", 0},
        {"memory of 9 blocks, with the display", [](Script& s, Rig*&) { s.entry.second = 9 * 65536; },
         "ERROR: The update needs 10 blocks of the synth's memory, but it has only 9. Nothing was erased.", "", 0,
         4096, true},
        {"message size 22", [](Script&, Rig*&) {},
         "ERROR: Synth's message size (22 bytes) is too small for the update.", "", 0, 22},
        {"message size 29", [](Script&, Rig*&) {},
         "ERROR: Synth's message size (29 bytes) is too small for the update.", "", 0, 29},
        {"erase acknowledged while data is awaited",
         [](Script& s, Rig*& rig) {
             s.rules.push_back({kIT, I::CReqXfrData::kId, 1, false, 0,
                                [&rig] { rig->instrument.SendAck<I::CAckErase>(0); }});
         },
         "Unexpected CAckErase message. State seems broken (14).", "", 10},
        {"memory list while erasing",
         [](Script& s, Rig*& rig) {
             s.rules.push_back({kIT, I::CReqErase::kId, 2, false, 0, [&rig] { rig->instrument.SendInfo(); }});
         },
         "Unexpected CRpyInfo message. State seems broken (11).", "", 2},
        {"end acknowledged while the begin is awaited",
         [](Script& s, Rig*& rig) {
             s.rules.push_back({kIT, I::CReqXfrBegin::kId, 1, false, 0,
                                [&rig] { rig->instrument.SendAck<I::CAckXfrEnd>(0); }});
         },
         "Unexpected CAckXfrEnd message. State seems broken (12).", "", 10},
        {"data acknowledged while erasing",
         [](Script& s, Rig*& rig) {
             s.rules.push_back({kIT, I::CReqErase::kId, 1, false, 0,
                                [&rig] { rig->instrument.SendAck<I::CAckXfrData>(0); }});
         },
         "Unexpected CAckXfrData message. State seems broken (11).", "", 1},
        {"begin acknowledged again while data is awaited",
         [](Script& s, Rig*& rig) {
             s.rules.push_back({kIT, I::CReqXfrData::kId, 1, false, 0,
                                [&rig] { rig->instrument.SendAck<I::CAckXfrBegin>(0); }});
         },
         "Unexpected CAckXfrBegin message. State seems broken (14).", "", 10},
        {"no answer to an erase", silent(I::CReqErase::kId, 4), "ERROR: Timeout: No reply from synth",
         "", 4},
        {"port error while erasing, then the timeout",
         [](Script& s, Rig*& rig) {
             s.rules.push_back({kIT, I::CReqErase::kId, 2, false, 0,
                                [&rig] { rig->link.Host().Inject(CorruptFrame()); }});
         },
         "ERROR: Timeout: No reply from synth", "CITProtocol::OnError 2 (Message CRC error)", 2},
        // A failed driver still names an answer it no longer waits for.
        {"port error while erasing, then the answer",
         [](Script& s, Rig*& rig) {
             s.rules.push_back({kIT, I::CReqErase::kId, 2, true, 0,
                                [&rig] { rig->link.Host().Inject(CorruptFrame()); }});
         },
         "Unexpected CAckErase message. State seems broken (2).", "CITProtocol::OnError 2 (Message CRC error)", 2},
        {"a data block that cannot be sent, then the timeout",
         [](Script& s, Rig*& rig) {
             // The failure is set up on the host port, so it does not touch the instrument's
             // answer to block 3; the next send from the host fails with it, and since nothing
             // went out, no answer can come and the timer ends the transfer.
             s.rules.push_back({kIT, I::CReqXfrData::kId, 3, true, 0,
                                [&rig] { rig->link.Host().FailSends(1); }});
         },
         "ERROR: Timeout: No reply from synth", "CITProtocol::OnError 6 (Send failed)", 10},
        {"a display progress that cannot be sent",
         [](Script& s, Rig*& rig) {
             // With the display on, the host's next send after the first erase is a progress
             // value, so it is this one that fails and no second erase is sent.
             s.rules.push_back({kIT, I::CReqErase::kId, 1, true, 0,
                                [&rig] { rig->link.Host().FailSends(1); }});
         },
         "ERROR: Progress sending failed", "CITProtocol::OnError 6 (Send failed)", 1, 4096, true},
        {"the instrument gone while erasing, then the timeout",
         [](Script& s, Rig*& rig) {
             s.rules.push_back({kIT, I::CReqErase::kId, 2, false, 0,
                                [&rig] { rig->link.Host().NotifyError({19, Platform::Err::NoDevice}); }});
         },
         "ERROR: Timeout: No reply from synth",
         "CITProtocol::OnError 19 (Loopback transport error 19 (" + NoDeviceNumber() + "))", 2},
        // While the display is set up only the display object has a request outstanding; a
        // port error then ends the transfer all the same, before anything is erased.
        {"the display query answered by a garbled frame",
         [](Script& s, Rig*& rig) {
             s.rules.push_back({U::CUIBase::kProtocolId, U::CQryInfo::kId, 1, false, 0,
                                [&rig] { rig->link.Host().Inject(CorruptFrame()); }});
         },
         "CITProtocol::OnError 2 (Message CRC error)", "", 0, 4096, true},
        {"the display begin answered by a garbled frame",
         [](Script& s, Rig*& rig) {
             s.rules.push_back({U::CUIBase::kProtocolId, U::CReqBegin::kId, 1, false, 0,
                                [&rig] { rig->link.Host().Inject(CorruptFrame()); }});
         },
         "CITProtocol::OnError 2 (Message CRC error)", "", 0, 4096, true},
        {"the display query cannot be sent", [](Script&, Rig*&) {},
         "CITProtocol::OnError 6 (Send failed)", "", 0, 4096, true,
         [](Rig& rig) { rig.link.Host().FailSends(1); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig* self = nullptr;
        Script script;
        c.setup(script, self);
        Rig rig(script, c.bufferSize, c.display);
        rig.periodDivisor = 100;
        self = &rig;
        if (c.beforeStart)
            c.beforeStart(rig);
        rig.Start();
        // Waiting for the text, not for the end of the transfer, matters where an earlier error
        // text comes first and the timeout adds its own later.
        EXPECT_TRUE(rig.Drive([&] { return rig.progress.LastMessage() == c.text; }));
        // Whatever was still due (a reply timer) has happened by now.
        rig.Drive([&] { return !rig.driver->IsRunning(); });
        rig.link.DeliverAll();

        EXPECT_EQ(rig.progress.LastMessage(), c.text);
        EXPECT_EQ(rig.driver->GetState(), CITProtocol::kFailed);
        EXPECT_EQ(rig.finish.finished, std::vector<bool>{false});
        if (c.eraseRequests >= 0)
        {
            EXPECT_EQ(rig.Got().eraseBlocks.size(), static_cast<size_t>(c.eraseRequests));
        }
        // How many of the two normal messages appear depends on how far a case gets, so they are
        // taken out and the failure texts are compared exactly: one too many or a wrong order
        // fails.
        const std::vector<std::string> texts = rig.progress.Messages();
        std::vector<std::string> tail;
        for (const std::string& t : texts)
            if (t != "Freeing space for update..." && t != "Sending update...")
                tail.push_back(t);
        std::vector<std::string> expected;
        if (!c.earlier.empty())
            expected.push_back(c.earlier);
        expected.push_back(c.text);
        EXPECT_EQ(tail, expected) << "the failure texts, in order";
    }
}

// The instrument pulled out during a display send: the write finds it gone, the progress
// cannot be sent, and then the read fails with it. Each port error is reported with its code
// and text, the last one too.
TEST(ITProtocolFailure, EveryPortErrorIsReportedAfterAFailedDisplaySend)
{
    Rig* self = nullptr;
    Script script;
    // The first erase is answered, but the next send from the host, the display's progress value,
    // fails with 20 and the system's number for a missing device.
    script.rules.push_back({I::CITBase::kProtocolId, I::CReqErase::kId, 1, true, 0,
                            [&] { self->link.Host().FailSends(1, {20, Platform::Err::NoDevice}); }});
    Rig rig(script, 4096, true);
    self = &rig;
    rig.Start();
    rig.link.DeliverAll();
    ASSERT_EQ(rig.progress.LastMessage(), "ERROR: Progress sending failed");
    // A second error, as from the read, reaches a driver that has already failed: its text is
    // added, but the engine gets no second report.
    rig.link.Host().NotifyError({19, Platform::Err::NoDevice});

    // Two closing brackets: one ends the transport's detail number, the other the driver's own
    // text.
    const std::string gone = " (" + NoDeviceNumber() + "))";
    EXPECT_EQ(rig.progress.Messages(),
              (std::vector<std::string>{"Freeing space for update...",
                                        "CITProtocol::OnError 20 (Loopback transport error 20" + gone,
                                        "ERROR: Progress sending failed",
                                        "CITProtocol::OnError 19 (Loopback transport error 19" + gone}));
    EXPECT_EQ(rig.driver->GetState(), CITProtocol::kFailed);
    EXPECT_EQ(rig.finish.finished, std::vector<bool>{false});
}

TEST(ITProtocolTimer, AReplyWaitingWhenTheTimerExpiresIsTakenBeforeTheSynthIsCalledSilent)
{
    const struct
    {
        const char* phase;
        std::function<size_t(const Received&)> requests;
    } cases[] = {
        {"erase", [](const Received& got) { return got.eraseBlocks.size(); }},
        {"transfer", [](const Received& got) { return got.dataCounts.size(); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.phase);
        Rig rig;
        rig.periodDivisor = CTimeoutHandler::kReplyTimeoutMs; // 1 ms periods
        rig.Start();
        // Steps frame by frame to the first request of the phase and stops with its answer still
        // queued. The event loop does not turn here, so not even 1 ms timers can fire during the
        // steps.
        while (c.requests(rig.Got()) == 0 && rig.link.DeliverOne())
        {
        }
        ASSERT_EQ(c.requests(rig.Got()), 1u);
        ASSERT_EQ(rig.link.Pending(), 1u) << "the instrument's answer";

        // The answer queued for the main thread, as the USB port queues a completed read, while
        // the program is held (stopped, or starved of CPU) past the reply period.
        wxTheApp->CallAfter([&rig] { rig.link.DeliverOne(); });
        // 20 ms against a period of 1 ms, with no event handled in between, leaves the timer
        // overdue and the answer waiting when the loop next turns.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Full periods from here on, so that the rest of the transfer is not cut short by a timer
        // of 1 ms.
        rig.driver->SetPeriodDivisor(1);
        // The program goes on: the toolkit's loop runs expired timers before queued events.
        wxEventLoopBase::GetActive()->DispatchTimeout(0);
        wxTheApp->ProcessPendingEvents();

        // The expired timer must have let the waiting answer through first; had it reported a
        // silence at once, the state would be kFailed.
        EXPECT_NE(rig.driver->GetState(), CITProtocol::kFailed);
        EXPECT_TRUE(rig.Drive([&] { return !rig.finish.finished.empty(); }));
        EXPECT_EQ(rig.finish.finished, std::vector<bool>{true});
        EXPECT_EQ(rig.progress.LastMessage(), "Sending update...");
    }
}

// The engine has failed while the driver waits: nothing more goes to the instrument and
// nothing more is reported, but the request still unanswered ends in its timeout's text.
TEST(ITProtocolAbandon, SendsNothingMoreAndTheReplyTimerStillHasItsSay)
{
    const struct
    {
        const char* name;
        uint32_t protocolId; // the request left unanswered; the driver is abandoned when it arrives
        uint32_t messageId;
        uint32_t occurrence;
        bool display;
        std::string text; // the last text
        bool driverTimer; // the driver's own timer runs (else the display object's)
    } cases[] = {
        {"while erasing", I::CITBase::kProtocolId, I::CReqErase::kId, 3, false,
         "ERROR: Timeout: No reply from synth", true},
        {"while sending data", I::CITBase::kProtocolId, I::CReqXfrData::kId, 7, true,
         "ERROR: Timeout: No reply from synth", true},
        // Only the display object waits: its timeout ends its request, and the driver, failed,
        // says nothing of it.
        {"while the display is set up", U::CUIBase::kProtocolId, U::CQryInfo::kId, 1, true,
         "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig* self = nullptr;
        Script script;
        // The request stays unanswered and its arrival abandons the driver, so its reply timer is
        // running at the moment of the abandon.
        script.rules.push_back({c.protocolId, c.messageId, c.occurrence, false, 0,
                                [&self] { self->driver->Abandon(); }});
        Rig rig(script, 4096, c.display);
        rig.periodDivisor = 100;
        self = &rig;
        rig.Start();
        // The abandon happens during the first delivery, so this returns before the event loop
        // turns; the timer cannot have fired when the two snapshots below are taken.
        ASSERT_TRUE(rig.Drive([&] { return rig.driver->GetState() == CITProtocol::kFailed; }));
        const std::vector<std::string> sent = rig.Got().log;
        const std::vector<std::string> before = rig.progress.Messages();
        // In the display case the driver has no request of its own outstanding, so the timer to
        // watch is the one in its display object.
        const auto timer = [&] {
            return c.driverTimer ? rig.driver->IsRunning() : rig.driver->GetDisplay()->IsRunning();
        };
        EXPECT_TRUE(timer()) << "the request's timer goes on";
        // Waits for the period to run out. Its effects are then compared with the snapshots: the
        // log unchanged, and one text more where the driver's own timer ran.
        EXPECT_TRUE(rig.Drive([&] { return !timer(); }));
        rig.link.DeliverAll();

        EXPECT_EQ(rig.Got().log, sent) << "nothing sent after the abandon";
        EXPECT_TRUE(rig.finish.finished.empty()) << "no report after the abandon";
        EXPECT_EQ(rig.driver->GetState(), CITProtocol::kFailed);
        std::vector<std::string> expected = before;
        if (!c.text.empty())
            expected.push_back(c.text);
        EXPECT_EQ(rig.progress.Messages(), expected);
    }
}
