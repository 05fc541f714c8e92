// A whole update of the embedded container through everything a real instrument meets: engine,
// image-transfer driver, protocols, USB message port, stream, factory, manager, the libusb
// backend, libusb and usbfs requests, against the virtual instrument behind emulated usbfs
// nodes, through both reboots. The same update on the virtual bus alone is the reference: the
// window must see the same, and the wire must carry the same transfers.
#include <chrono>
#include <cstdio>
#include <map>

#include <linux/usbdevice_fs.h>

#include "LibusbFixture.h"
#include "e2e/Stack.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "tarka/protocol/ctrl/CtrlMessages.h"
#include "tests/support/Frame.h"

namespace LibusbTest
{
namespace
{
using Instrument::RunningImage;

// Counts the bulk transfers the manager starts and the bulk reads that bring data.
class CWireTap final : public CForwardingUSBBackend, private IUSBCompletionSink
{
public:
    using CForwardingUSBBackend::CForwardingUSBBackend;

    int BindCompletions(USBHandle handle, IUSBCompletionSink* sink, uint8_t key) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_sinks[handle] = sink;
        }
        return Inner().BindCompletions(handle, this, key);
    }
    int SubmitBulkWrite(USBHandle handle, const uint8_t* data, uint32_t length) override
    {
        ++writes;
        return Inner().SubmitBulkWrite(handle, data, length);
    }

    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> reads{0};

private:
    void Post(const USBCompletion& completion) override
    {
        if (completion.transfer == USBTransfer::Read && completion.bytes > 0 && completion.error == 0)
            ++reads;
        IUSBCompletionSink* sink = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            sink = m_sinks[completion.handle];
        }
        if (sink)
            sink->Post(completion);
    }

    std::mutex m_lock;
    std::map<USBHandle, IUSBCompletionSink*> m_sinks;
};

// A version reply (imageKind 0) as the instrument sends it.
std::vector<uint8_t> StaleVersionReply()
{
    return TestSupport::MakeFrame(7, 0, Tarka::Protocol::Ctrl::CRpyVersion::kId, std::vector<uint8_t>(14, 0));
}

struct Outcome
{
    bool ready = false;
    bool started = false;
    bool settled = false;
    int state = -1;
    int confirmed = 0;
    std::vector<std::string> calls;
    std::string lastText;
    Instrument::Record record;
    double seconds = 0;
    uint64_t writes = 0;
    uint64_t reads = 0;
};

// The program below its window, as every front end builds it, on the backend given; the
// instrument is plugged into bus first, and visible() says when the backend can see it.
// prepare runs once the instrument is visible, before the program starts.
Outcome Update(CVirtualBus& bus, std::shared_ptr<IUSBBackend> backend, const std::function<bool()>& visible,
               const std::function<void(Instrument::CVirtualInstrument&)>& prepare = nullptr)
{
    Outcome outcome;
    auto tap = std::make_shared<CWireTap>(std::move(backend));
    SetBackend(tap);
    std::shared_ptr<Instrument::CVirtualInstrument> synth =
        Instrument::CVirtualInstrument::Plug(bus, Instrument::Scenario("normal"));
    EXPECT_TRUE(visible());
    if (prepare)
        prepare(*synth);

    E2E::ProgressRecorder progress;
    E2E::DoneRecorder done;
    wxEvtHandler events;
    CUpdateStack program(&events, &progress);
    const std::unique_ptr<CUpdateEngine>& engine = program.engine;
    engine->SetUpdateDoneTarget(&done);
    const std::vector<uint8_t> image = E2E::Container();
    const auto size = static_cast<uint32_t>(image.size());

    if (engine->CheckImage(image.data(), size))
        outcome.ready = TestSupport::RunUntil([&] {
            return engine->GetState() == CUpdateEngine::kIdle &&
                   std::find(progress.calls.begin(), progress.calls.end(), "E 1") != progress.calls.end();
        }, 30s);
    const auto start = std::chrono::steady_clock::now();
    if (outcome.ready)
        outcome.started = engine->StartUpdate(image.data(), size);
    if (outcome.started)
        outcome.settled = TestSupport::RunUntil([&] { return !engine->IsBusy(); }, 100s);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    outcome.state = engine->GetState();
    outcome.confirmed = done.count;
    outcome.calls = progress.calls;
    outcome.lastText = progress.LastText();
    outcome.writes = tap->writes;
    outcome.reads = tap->reads;
    program.TearDown();
    outcome.record = synth->GetRecord();
    synth.reset();
    SetBackend(nullptr);
    return outcome;
}
}

class CUpdateTest : public CLibusbTest
{
protected:
    explicit CUpdateTest(Timeline timeline = Timeline::Instant) : CLibusbTest(timeline), m_timeline(timeline) {}
    void UpdatesAsOnTheVirtualBus();

private:
    const Timeline m_timeline;
};

// The instrument as it really takes its time: reboots away for 1.5 s, 40 ms per erased block.
class CRealisticUpdateTest : public CUpdateTest
{
protected:
    CRealisticUpdateTest() : CUpdateTest(Timeline::Realistic) {}
};

void CUpdateTest::UpdatesAsOnTheVirtualBus()
{
    CVirtualBus referenceBus(m_timeline);
    const Outcome reference = Update(referenceBus, std::shared_ptr<IUSBBackend>(&referenceBus, [](IUSBBackend*) {}),
                                     [] { return true; });
    ASSERT_EQ(reference.lastText, "Update completed successfully.");

    const Outcome outcome = Update(*bus, backend, [&] {
        return WaitFor([&] { return Paths(GenericClassGuid).size() == 1; });
    });
    ASSERT_TRUE(outcome.ready);
    ASSERT_TRUE(outcome.started);
    ASSERT_TRUE(outcome.settled) << outcome.lastText;
    EXPECT_EQ(outcome.lastText, "Update completed successfully.");
    EXPECT_EQ(outcome.state, CUpdateEngine::kIdle);
    EXPECT_EQ(outcome.confirmed, 1);
    EXPECT_EQ(outcome.calls, reference.calls) << "the window sees what it sees on the virtual bus";

    // The instrument: one reboot each way, the update installed, the new version reported.
    const Instrument::Record& record = outcome.record;
    EXPECT_EQ(record.rebootRequests, (std::vector<uint32_t>{4, 0}));
    EXPECT_EQ(record.boots, (std::vector<RunningImage>{RunningImage::OS, RunningImage::Loader, RunningImage::OS}));
    ASSERT_FALSE(record.installs.empty());
    EXPECT_TRUE(record.installs.back().installed) << record.installs.back().reason;
    EXPECT_EQ(record.reportedVersion, 314);
    EXPECT_EQ(record.reportedBuild, 370);
    EXPECT_EQ(record.eraseRequests, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Its flash (the update region, from its start) holds the container, byte for byte.
    const std::vector<uint8_t> image = E2E::Container();
    EXPECT_EQ(record.installs.back().length, image.size());
    ASSERT_GE(record.flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), record.flash.begin())) << "the flash differs from the container";

    // Three enumerations (OS, loader, OS) on the same port, each at a new address.
    const std::vector<EmulatedNode> nodes = bridge->History();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[1].sysfsName, nodes[0].sysfsName);
    EXPECT_EQ(nodes[2].sysfsName, nodes[0].sysfsName);
    EXPECT_NE(nodes[1].address, nodes[0].address);
    EXPECT_NE(nodes[2].address, nodes[1].address);

    // The same transfers went over the wire on both paths.
    EXPECT_EQ(outcome.writes, reference.writes);
    EXPECT_EQ(outcome.reads, reference.reads);

    // No frame was ended with an empty packet, though some fill their last one: the instrument
    // saw no empty transfer.
    const std::vector<BulkOutRequest> requests = bridge->BulkOutRequests();
    const auto full = std::count_if(requests.begin(), requests.end(),
                                    [](const BulkOutRequest& r) { return r.length > 0 && r.length % 512 == 0; });
    const auto flagged = std::count_if(requests.begin(), requests.end(),
                                       [](const BulkOutRequest& r) { return (r.flags & USBDEVFS_URB_ZERO_PACKET) != 0; });
    EXPECT_GT(full, 0);
    EXPECT_EQ(flagged, 0);
    EXPECT_EQ(record.zeroLengthTransfers, 0);
    std::printf("%zu bulk OUT requests, %ld filling their last packet, %ld asking for an empty packet; "
                "empty transfers the instrument saw: %d\n",
                requests.size(), static_cast<long>(full), static_cast<long>(flagged), record.zeroLengthTransfers);

    const UsbfsCounters usbfs = bridge->Counters();
    std::printf("%s timeline, update over libusb/usbfs: %.2f s, %llu bulk OUT, %llu bulk IN with data, %llu usbfs requests "
                "(%llu control transfers, %llu interrupt packets); on the virtual bus: %.2f s, %llu OUT, %llu IN\n",
                m_timeline == Timeline::Instant ? "instant" : "realistic", outcome.seconds,
                static_cast<unsigned long long>(outcome.writes),
                static_cast<unsigned long long>(outcome.reads), static_cast<unsigned long long>(usbfs.ioctls),
                static_cast<unsigned long long>(usbfs.controlTransfers),
                static_cast<unsigned long long>(usbfs.interruptPackets), reference.seconds,
                static_cast<unsigned long long>(reference.writes), static_cast<unsigned long long>(reference.reads));
    RecordProperty("libusb_seconds", std::to_string(outcome.seconds));
    RecordProperty("virtual_seconds", std::to_string(reference.seconds));
}

TEST_F(CUpdateTest, EmbeddedContainerUpdatesTheInstrumentThroughBothRebootsAsOnTheVirtualBus)
{
    UpdatesAsOnTheVirtualBus();
}

TEST_F(CRealisticUpdateTest, EmbeddedContainerUpdatesTheInstrumentThroughBothRebootsAsOnTheVirtualBus)
{
    UpdatesAsOnTheVirtualBus();
}

// A reply the instrument queued for a program that has gone, and an interrupt pipe that stalls
// midway: neither may fail the update.
TEST_F(CUpdateTest, StaleReplyAtOpenAndAStalledInterruptPipeDoNotFailTheUpdate)
{
    const Outcome outcome = Update(
        *bus, backend, [&] { return WaitFor([&] { return Paths(GenericClassGuid).size() == 1; }); },
        [&](Instrument::CVirtualInstrument& synth) {
            synth.Device()->QueueBulkIn(StaleVersionReply());
            bridge->BreakInterruptPipe(InterruptFault::Stall, 3);
        });
    EXPECT_TRUE(outcome.ready) << outcome.lastText;
    ASSERT_TRUE(outcome.settled) << outcome.lastText;
    EXPECT_EQ(outcome.lastText, "Update completed successfully.");
    EXPECT_EQ(outcome.confirmed, 1);
    EXPECT_EQ(bridge->Counters().clearHalts, 1u);
}
}
