// The virtual instrument from the host's side: identity, the control protocol in each image,
// reboots as new devices, a whole update of the embedded container and what the loader
// installs, the framing check, interrupt packets, the trace interface, the realistic timeline.
#include "Fixture.h"

#include <thread>

#include "olvar/usb/USBDriver.h"
#include "platform/SystemError.h"
#include "tests/support/Frame.h"
#include "tarka/protocol/it/ITMessages.h"
#include "tarka/protocol/ui/UIMessages.h"
#include "tools/cab/CabTool.h"

#include <algorithm>

namespace InstrumentTest
{
namespace
{
namespace C = Tarka::Protocol::Ctrl;
namespace I = Tarka::Protocol::IT;
namespace U = Tarka::Protocol::UI;
using Instrument::Outcome;
using namespace Olvar::USB;

using TestSupport::MakeFrame;

// ---- Identity

struct IdentityCase
{
    // The name becomes the suffix of the generated test name, so it has to stay unique within the
    // suite.
    const char* name;
    bool startsInLoader;
    // The expected answer to ImageTypeRequest: 0 while the OS runs, 4 while the loader runs. These
    // are the same numbers the control protocol uses as image kinds.
    uint16_t imageType;
};

class IdentityTest : public InstrumentFixture, public ::testing::WithParamInterface<IdentityCase>
{
};

// Reads everything through Identify without opening the device for transfers, as a host does when
// it first sees it. Both images must give the same identity; only the image type may differ.
TEST_P(IdentityTest, AnswersEveryIdentificationRequestWithItsExactLength)
{
    Settings settings;
    settings.startsInLoader = GetParam().startsInLoader;
    PlugIn(settings);
    const Identification id = host.Identify(synth->Path());

    ASSERT_EQ(id.openError, 0);
    EXPECT_EQ(id.vendorId, MakerVendorId());
    EXPECT_EQ(id.productId, 7);
    EXPECT_EQ(id.manufacturer, "Tavrin Audio AB");
    EXPECT_EQ(id.product, "Vorla Ostrel 3");
    EXPECT_EQ(id.serial, settings.serial);
    EXPECT_EQ(id.interfaceName, "Control");
    EXPECT_EQ(id.Description(), settings.description);
    // The two-byte answers are checked for length as well as value, because Identification keeps
    // as many bytes as came. A request with no entry makes at() throw, which fails the test.
    for (const uint8_t request : {VendorWord0Request, VendorWord1Request, ImageTypeRequest,
                                  BuildTypeRequest, OsVersionRequest, OsBuildRequest, ModeRequest})
        EXPECT_EQ(id.vendor.at(request).size(), 2u) << "request " << int{request};
    EXPECT_EQ(id.vendor.at(MessageBufferRequest).size(), 4u);
    // Mode 0 marks the main interface; the trace interface of the same instrument answers 1.
    EXPECT_EQ(id.Word(ModeRequest), 0);
    EXPECT_EQ(id.Word(ImageTypeRequest), GetParam().imageType);
    EXPECT_EQ(id.Word(OsVersionRequest), 312);
    EXPECT_EQ(id.Word(OsBuildRequest), 361);
    EXPECT_EQ(id.MessageBufferSize(), 4096u);
}

// The same checks run once per image: the OS reports type 0, the loader type 4.
INSTANTIATE_TEST_SUITE_P(Images, IdentityTest,
                         ::testing::Values(IdentityCase{"OS", false, 0}, IdentityCase{"Loader", true, 4}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(InstrumentFixture, MessageBufferSizeIsSettable)
{
    Settings settings;
    // A value that differs from the usual 4096, so the answer must come from the settings and not
    // from a constant.
    settings.messageBufferSize = 1234;
    PlugIn(settings);
    EXPECT_EQ(host.Identify(synth->Path()).MessageBufferSize(), 1234u);
}

TEST_F(InstrumentFixture, TraceInterfaceSitsBesideTheMainOneAndFollowsItThroughAReboot)
{
    Settings settings;
    settings.traceInterface = true;
    Connect(settings);
    // Enumerates anew on each call, because a reboot replaces the device and an earlier list would
    // still hold the old path.
    const auto traces = [&] {
        std::vector<USBInterfaceEntry> entries;
        bus.EnumerateInterfaces(TraceClassGuid, entries);
        return entries;
    };
    ASSERT_EQ(traces().size(), 1u);
    const std::string tracePath = traces()[0].path;
    // The two paths may differ only in their last character, so both are compared without it. This
    // ties the trace interface to the same instrument.
    EXPECT_EQ(tracePath.substr(0, tracePath.size() - 1), synth->Path().substr(0, synth->Path().size() - 1));
    const Identification trace = host.Identify(tracePath);
    EXPECT_EQ(trace.productId, 7);
    EXPECT_EQ(trace.Word(ModeRequest), 1);
    EXPECT_EQ(trace.interfaceName, "Trace");

    Reboot(C::kImageUpdateLoader);
    // Still exactly one entry: the old trace interface has gone with the old device and did not
    // stay beside the new one.
    ASSERT_EQ(traces().size(), 1u);
    EXPECT_NE(traces()[0].path, tracePath); // a new device
    EXPECT_EQ(host.Identify(traces()[0].path).Word(ImageTypeRequest), 4);
}

// ---- Control protocol and reboots

TEST_F(InstrumentFixture, RunningItsOsItSpeaksOnlyTheControlProtocol)
{
    Connect();
    C::CQryVersion version(&host.Ctrl());
    const auto replies = Ask(version);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].name, "CRpyVersion");
    // Image kind 0 means the OS is what answers. The loader answers the same query with 4.
    EXPECT_EQ(replies[0].fields[C::CRpyVersion::kImageKindField], 0u);

    struct
    {
        // The kind asked about, followed by the expected result, version and build. Kinds 0 and 4
        // are known and give result 0; kind 1 gives result 3 with both numbers set to 0xFFFF.
        uint32_t kind;
        std::vector<uint32_t> expected;
    } const cases[] = {{0, {0, 312, 361}}, {4, {0, 105, 42}}, {1, {3, 0xFFFF, 0xFFFF}}};
    for (const auto& c : cases)
    {
        C::CQryVersionSpec query(&host.Ctrl(), c.kind);
        EXPECT_EQ(Ask(query), (std::vector<Reply>{{kCtrl, "CRpyVersionSpec", c.expected}}))
            << "image kind " << c.kind;
    }

    C::CQryProtocol protocols(&host.Ctrl());
    // The reply is a flat list of protocol id and version pairs. Here it holds one pair, the
    // control protocol 7 at version 0.
    EXPECT_EQ(Ask(protocols), (std::vector<Reply>{{kCtrl, "CRpyProtocol", {7, 0}}}));

    I::CQryInfo info(&host.IT());
    // An empty result proves silence, because the exchange returns only when the bus has nothing
    // left to do. The record then shows that the message did arrive and was ignored, not lost on
    // the way.
    EXPECT_TRUE(Ask(info).empty());
    EXPECT_EQ(synth->GetRecord().messages.back().outcome, Outcome::Ignored);
}

TEST_F(InstrumentFixture, RebootsLeaveTheBusAndComeBackAsANewDeviceRunningTheImageAskedFor)
{
    Connect();
    // Kept from before the reboot, since synth->Path() changes when the instrument comes back as a
    // new device.
    const std::string osPath = synth->Path();

    Reboot(C::kImageUpdateLoader);
    EXPECT_NE(synth->Path(), osPath);
    EXPECT_EQ(synth->Running(), RunningImage::Loader);
    // The reboot helper has opened the new device again, so a second open for identification is
    // turned down.
    EXPECT_EQ(host.Identify(synth->Path()).openError, Platform::Err::Busy); // we hold it
    C::CQryVersion version(&host.Ctrl());
    EXPECT_EQ(Ask(version).at(0).fields[C::CRpyVersion::kImageKindField], 4u);
    C::CQryProtocol protocols(&host.Ctrl());
    // Three pairs in the loader: protocol 2 at version 1, 6 at version 1 and 7 at version 0. Image
    // transfer and display are therefore offered only after the reboot.
    EXPECT_EQ(Ask(protocols), (std::vector<Reply>{{kCtrl, "CRpyProtocol", {2, 1, 6, 1, 7, 0}}}));

    Reboot(C::kImageOS);
    EXPECT_EQ(synth->Running(), RunningImage::OS);
    // The query built before the second reboot is sent again. It belongs to the host's protocol
    // object and not to a device, so it outlives the change of device.
    EXPECT_EQ(Ask(version).at(0).fields[C::CRpyVersion::kImageKindField], 0u);

    const Instrument::Record record = synth->GetRecord();
    EXPECT_EQ(record.rebootRequests, (std::vector<uint32_t>{4, 0}));
    // One entry more than there were reboot requests, because the first start when it was plugged
    // in counts as a boot too.
    EXPECT_EQ(record.boots, (std::vector<RunningImage>{RunningImage::OS, RunningImage::Loader, RunningImage::OS}));
    // After two reboots a single device is left, so each new device took the place of the one
    // before.
    EXPECT_EQ(bus.Devices().size(), 1u);
}

TEST_F(InstrumentFixture, RebootToAnUnknownImageKindIsIgnored)
{
    Connect();
    // Kind 2 is neither the OS (0) nor the loader (4). The instrument must stay on the bus and
    // keep the connection, not reboot into something else.
    C::CReqReboot reboot(&host.Ctrl(), 2);
    EXPECT_TRUE(Ask(reboot).empty());
    EXPECT_FALSE(host.DeviceLeft());
    EXPECT_EQ(synth->GetRecord().messages.back().outcome, Outcome::Ignored);
}

// ---- A whole update

TEST_F(InstrumentFixture, FullUpdateOfTheEmbeddedContainerInstallsItsOsAndReportsItAfterTheRestart)
{
    Connect();
    Reboot(C::kImageUpdateLoader);
    // The update speaks the image transfer protocol, which only the loader answers, hence the
    // reboot before it.
    const UpdateOutcome update = RunUpdate(host, Container());
    ASSERT_TRUE(update.completed) << "stopped at " << update.stoppedAt;
    EXPECT_EQ(update.erases, 10);
    // At 4074 data bytes per block, 152 blocks mean a container of 615,175 to 619,248 bytes.
    // Another container or block size changes this number.
    EXPECT_EQ(update.dataBlocks, 152);

    Instrument::Record record = synth->GetRecord();
    // Must be an ASSERT: the comparison below reads as many flash bytes as the container has and
    // would run past the end of a shorter flash.
    ASSERT_GE(record.flash.size(), Container().size());
    EXPECT_TRUE(std::equal(Container().begin(), Container().end(), record.flash.begin()));
    // Each block is erased once and in rising order, which a count of ten alone would not show.
    EXPECT_EQ(record.eraseRequests, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_EQ(record.installs.size(), 1u);
    EXPECT_TRUE(record.installs[0].installed) << record.installs[0].reason;
    // The record names the new version as soon as the container is unpacked, while the version
    // query further down still gives the old one.
    EXPECT_EQ(record.installedVersion, 314);
    EXPECT_EQ(record.installedBuild, 370);
    EXPECT_EQ(record.display.texts, (std::vector<std::string>{"Erasing...", "Receiving..."}));
    EXPECT_EQ(record.display.progress.front(), 0u);
    EXPECT_EQ(record.display.progress.back(), 100u);
    EXPECT_EQ(record.display.begins, 1);
    EXPECT_EQ(record.display.ends, 1);
    // Covers the whole conversation, the reboot request included: not one message was ignored or
    // left unanswered.
    for (const Instrument::ReceivedMessage& message : record.messages)
        EXPECT_EQ(message.outcome, Outcome::Accepted) << message.name;

    // Not before the restart.
    C::CQryVersionSpec os(&host.Ctrl(), C::kImageOS);
    // The loader answers here, and it still reports the OS that was there before the update, 312
    // build 361.
    EXPECT_EQ(Ask(os).at(0).fields, (std::vector<uint32_t>{0, 312, 361}));

    Reboot(C::kImageOS);
    EXPECT_EQ(Ask(os).at(0).fields, (std::vector<uint32_t>{0, 314, 370}));
    // The device has to be released first. While the host holds it, identification gets Busy
    // instead of the answers.
    host.Close();
    const Identification id = host.Identify(synth->Path());
    EXPECT_EQ(id.Word(OsVersionRequest), 314);
    EXPECT_EQ(id.Word(OsBuildRequest), 370);
    EXPECT_EQ(id.Word(ImageTypeRequest), 0);
}

TEST_F(InstrumentFixture, ContainerBuiltWithAnotherVersionInstallsThatVersion)
{
    std::string error;
    // Uses version 315 build 371, found neither in the instrument's first OS (312, 361) nor in the
    // embedded container (314, 370), so the reported version must come from this container.
    const auto container = CabTool::BuildContainer(
        "image 0\nversion 315\nbuild 371\nsection CODE\naddress 0x30000400\nsize 70000\n"
        "stored plain\npayload generated 7\n",
        ".", error);
    ASSERT_TRUE(container) << error;
    Settings settings;
    // Starting in the loader saves the first reboot, so the update can begin at once.
    settings.startsInLoader = true;
    Connect(settings);
    ASSERT_TRUE(RunUpdate(host, *container).completed);
    Reboot(C::kImageOS);
    C::CQryVersionSpec os(&host.Ctrl(), C::kImageOS);
    EXPECT_EQ(Ask(os).at(0).fields, (std::vector<uint32_t>{0, 315, 371}));
}

struct BrokenContainer
{
    const char* name;
    size_t offset; // byte changed
    // The exact text the instrument records. It shows which check found the damage, not merely
    // that one did.
    const char* reason;
};

class BrokenContainerTest : public InstrumentFixture, public ::testing::WithParamInterface<BrokenContainer>
{
};

// The transfer itself is good (every byte arrived, the sum matches), so the end is accepted;
// unpacking then finds the container broken and keeps the OS it has.
TEST_P(BrokenContainerTest, TransfersButIsNotInstalled)
{
    // A copy, so the damage stays within this test and the container the other tests use is left
    // as it is.
    Bytes container(Container().begin(), Container().end());
    // XOR with a value other than zero changes the byte whatever it held, so no case can pass by
    // writing back the same value.
    container[GetParam().offset] ^= 0x5A;
    Settings settings;
    settings.startsInLoader = true;
    Connect(settings);
    ASSERT_TRUE(RunUpdate(host, container).completed);

    const Instrument::Record record = synth->GetRecord();
    ASSERT_EQ(record.installs.size(), 1u);
    EXPECT_FALSE(record.installs[0].installed);
    EXPECT_EQ(record.installs[0].reason, GetParam().reason);
    // The flash holds the damaged bytes as they were sent: the check comes after writing and does
    // not undo it.
    EXPECT_TRUE(std::equal(container.begin(), container.end(), record.flash.begin()));

    Reboot(C::kImageOS);
    C::CQryVersionSpec os(&host.Ctrl(), C::kImageOS);
    EXPECT_EQ(Ask(os).at(0).fields, (std::vector<uint32_t>{0, 312, 361}));
}

// The offsets lie ever deeper, so that each case passes the checks before its own: byte 11 is in
// the container table, byte 132 in the OS image header and byte 1756 in the section data.
INSTANTIATE_TEST_SUITE_P(
    Damage, BrokenContainerTest,
    ::testing::Values(BrokenContainer{"TableEntriesOverlap", 11, "container table not valid"},
                      BrokenContainer{"HeaderChecksum", 0x20 + 100, "OS image header checksum does not match"},
                      BrokenContainer{"SectionBytes", 0x20 + 0x2D4 + 1000, "OS image section checksum does not match"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Framing

struct FramingCase
{
    const char* name;
    Bytes transfer;
    // The code the instrument records for the transfer: 2 for the CRC, 3 for the size, 4 for the
    // protocol id.
    uint32_t code;
};

class FramingTest : public InstrumentFixture, public ::testing::WithParamInterface<FramingCase>
{
};

TEST_P(FramingTest, TransferThatFailsTheCheckIsCountedAndNotAnswered)
{
    Connect();
    EXPECT_TRUE(host.ExchangeRaw(GetParam().transfer).empty());
    const Instrument::Record record = synth->GetRecord();
    // Nothing else is sent after connecting, so the one entry must be this transfer. It must be
    // missing from the messages, which hold only what passed the check.
    ASSERT_EQ(record.rejected.size(), 1u);
    EXPECT_EQ(record.rejected[0].code, GetParam().code);
    EXPECT_EQ(record.rejected[0].size, GetParam().transfer.size());
    EXPECT_TRUE(record.messages.empty());
}

// A good frame without payload, 18 bytes long, from which the cases below derive most of their bad
// ones.
const Bytes kQueryVersion = MakeFrame(7, 0, 0, {});

// Takes the bytes by value, so the shared good frame is not changed. An offset past the end
// throws.
Bytes With(Bytes bytes, size_t at, uint8_t value)
{
    bytes.at(at) = value;
    return bytes;
}

// BadCrc flips one bit of the last byte, and LengthWordDiffers announces 19 bytes where 18 arrive.
// The largest frame has 4079 payload bytes plus 18 of framing, 4097 in all, one more than the
// buffer takes. It is refused for that alone, so its code is 0.
INSTANTIATE_TEST_SUITE_P(
    Faults, FramingTest,
    ::testing::Values(FramingCase{"BadCrc", With(kQueryVersion, 17, kQueryVersion[17] ^ 1), 2},
                      FramingCase{"LengthWordDiffers", With(kQueryVersion, 3, 19), 3},
                      FramingCase{"ShorterThanAFrame", Bytes(kQueryVersion.begin(), kQueryVersion.begin() + 10), 3},
                      FramingCase{"Empty", Bytes{}, 3},
                      FramingCase{"ProtocolIdOutOfRange", MakeFrame(15, 0, 0, {}), 4},
                      FramingCase{"LargerThanTheMessageBuffer", MakeFrame(7, 0, 0, Bytes(4096 - 17, 0)), 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(InstrumentFixture, FrameOfExactlyTheMessageBufferSizeIsTaken)
{
    Settings settings;
    settings.startsInLoader = true;
    Connect(settings);
    I::CReqErase erase(&host.IT());
    ASSERT_EQ(Ask(erase).size(), 1u);
    // The message needs 22 bytes besides its data, so 4074 data bytes make a frame of exactly
    // 4096. One byte more would belong to the rejected case above.
    const Bytes data(4096 - 22, 0x11);
    I::CReqXfrData block(&host.IT());
    block.SetData(data.data(), static_cast<uint32_t>(data.size()));
    // Built after the data block but sent before it. The order on the wire is erase, begin, data,
    // as in a whole update.
    I::CReqXfrBegin begin(&host.IT());
    begin.SetAddress(settings.regionAddress);
    begin.SetLength(static_cast<uint32_t>(data.size()));
    ASSERT_EQ(Ask(begin).at(0).fields[0], 0u);
    EXPECT_EQ(Ask(block), (std::vector<Reply>{{kIT, "CAckXfrData", {0}}}));
}

// ---- Interrupt packets

TEST_F(InstrumentFixture, QueuesStatusPacketsWhileOpenedShowingTheImageAndTheStep)
{
    Settings settings;
    settings.startsInLoader = true;
    Connect(settings);
    I::CReqErase erase(&host.IT());
    ASSERT_EQ(Ask(erase).at(0).fields[0], 0u);

    // Packets come out oldest first. The second byte is the image kind, 4 for the loader, and the
    // third changes from 0 to 1 when erasing starts.
    EXPECT_EQ(host.FetchPacket(), (Bytes{0x53, 4, 0, 0, 0, 0, 0, 0}));  // opened
    EXPECT_EQ(host.FetchPacket(), (Bytes{0x53, 4, 1, 0, 1, 0, 0, 0}));  // erasing
    // An empty packet means the queue is drained, so opening and erasing queued one packet each
    // and no more.
    EXPECT_EQ(host.FetchPacket(), Bytes{});
    EXPECT_EQ(synth->GetRecord().interruptPackets, 2);
}

TEST_F(InstrumentFixture, NoStatusPacketsForAHostThatHasNotOpenedIt)
{
    PlugIn();
    // Asks the device itself for its queue, because a host that has not opened it has nothing to
    // fetch packets with.
    EXPECT_EQ(synth->Device()->QueuedInterrupts(), 0u);
}

// ---- Realistic timeline

TEST(InstrumentRealistic, RebootTakesTimeButComesBackAndStatusPacketsKeepComing)
{
    // The bus is declared first and so destroyed last: the host keeps a reference to it.
    CVirtualBus bus(Timeline::Realistic);
    CHost host(bus);
    auto synth = CVirtualInstrument::Plug(bus, Instrument::Scenario("normal"));
    EXPECT_EQ(synth->GetTimeline(), Timeline::Realistic);
    // On this timeline the instrument may take a while to appear, and its path is needed for
    // opening, so the test waits first.
    ASSERT_TRUE(host.WaitFor([&] { return synth->IsPlugged(); }));
    ASSERT_EQ(host.Open(synth->Path()), 0);
    // Nothing is sent while waiting, so a second packet shows that they come with time and not
    // only as answers.
    EXPECT_TRUE(host.WaitFor([&] { return synth->GetRecord().interruptPackets >= 2; }));

    C::CReqReboot reboot(&host.Ctrl(), C::kImageUpdateLoader);
    host.Exchange(reboot);
    ASSERT_TRUE(host.FollowReboot(*synth));
    EXPECT_EQ(synth->Running(), RunningImage::Loader);
    host.Close();
}

// The demo's cable pulled while the instrument is away for its reboot: the reboot does not
// bring it back, the cable stays out until it is plugged in.
TEST(InstrumentRealistic, ACablePulledDuringARebootStaysOutUntilPluggedIn)
{
    CVirtualBus bus(Timeline::Realistic);
    CHost host(bus);
    auto synth = CVirtualInstrument::Plug(bus, Instrument::Scenario("normal"));
    ASSERT_TRUE(host.WaitFor([&] { return synth->IsPlugged(); }));
    ASSERT_EQ(host.Open(synth->Path()), 0);
    C::CReqReboot reboot(&host.Ctrl(), C::kImageUpdateLoader);
    host.Exchange(reboot);
    // The cable must be pulled after the instrument has left and before it returns. Without this
    // wait the unplugging would hit a device still on the bus, which is a different case.
    ASSERT_TRUE(host.WaitFor([&] { return !synth->IsPlugged(); }));
    host.Close();
    synth->Unplug();
    // The reboot would have brought it back 1.5 s after it left.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The sleep of 2.5 s outlasts the return due after 1.5 s by a full second, so an instrument
    // still absent here is not merely late.
    EXPECT_FALSE(synth->IsPlugged());
    EXPECT_TRUE(bus.Devices().empty());
    // Shows that the instrument is still usable: plugging it in by hand brings it back although
    // the reboot did not.
    synth->PlugIn();
    EXPECT_TRUE(host.WaitFor([&] { return synth->IsPlugged(); }));
}

TEST(InstrumentRealistic, InstantBusMakesARealisticInstrumentInstant)
{
    CVirtualBus bus(Timeline::Instant);
    // Asks for the realistic timeline explicitly, and the bus's own must win.
    auto synth = CVirtualInstrument::Plug(bus, Settings(), Timeline::Realistic);
    EXPECT_EQ(synth->GetTimeline(), Timeline::Instant);
}
}
}
