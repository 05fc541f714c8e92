// Every stored recording played back through the whole program (the terminal front end's
// session: engine, driver, protocols, port, stream, factory, manager and its threads) on the
// replay backend; recordings made now replayed by the same build; a changed frame caught with
// its exchange number; libusb, the driver and the virtual bus recorded alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "SessionRunner.h"
#include "cli/lib/CliOptions.h"
#include "cli/lib/ExitCode.h"
#include "backends/record/Recording.h"
#include "backends/record/RecordingBackend.h"
#include "backends/virtual/VirtualBus.h"
#include "backends/record/ReplayBackend.h"
#include "platform/SystemError.h"

namespace ReplayTest
{
namespace
{
namespace fs = std::filesystem;
using Backends::Record::CReplayBackend;
using Backends::Record::Exchange;
using Backends::Record::Kind;
using Backends::Record::LoadRecording;
using Backends::Record::Recording;
using Backends::Record::ReplayOptions;

const std::string kFolder = OSTREL_RECORDINGS_DIR;
constexpr const char* kSuffix = ".jsonl.gz";

std::vector<std::string> StoredRecordings()
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(kFolder, error))
    {
        const std::string file = entry.path().filename().string();
        if (file.size() > std::string(kSuffix).size() && file.ends_with(kSuffix))
            names.push_back(file.substr(0, file.size() - std::string(kSuffix).size()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

Recording Load(const std::string& file)
{
    std::string error;
    auto recording = LoadRecording(file, error);
    EXPECT_TRUE(recording) << error;
    return recording ? *recording : Recording{};
}

struct Replayed
{
    SessionOutcome outcome;
    bool complete = false;
    std::string report;
    std::optional<Backends::Record::ReplayDifference> difference;
    std::vector<std::vector<uint8_t>> sent;
};

// holdFrom: the device thread plays nothing from that exchange on (as when it runs late).
Replayed Replay(Recording recording, ReplayOptions options = {}, uint32_t timerDivisor = 1, uint64_t holdFrom = 0)
{
    auto replay = std::make_shared<CReplayBackend>(std::move(recording), options);
    if (holdFrom)
        replay->HoldFrom(holdFrom);
    Replayed r;
    r.outcome = RunSession(RecordingOptions(), replay, timerDivisor);
    r.complete = replay->Complete();
    r.report = replay->Report();
    r.difference = replay->Difference();
    r.sent = replay->SentFrames();
    return r;
}

class CStoredRecording : public testing::TestWithParam<std::string>
{
};

// The program does and shows exactly what it did when the recording was made.
TEST_P(CStoredRecording, ReplaysAsRecorded)
{
    const std::string name = GetParam();
    const std::string scenario = name.substr(0, name.find('.'));
    const Replayed r = Replay(Load(kFolder + "/" + name + kSuffix), {}, TimerDivisorFor(scenario));
    EXPECT_TRUE(r.complete) << r.report;
    EXPECT_FALSE(r.difference) << r.report;
    EXPECT_EQ(r.outcome.Comparable(), ReadText(kFolder + "/" + name + ".expected"));
}

INSTANTIATE_TEST_SUITE_P(Stored, CStoredRecording, testing::ValuesIn(StoredRecordings()),
                         [](const testing::TestParamInfo<std::string>& param) {
                             std::string name = param.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// With the recorded waits kept, the program still does and shows the same.
TEST(StoredRecordings, ReplayAlikeWithTheRecordedWaits)
{
    for (const char* name : {"refuses-erase.libusb", "unplugged-during-transfer.libusb"})
    {
        const Replayed r = Replay(Load(kFolder + "/" + name + kSuffix), {.paced = true});
        EXPECT_TRUE(r.complete) << name << ": " << r.report;
        EXPECT_EQ(r.outcome.Comparable(), ReadText(kFolder + "/" + name + ".expected")) << name;
    }
}

// The departure reaches the program before the last write's completion: the program closes,
// which ends the write, and the replay is complete with the same output.
TEST(StoredRecordings, ReplayAlikeWhenTheLastWriteCompletionComesLate)
{
    const std::string name = "unplugged-during-transfer.libusb";
    const Recording recording = Load(kFolder + "/" + name + kSuffix);
    uint64_t lastWriteDone = 0;
    for (const Exchange& e : recording.exchanges)
        if (e.kind == Kind::Done && e.dir == "out")
            lastWriteDone = e.n;
    ASSERT_NE(lastWriteDone, 0u);
    for (const bool paced : {false, true})
    {
        const Replayed r = Replay(recording, {.paced = paced}, 1, lastWriteDone);
        EXPECT_TRUE(r.complete) << (paced ? "paced: " : "instant: ") << r.report;
        EXPECT_FALSE(r.difference) << r.report;
        EXPECT_EQ(r.outcome.Comparable(), ReadText(kFolder + "/" + name + ".expected")) << paced;
    }
}

TEST(StoredRecordings, CoverTheNormalUpdateOverLibusbOverTheDriverAndOnTheVirtualBus)
{
    const auto names = StoredRecordings();
    for (const char* name : {"normal.libusb", "normal.driver", "normal.virtual"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_GE(names.size(), 10u);
    // The one over the driver was made on Windows and names its errors: Linux replays it too.
    const Recording driver = Load(kFolder + "/normal.driver" + kSuffix);
    EXPECT_EQ(driver.header.backend, "driver");
    EXPECT_EQ(driver.header.system, "windows");
    EXPECT_EQ(driver.header.version, 3);
}

// A session recorded with this build replays with this build: same exchanges, same output.
class CRoundTrip : public testing::TestWithParam<const char*>
{
};

TEST_P(CRoundTrip, RecordingAndReplayOfOneBuildAgree)
{
    const fs::path file = fs::temp_directory_path() / ("ostrel-roundtrip-" + std::to_string(::getpid()) + ".jsonl");
    Cli::CliOptions options = RecordingOptions();
    options.virtualScenarios = {GetParam()};
    options.instant = true;
    options.recordFile = file.string();
    const SessionOutcome recorded = RunSession(options);

    const Recording recording = Load(file.string());
    ASSERT_GT(recording.exchanges.size(), 50u);
    EXPECT_EQ(recording.header.backend, "virtual");
    const Replayed r = Replay(recording);
    EXPECT_TRUE(r.complete) << r.report;
    EXPECT_EQ(r.outcome.Comparable(), recorded.Comparable());
    // A recording that did not replay is kept for whoever looks into it.
    if (HasFailure())
        std::printf("The recording is kept: %s\n", file.string().c_str());
    else
        fs::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CRoundTrip, testing::Values("normal", "refuses-data", "unplugged-during-transfer"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The n-th bulk OUT frame of at least minimum bytes.
Exchange* NthWrite(Recording& recording, size_t n, size_t minimum)
{
    for (Exchange& e : recording.exchanges)
        if (e.kind == Kind::Write && e.data.size() >= minimum && n-- == 0)
            return &e;
    return nullptr;
}

// One byte changed in one recorded OUT frame: the replay stops there and names it.
TEST(ChangedFrame, IsCaughtWithItsExchangeNumber)
{
    Recording recording = Load(kFolder + "/normal.libusb" + kSuffix);
    Exchange* changed = NthWrite(recording, 12, 40);
    ASSERT_TRUE(changed);
    changed->data[30] ^= 0x01;
    const uint64_t exchange = changed->n;

    const Replayed r = Replay(recording);
    std::printf("%s\n", r.report.c_str());
    ASSERT_TRUE(r.difference) << r.report;
    EXPECT_EQ(r.difference->exchange, exchange);
    EXPECT_NE(r.report.find("exchange " + std::to_string(exchange) + ": expected bulk OUT"), std::string::npos)
        << r.report;
    EXPECT_NE(r.report.find("byte 30 of"), std::string::npos) << r.report;
    EXPECT_FALSE(r.complete);
    EXPECT_NE(r.outcome.status, 0) << "a replay that differs must not end as a successful update";
}

// Compared by field, image bytes inside a data message may differ (another build of the same
// container), but the message type may not.
TEST(ChangedFrame, ByFieldToleratesImageBytesButNotTheMessageType)
{
    Recording recording = Load(kFolder + "/normal.libusb" + kSuffix);
    Exchange* data = nullptr;
    for (Exchange& e : recording.exchanges)
        if (e.kind == Kind::Write && e.data.size() > 100 && e.data[7] == 2 && e.data[15] == 4)
        {
            data = &e;
            break;
        }
    ASSERT_TRUE(data) << "no image data message in the recording";
    data->data[60] ^= 0xFF;
    const Replayed tolerated = Replay(recording, {.framesByField = true});
    EXPECT_FALSE(tolerated.difference) << tolerated.report;

    data->data[15] = 6; // another message id
    const Replayed caught = Replay(recording, {.framesByField = true});
    ASSERT_TRUE(caught.difference);
    EXPECT_EQ(caught.difference->exchange, data->n);
    EXPECT_NE(caught.report.find("message id"), std::string::npos) << caught.report;
}

// The same scenario recorded through libusb on Linux, through the driver on Windows and on the
// virtual bus: the program sends the same frames and shows the same, whichever it replays.
TEST(LibusbDriverAndVirtualBus, RecordingsOfOneScenarioReplayAlike)
{
    const Replayed libusb = Replay(Load(kFolder + "/normal.libusb" + kSuffix));
    EXPECT_TRUE(libusb.complete) << libusb.report;
    EXPECT_GT(libusb.sent.size(), 100u);
    for (const char* name : {"normal.driver", "normal.virtual"})
    {
        const Replayed other = Replay(Load(kFolder + "/" + name + kSuffix));
        EXPECT_TRUE(other.complete) << name << ": " << other.report;
        EXPECT_EQ(other.outcome.Comparable(), libusb.outcome.Comparable()) << name;
        EXPECT_EQ(other.sent, libusb.sent) << name;
    }
}

std::vector<std::string> WithoutTimes(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines)
        out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

// The wire log of --trace is a view of the recording: the same transfers, the same bytes.
TEST(RecordingFormat, WireLogIsAViewOfTheRecording)
{
    const fs::path base = fs::temp_directory_path() / ("ostrel-view-" + std::to_string(::getpid()));
    Cli::CliOptions options = RecordingOptions();
    options.virtualScenarios = {"refuses-data"};
    options.instant = true;
    options.recordFile = base.string() + ".jsonl";
    options.traceFile = base.string() + ".log";
    RunSession(options);
    std::vector<std::string> trace;
    std::istringstream log(ReadText(options.traceFile));
    for (std::string line; std::getline(log, line);)
        trace.push_back(line);
    const Recording recording = Load(options.recordFile);
    fs::remove(options.recordFile);
    fs::remove(options.traceFile);
    ASSERT_GT(trace.size(), 20u);
    EXPECT_EQ(WithoutTimes(Backends::Record::WireLog(recording)), WithoutTimes(trace));
}

class CCountingListener final : public Olvar::USB::IUSBBackendListener
{
public:
    void OnDevicesChanged() override { ++changes; }
    void OnPowerEvent(Olvar::USB::USBPowerEvent) override { ++powerEvents; }
    std::atomic<int> changes{0};
    std::atomic<int> powerEvents{0};
};

// What the manager never sees on a good day is recorded too: failing enumerations, sleep and
// wake, a stalled control transfer; arrivals and removals once each however often it looks.
TEST(Recorder, WritesArrivalsRemovalsFailuresAndPowerEvents)
{
    using namespace Olvar::USB;
    const fs::path file = fs::temp_directory_path() / ("ostrel-recorder-" + std::to_string(::getpid()) + ".jsonl");
    auto bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
    std::string error;
    auto recorder = Backends::Record::CRecordingBackend::Create(bus, file.string(), "virtual", error);
    ASSERT_TRUE(recorder) << error;
    CCountingListener listener;
    recorder->SetListener(&listener);

    auto device = bus->Plug(std::make_shared<Backends::Virtual::CEchoDevice>());
    std::vector<USBInterfaceEntry> entries;
    ASSERT_EQ(recorder->EnumerateInterfaces(GenericClassGuid, entries), 0);
    ASSERT_EQ(recorder->EnumerateInterfaces(GenericClassGuid, entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    bus->FailEnumeration(GenericClassGuid, Platform::Err::IoFailed);
    EXPECT_EQ(recorder->EnumerateInterfaces(GenericClassGuid, entries), Platform::Err::IoFailed);
    bus->FailEnumeration(GenericClassGuid, 0);
    entries.clear();
    ASSERT_EQ(recorder->EnumerateInterfaces(GenericClassGuid, entries), 0);
    bus->Suspend();
    bus->Resume();

    USBHandle handle = USBHandle::Invalid;
    ASSERT_EQ(recorder->Open(entries.at(0).path, USBOpenMode::Identify, handle), 0);
    uint8_t buffer[64] = {};
    uint32_t returned = 0;
    ASSERT_EQ(recorder->ControlTransfer(handle, DescriptorRequest(DescriptorTypeDevice, 0, 0, 18).Encode(), buffer,
                                        sizeof buffer, returned), 0);
    EXPECT_EQ(recorder->ControlTransfer(handle, DeviceVendorRequest(7, 2).Encode(), buffer, sizeof buffer, returned),
              Platform::Err::Stalled);
    EXPECT_EQ(recorder->Close(handle), 0);
    bus->Unplug(device);
    entries.clear();
    ASSERT_EQ(recorder->EnumerateInterfaces(GenericClassGuid, entries), 0);
    recorder->SetListener(nullptr);
    EXPECT_TRUE(recorder->Healthy());
    recorder.reset();
    EXPECT_GT(listener.changes.load(), 0);
    EXPECT_EQ(listener.powerEvents.load(), 2);

    // Failures by name, this system's number beside them; the header says which system that is.
    const std::string text = ReadText(file.string());
    EXPECT_NE(text.find(R"("result":"Stalled","native":)" + std::to_string(Platform::Err::Stalled) + ","),
              std::string::npos) << text;
    EXPECT_NE(text.find(std::string(R"("system":")") + Platform::Err::kSystem + "\""), std::string::npos) << text;
    const Recording recording = Load(file.string());
    fs::remove(file);
    std::vector<std::string> lines;
    double t = 0;
    uint64_t n = 0;
    for (const Exchange& e : recording.exchanges)
    {
        EXPECT_EQ(e.n, ++n);
        EXPECT_GE(e.t, t);
        t = e.t;
        if (e.kind == Kind::Changed)
            continue;
        std::string line = Backends::Record::KindName(e.kind);
        if (e.kind == Kind::EnumFail || e.kind == Kind::Control || e.kind == Kind::Open || e.kind == Kind::Close)
            line += " " + Backends::Record::ErrorText(e.result);
        if (e.kind == Kind::Power)
            line += " " + e.which;
        if (e.kind == Kind::Control)
            line += " " + Backends::Record::ToHex(e.setup.data(), e.setup.size()) + " " + std::to_string(e.data.size());
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"arrive", "enumfail IoFailed", "enumfail 0", "power suspending",
                                               "power resume", "open 0", "control 0 8006000100001200 18",
                                               "control Stalled c007000000000200 0", "close 0", "leave"}));
}

// --record FILE (or --record=FILE) on the terminal front end; a file it cannot write stops it
// before anything reaches the instrument.
TEST(RecordOption, TakesAFileAndSaysWhenItCannotWriteIt)
{
    const auto parsed = Cli::ParseArguments({"--record", "usb.jsonl.gz", "--yes"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.recordFile, "usb.jsonl.gz");
    EXPECT_EQ(Cli::ParseArguments({"--record=usb.jsonl"}).options.recordFile, "usb.jsonl");
    EXPECT_EQ(Cli::ParseArguments({"--record"}).error, "--record needs a file name");
    EXPECT_EQ(Cli::ParseArguments({"--record="}).error, "--record needs a file name");
    EXPECT_NE(Cli::UsageText("ostrel3-update-cli").find("--record FILE"), std::string::npos);

    Cli::CliOptions options = RecordingOptions();
    options.virtualScenarios = {"normal"};
    options.instant = true;
    options.recordFile = "/nonexistent-folder/usb.jsonl";
    const SessionOutcome outcome = RunSession(options);
    EXPECT_EQ(outcome.status, Cli::kExitRecordingFailed);
    EXPECT_EQ(outcome.err, "ERROR: Cannot write the recording file /nonexistent-folder/usb.jsonl: No such file or directory\n"
                           "Nothing was sent to the Vorla Ostrel 3. What now: record to a place with room to write, or "
                           "run without --record.\n");
}

// A damaged or foreign file is refused with the line and what is wrong.
TEST(RecordingFormat, NamesWhatIsWrongInAFile)
{
    const std::string header = R"({"format":"ostrel3-usb-recording","version":1,"program":"p","backend":"b"})";
    struct Case
    {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "empty recording"},
        {"not json\n", "line 1: not a JSON object"},
        {R"({"format":"other","version":1})", "not a recording"},
        {R"({"format":"ostrel3-usb-recording","version":4})", "version 4 is not known"},
        {header + "\n" + R"({"n":1,"t":0,"ev":"write","h":1,"data":"0g"})", "line 2: \"data\" is not hex bytes"},
        {header + "\n" + R"({"n":1,"t":0,"ev":"control","h":1,"setup":"80"})", "line 2: a control transfer needs"},
        {header + "\n" + R"({"n":1,"t":0,"ev":"teleport"})", "line 2: unknown exchange"},
        {header + "\n" + R"({"n":-1,"t":0,"ev":"close"})", "line 2: \"n\" is out of range"},
        {header + "\n" + R"({"t":0,"ev":"close"})", "line 2: missing \"n\""},
        {header + "\n" + R"({"n":1,"t":0,"ev":"close","h":1,"result":"Frobbed"})",
         "damaged recording: line 2: \"result\" is \"Frobbed\", which names no error this program knows"},
        {header + "\n" + R"({"n":1,"t":0,"ev":"done","h":1,"dir":"in","bytes":0,"error":true})",
         "line 2: \"error\" is not a number"},
    };
    for (const Case& c : cases)
    {
        std::string error;
        EXPECT_FALSE(Backends::Record::ParseRecording(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
    std::string error;
    const auto good = Backends::Record::ParseRecording(header + "\n" + R"({"n":1,"t":0.5,"ev":"close","h":3,"result":0,"later":true})", error);
    ASSERT_TRUE(good) << error;
    ASSERT_EQ(good->exchanges.size(), 1u);
    EXPECT_EQ(good->exchanges[0].h, 3u);
}
}
}
