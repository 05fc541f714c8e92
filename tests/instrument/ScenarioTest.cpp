// Every named scenario behaves as its name says, seen from the host side.
#include "Fixture.h"

#include "olvar/usb/USBDriver.h"
#include "platform/SystemError.h"
#include "tarka/protocol/it/ITMessages.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <algorithm>
#include <functional>

namespace InstrumentTest
{
namespace
{
namespace C = Tarka::Protocol::Ctrl;
namespace I = Tarka::Protocol::IT;
namespace U = Tarka::Protocol::UI;
using namespace Instrument;

TEST(ScenarioRegistry, ListsEveryScenarioOnceWithAOneLineDescription)
{
    // In the order of the registry, since whole lists are compared at the end. A scenario that is
    // added, moved, renamed or listed twice fails the test until this list follows.
    const std::vector<std::string> expected = {
        "normal", "up-to-date", "newer-os", "in-update-mode", "stays-in-os", "no-image-transfer", "no-display",
        "one-display-element", "display-silent", "no-os-version", "no-boot-version",
        "silent-during-erase", "refuses-erase", "refuses-transfer-begin", "refuses-data",
        "bad-checksum", "empty-memory-list", "zero-block-size", "wrong-version-after-restart",
        "never-leaves", "never-returns", "never-returns-from-restart", "unplugged-during-transfer", "corrupt-reply", "short-reply",
        "held-by-other-program", "not-answering", "no-permission", "tiny-buffer", "huge-buffer"};
    std::vector<std::string> names;
    for (const ScenarioInfo& info : ScenarioList())
    {
        names.emplace_back(info.name);
        EXPECT_FALSE(info.description.empty()) << info.name;
        EXPECT_EQ(info.description.find('\n'), std::string_view::npos) << info.name;
        const std::optional<Settings> settings = FindScenario(info.name);
        // An ASSERT, because the next line reads through the optional and needs it to hold
        // settings.
        ASSERT_TRUE(settings) << info.name;
        // The settings carry their own name, which must match the one they were found under.
        EXPECT_EQ(settings->scenario, info.name);
    }
    EXPECT_EQ(names, expected);
}

TEST(ScenarioRegistry, UnknownNameHasNoSettings)
{
    // Names are matched with regard to case, so "Normal" is not "normal".
    EXPECT_FALSE(FindScenario("Normal"));
    EXPECT_FALSE(FindScenario(""));
    // The two lookups differ on an unknown name: FindScenario returns nothing, while Scenario
    // throws. A misspelt name in a case below therefore fails at once instead of running with
    // ordinary settings.
    EXPECT_THROW(Scenario("no-such-scenario"), std::invalid_argument);
}

// ---- Behaviour

class ScenarioFixture : public InstrumentFixture
{
protected:
    void Start(const char* name) { Connect(Scenario(name)); }
    // Goes through the running OS and a real reboot, not a start in the loader. It returns nothing
    // because ASSERT_EQ can only be used in a function returning void. Scenarios that do not reach
    // the loader cannot use it.
    void StartInLoader(const char* name)
    {
        Start(name);
        Reboot(C::kImageUpdateLoader);
        ASSERT_EQ(synth->Running(), RunningImage::Loader);
    }
    // Returns result, version and build for an image kind. When no reply came, at(0) throws, so
    // silence fails the test rather than reading past the end.
    std::vector<uint32_t> VersionSpec(uint32_t kind)
    {
        C::CQryVersionSpec query(&host.Ctrl(), kind);
        return Ask(query).at(0).fields;
    }
    uint32_t ImageKind()
    {
        C::CQryVersion query(&host.Ctrl());
        return Ask(query).at(0).fields.at(C::CRpyVersion::kImageKindField);
    }
    // Returns the flat list of protocol id and version pairs, so {7, 0} is protocol 7 at version
    // 0.
    std::vector<uint32_t> Protocols()
    {
        C::CQryProtocol query(&host.Ctrl());
        return Ask(query).at(0).fields;
    }
    std::vector<uint32_t> MemoryInfo()
    {
        I::CQryInfo query(&host.IT());
        return Ask(query).at(0).fields;
    }
    // Returns the outcome unchecked, because many scenarios are meant to stop the update part of
    // the way.
    UpdateOutcome Update(UpdateOptions options = {}) { return RunUpdate(host, Container(), options); }
};

// Needed ahead of its definition: the case type below takes a reference to the test class, and the
// test class takes the case type as its parameter.
class ScenarioTest;

struct ScenarioCase
{
    // Also the name under which the coverage test at the end looks for the scenario, so it must
    // match the registry exactly.
    const char* name;
    // Gets the running test, so it can use the fixture's bus, host and instrument. Each case runs
    // on a fixture of its own and inherits nothing from the one before.
    std::function<void(ScenarioTest&)> check;
};

// Gives the cases access to the fixture's protected helpers.
class ScenarioTest : public ScenarioFixture, public ::testing::WithParamInterface<ScenarioCase>
{
public:
    using ScenarioFixture::Ask;
    using ScenarioFixture::ImageKind;
    using ScenarioFixture::MemoryInfo;
    using ScenarioFixture::Protocols;
    using ScenarioFixture::Reboot;
    using ScenarioFixture::Start;
    using ScenarioFixture::StartInLoader;
    using ScenarioFixture::Update;
    using ScenarioFixture::VersionSpec;
    using ScenarioFixture::bus;
    using ScenarioFixture::host;
    using ScenarioFixture::synth;
};

TEST_P(ScenarioTest, BehavesAsNamed)
{
    GetParam().check(*this);
}

// An acknowledgement carries one field, the result, where 0 means success.
Reply Ack(uint32_t protocol, const char* name, uint32_t result) { return {protocol, name, {result}}; }

// Feeds both the test suite and the coverage test at the end. The entries need not follow the
// order of the registry.
const ScenarioCase kCases[] = {
    {"normal",
     [](ScenarioTest& t) {
         t.StartInLoader("normal");
         ASSERT_TRUE(t.Update().completed);
         t.Reboot(C::kImageOS);
         EXPECT_EQ(t.VersionSpec(0), (std::vector<uint32_t>{0, 314, 370}));
     }},
    {"in-update-mode",
     [](ScenarioTest& t) {
         // Plain Start without a reboot: the instrument must already be in its loader when it is
         // plugged in.
         t.Start("in-update-mode");
         EXPECT_EQ(t.ImageKind(), 4u);
         // Released first, since identification of a device that is held open gets Busy.
         t.host.Close();
         EXPECT_EQ(t.host.Identify(t.synth->Path()).Word(Olvar::USB::ImageTypeRequest), 4);
     }},
    {"stays-in-os",
     [](ScenarioTest& t) {
         t.Start("stays-in-os");
         t.Reboot(C::kImageUpdateLoader);
         EXPECT_EQ(t.ImageKind(), 0u);
         // Two boots show that it did restart and came up in the OS again. In never-leaves the
         // image kind is 0 as well, but there the instrument does not go away at all.
         EXPECT_EQ(t.synth->GetRecord().boots.size(), 2u);
     }},
    {"no-image-transfer",
     [](ScenarioTest& t) {
         t.StartInLoader("no-image-transfer");
         // The pair {2, 1} for image transfer is missing, and the query below confirms that the
         // protocol is not merely left out of the list.
         EXPECT_EQ(t.Protocols(), (std::vector<uint32_t>{6, 1, 7, 0}));
         I::CQryInfo query(&t.host.IT());
         EXPECT_TRUE(t.Ask(query).empty());
     }},
    {"no-display",
     [](ScenarioTest& t) {
         t.StartInLoader("no-display");
         // The pair {6, 1} for the display is missing here, while image transfer is still offered.
         EXPECT_EQ(t.Protocols(), (std::vector<uint32_t>{2, 1, 7, 0}));
         U::CQryInfo query(&t.host.UI());
         EXPECT_TRUE(t.Ask(query).empty());
         // The display is no condition for an update: without it the container still goes through.
         EXPECT_TRUE(t.Update({.useDisplay = false}).completed);
     }},
    {"one-display-element",
     [](ScenarioTest& t) {
         t.StartInLoader("one-display-element");
         U::CQryInfo query(&t.host.UI());
         EXPECT_EQ(t.Ask(query), (std::vector<Reply>{{kUI, "CRpyInfo", {0, 1, 0, 2, 0}}}));
         ASSERT_TRUE(t.Update().completed);
         // With a single element the update must still complete and still show progress.
         EXPECT_FALSE(t.synth->GetRecord().display.progress.empty());
     }},
    {"display-silent",
     [](ScenarioTest& t) {
         t.StartInLoader("display-silent");
         U::CReqBegin begin(&t.host.UI());
         EXPECT_TRUE(t.Ask(begin).empty());
         // Asked a second time to show that the silence lasts and is not a single lost answer.
         EXPECT_TRUE(t.Ask(begin).empty());
         // Unanswered is not the same as Ignored: the display protocol is offered here, but its
         // requests get no reply.
         EXPECT_EQ(t.synth->GetRecord().messages.back().outcome, Outcome::Unanswered);
         EXPECT_TRUE(t.Update({.useDisplay = false}).completed);
     }},
    {"no-os-version",
     [](ScenarioTest& t) {
         t.Start("no-os-version");
         EXPECT_EQ(t.VersionSpec(0).at(0), 3u);
         // Only the OS version is withheld, with result 3. The loader's own version is still
         // given, and no-boot-version is the reverse of this.
         EXPECT_EQ(t.VersionSpec(4).at(0), 0u);
     }},
    {"no-boot-version",
     [](ScenarioTest& t) {
         t.Start("no-boot-version");
         EXPECT_EQ(t.VersionSpec(0).at(0), 0u);
         EXPECT_EQ(t.VersionSpec(4).at(0), 3u);
     }},
    {"silent-during-erase",
     [](ScenarioTest& t) {
         t.StartInLoader("silent-during-erase");
         const UpdateOutcome update = t.Update();
         EXPECT_EQ(update.stoppedAt, "CReqErase");
         EXPECT_EQ(update.erases, 2);
         // An empty list tells silence from a refusal, which would leave an acknowledgement with a
         // result other than 0. Two erases, blocks 0 and 1, come before the update stops.
         EXPECT_TRUE(update.lastReplies.empty());
         EXPECT_EQ(t.synth->GetRecord().eraseRequests, (std::vector<uint32_t>{0, 1}));
     }},
    {"refuses-erase",
     [](ScenarioTest& t) {
         t.StartInLoader("refuses-erase");
         const UpdateOutcome update = t.Update();
         EXPECT_EQ(update.stoppedAt, "CReqErase");
         // The whole reply is compared, so the update must have stopped on an answer that arrived
         // and carries this very result.
         EXPECT_EQ(update.lastReplies, std::vector<Reply>{Ack(kIT, "CAckErase", kScenario)});
     }},
    {"refuses-transfer-begin",
     [](ScenarioTest& t) {
         t.StartInLoader("refuses-transfer-begin");
         const UpdateOutcome update = t.Update();
         EXPECT_EQ(update.stoppedAt, "CReqXfrBegin");
         // All ten blocks are erased before the transfer begins, so a refusal at this step comes
         // after the erasing is done.
         EXPECT_EQ(update.erases, 10);
         EXPECT_EQ(update.lastReplies, std::vector<Reply>{Ack(kIT, "CAckXfrBegin", kScenario)});
     }},
    {"refuses-data",
     [](ScenarioTest& t) {
         t.StartInLoader("refuses-data");
         const UpdateOutcome update = t.Update();
         EXPECT_EQ(update.stoppedAt, "CReqXfrData");
         // Four blocks go through before the refusal, so the failure falls within a transfer that
         // had started well.
         EXPECT_EQ(update.dataBlocks, 4);
         EXPECT_EQ(update.lastReplies, std::vector<Reply>{Ack(kIT, "CAckXfrData", kScenario)});
     }},
    {"bad-checksum",
     [](ScenarioTest& t) {
         t.StartInLoader("bad-checksum");
         const UpdateOutcome update = t.Update();
         EXPECT_EQ(update.stoppedAt, "CReqXfrEnd");
         EXPECT_EQ(update.lastReplies, std::vector<Reply>{Ack(kIT, "CAckXfrEnd", kChecksum)});
         // No attempt to install is recorded at all, because the transfer did not end well. A
         // container that arrives whole but is broken inside does leave an entry, marked as not
         // installed.
         EXPECT_TRUE(t.synth->GetRecord().installs.empty());
     }},
    {"empty-memory-list",
     [](ScenarioTest& t) {
         t.StartInLoader("empty-memory-list");
         EXPECT_EQ(t.MemoryInfo(), (std::vector<uint32_t>{0, 0, 0}));
     }},
    {"zero-block-size",
     [](ScenarioTest& t) {
         t.StartInLoader("zero-block-size");
         EXPECT_EQ(t.MemoryInfo(), (std::vector<uint32_t>{1, 0x30100000, 0x100000, 0, 0, 0}));
     }},
    {"wrong-version-after-restart",
     [](ScenarioTest& t) {
         t.StartInLoader("wrong-version-after-restart");
         ASSERT_TRUE(t.Update().completed);
         t.Reboot(C::kImageOS);
         // The container holds build 370 and the instrument reports 371, so the update completes
         // and only the check after the restart can tell the difference.
         EXPECT_EQ(t.VersionSpec(0), (std::vector<uint32_t>{0, 314, 371}));
         t.host.Close();
         // Identification must give the same wrong build as the control protocol, or the two ways
         // of asking would contradict each other.
         EXPECT_EQ(t.host.Identify(t.synth->Path()).Word(Olvar::USB::OsBuildRequest), 371);
     }},
    {"never-leaves",
     [](ScenarioTest& t) {
         t.Start("never-leaves");
         // Kept for comparison: a reboot would give the instrument a new path, so an unchanged one
         // shows that it stayed where it was.
         const std::string path = t.synth->Path();
         C::CReqReboot reboot(&t.host.Ctrl(), C::kImageUpdateLoader);
         EXPECT_TRUE(t.Ask(reboot).empty());
         EXPECT_FALSE(t.host.DeviceLeft());
         EXPECT_EQ(t.synth->Path(), path);
         EXPECT_EQ(t.ImageKind(), 0u);
     }},
    {"never-returns",
     [](ScenarioTest& t) {
         t.Start("never-returns");
         C::CReqReboot reboot(&t.host.Ctrl(), C::kImageUpdateLoader);
         EXPECT_TRUE(t.Ask(reboot).empty());
         EXPECT_TRUE(t.host.DeviceLeft());
         t.host.Close();
         // Lets the bus finish whatever is still pending, so that a return already under way would
         // show up before the checks below.
         t.bus.Settle();
         EXPECT_FALSE(t.synth->IsPlugged());
         EXPECT_TRUE(t.bus.Devices().empty()); // neither in its loader nor in its OS
     }},
    {"never-returns-from-restart",
     [](ScenarioTest& t) {
         // The first reboot, into the loader, has to work. Only the one back to the OS after a
         // completed update does not bring the instrument back.
         t.StartInLoader("never-returns-from-restart");
         ASSERT_TRUE(t.Update().completed);
         C::CReqReboot reboot(&t.host.Ctrl(), C::kImageOS);
         EXPECT_TRUE(t.Ask(reboot).empty());
         EXPECT_TRUE(t.host.DeviceLeft());
         t.host.Close();
         t.bus.Settle();
         EXPECT_FALSE(t.synth->IsPlugged());
         EXPECT_TRUE(t.bus.Devices().empty());
     }},
    {"unplugged-during-transfer",
     [](ScenarioTest& t) {
         t.StartInLoader("unplugged-during-transfer");
         const UpdateOutcome update = t.Update();
         EXPECT_EQ(update.stoppedAt, "CReqXfrData");
         // The host counts a block once it is acknowledged, and the instrument counts it on
         // arrival. The 20th block arrives but its answer does not, hence 19 here and 20 in the
         // record below.
         EXPECT_EQ(update.dataBlocks, 19);
         EXPECT_TRUE(t.host.DeviceLeft());
         EXPECT_FALSE(t.synth->IsPlugged());
         t.host.Close();
         t.bus.Settle();
         EXPECT_TRUE(t.bus.Devices().empty()); // and it stays away
         EXPECT_EQ(t.synth->GetRecord().transfer.dataBlocks, 20);
     }},
    {"corrupt-reply",
     [](ScenarioTest& t) {
         t.StartInLoader("corrupt-reply");
         const UpdateOutcome update = t.Update();
         EXPECT_EQ(update.stoppedAt, "CReqXfrData");
         EXPECT_EQ(update.dataBlocks, 4);
         EXPECT_EQ(t.host.FrameResults().back(), 2u); // CRC error
         // All 20 bytes arrived, so it is the check and not the length that fails. In short-reply
         // only 10 bytes come and the result is 3 instead.
         EXPECT_EQ(t.host.Frames().back().size(), 20u);
     }},
    {"short-reply",
     [](ScenarioTest& t) {
         t.StartInLoader("short-reply");
         const UpdateOutcome update = t.Update();
         EXPECT_EQ(update.stoppedAt, "CReqXfrData");
         EXPECT_EQ(t.host.Frames().back().size(), 10u);
         EXPECT_EQ(t.host.FrameResults().back(), 3u); // size error
     }},
    {"held-by-other-program",
     [](ScenarioTest& t) {
         // Plugged in directly, because Start would also open the device, and here the open itself
         // is what must fail.
         t.synth = CVirtualInstrument::Plug(t.bus, Scenario("held-by-other-program"));
         t.bus.Settle();
         EXPECT_EQ(t.host.Open(t.synth->Path()), Platform::Err::Busy);
         EXPECT_EQ(t.host.Identify(t.synth->Path()).openError, Platform::Err::Busy);
     }},
    {"not-answering",
     [](ScenarioTest& t) {
         // It opens, but no request is answered: nothing of it can be read.
         t.synth = CVirtualInstrument::Plug(t.bus, Scenario("not-answering"));
         t.bus.Settle();
         const Identification identity = t.host.Identify(t.synth->Path());
         EXPECT_EQ(identity.openError, 0);
         // Zero is what the field holds before anything is read. The device opens without an
         // error, so only the missing answers show that something is wrong.
         EXPECT_EQ(identity.productId, 0u);
         EXPECT_TRUE(identity.vendor.empty());
         EXPECT_EQ(identity.serial, "(failed)");
     }},
    {"no-permission",
     [](ScenarioTest& t) {
         // Identified from what the system knows of it, but not opened for transfers.
         t.synth = CVirtualInstrument::Plug(t.bus, Scenario("no-permission"));
         t.bus.Settle();
         const Identification identity = t.host.Identify(t.synth->Path());
         EXPECT_EQ(identity.openError, 0);
         EXPECT_EQ(identity.productId, 7u);
         // Identifying works and opening does not, so a host can name the instrument it may not
         // use.
         EXPECT_EQ(t.host.Open(t.synth->Path()), Platform::Err::NoPermission);
     }},
    {"up-to-date",
     [](ScenarioTest& t) {
         t.synth = CVirtualInstrument::Plug(t.bus, Scenario("up-to-date"));
         t.bus.Settle();
         const Identification identity = t.host.Identify(t.synth->Path());
         // The same version and build as the embedded container, so an update would change
         // nothing.
         EXPECT_EQ(identity.Word(Olvar::USB::OsVersionRequest), 314);
         EXPECT_EQ(identity.Word(Olvar::USB::OsBuildRequest), 370);
     }},
    {"newer-os",
     [](ScenarioTest& t) {
         t.synth = CVirtualInstrument::Plug(t.bus, Scenario("newer-os"));
         t.bus.Settle();
         const Identification identity = t.host.Identify(t.synth->Path());
         // Version 316 build 402 is above the container's 314 build 370, so installing the
         // container would be a step back.
         EXPECT_EQ(identity.Word(Olvar::USB::OsVersionRequest), 316);
         EXPECT_EQ(identity.Word(Olvar::USB::OsBuildRequest), 402);
     }},
    {"tiny-buffer",
     [](ScenarioTest& t) {
         t.StartInLoader("tiny-buffer");
         EXPECT_EQ(t.ImageKind(), 4u); // 18 bytes fit
         I::CReqErase erase(&t.host.IT()); // 26 bytes do not
         EXPECT_TRUE(t.Ask(erase).empty());
         // Exactly one: the requests sent before, among them the reboot into the loader, all fit
         // into the 22 bytes.
         EXPECT_EQ(t.synth->GetRecord().rejected.size(), 1u);
         t.host.Close();
         EXPECT_EQ(t.host.Identify(t.synth->Path()).MessageBufferSize(), 22u);
     }},
    {"huge-buffer",
     [](ScenarioTest& t) {
         t.StartInLoader("huge-buffer");
         // A block of 65,536 data bytes with its 22 bytes of overhead is 65,558 bytes, well within
         // the buffer of 100,000.
         const UpdateOutcome update = t.Update({.blockSize = 65536});
         ASSERT_TRUE(update.completed);
         // The container is 615,175 to 619,248 bytes long, as its 152 blocks of 4074 bytes show.
         // Nine blocks of 65,536 hold 589,824, which is too few, so it takes ten.
         EXPECT_EQ(update.dataBlocks, 10);
         t.host.Close();
         EXPECT_EQ(t.host.Identify(t.synth->Path()).MessageBufferSize(), 100000u);
     }},
};

// Test names may hold only letters, digits and underscores, so the dashes of the scenario names
// are replaced.
INSTANTIATE_TEST_SUITE_P(Named, ScenarioTest, ::testing::ValuesIn(kCases), [](const auto& p) {
    std::string name = p.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

// Checks one direction only: a registered scenario without a case fails here. A case for a
// scenario that is not registered fails in its own test, where Scenario throws.
TEST(ScenarioCoverage, EveryScenarioHasABehaviourTest)
{
    std::vector<std::string_view> tested;
    for (const ScenarioCase& c : kCases)
        tested.emplace_back(c.name);
    for (const ScenarioInfo& info : ScenarioList())
        EXPECT_NE(std::find(tested.begin(), tested.end(), info.name), tested.end()) << info.name;
}
}
}
