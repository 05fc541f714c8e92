// Makes the recordings kept in tests/replay/recordings: the terminal front end's whole
// session over the libusb backend, through libusb's real Linux code, against the virtual
// instrument behind emulated usbfs devices (one recording per scenario a real instrument could
// show), and the normal update once more on the virtual bus alone. Beside each recording,
// NAME.expected holds what the session printed and its exit status.
//
// Run it with `cmake --build build --target regenerate-recordings`, which runs it under
// umockdev's preload and writes into the source tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "SessionRunner.h"
#include "UsbfsBridge.h"
#include "backends/virtual/VirtualBus.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"

namespace ReplayTest
{
namespace
{
std::string OutputFolder()
{
    const char* folder = std::getenv("OSTREL_RECORDINGS_OUT");
    return folder ? folder : "";
}

// The scenarios a real instrument could show (not those that only test the program's own
// limits), with how long the session waits for the instrument.
struct Made
{
    const char* scenario;
    int waitSeconds;
};
const Made kScenarios[] = {
    {"normal", kWaitSeconds},
    {"in-update-mode", kWaitSeconds},
    {"stays-in-os", kWaitSeconds},
    {"no-image-transfer", kWaitSeconds},
    {"refuses-erase", kWaitSeconds},
    {"refuses-transfer-begin", kWaitSeconds},
    {"refuses-data", kWaitSeconds},
    {"bad-checksum", kWaitSeconds},
    {"silent-during-erase", kWaitSeconds},
    {"wrong-version-after-restart", kWaitSeconds},
    {"unplugged-during-transfer", kWaitSeconds},
    {"corrupt-reply", kWaitSeconds},
    {"short-reply", kWaitSeconds},
    {"empty-memory-list", kWaitSeconds},
    {"held-by-other-program", kWaitSeconds},
};

class CRecordScenario : public testing::TestWithParam<Made>
{
};

TEST_P(CRecordScenario, OverLibusb)
{
    const std::string folder = OutputFolder();
    if (folder.empty())
        GTEST_SKIP() << "set OSTREL_RECORDINGS_OUT to the folder to write";
    const Made made = GetParam();
    const std::string name = folder + "/" + made.scenario + ".libusb";

    auto bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
    auto bridge = std::make_unique<LibusbTest::CUsbfsBridge>(*bus);
    auto synth = Instrument::CVirtualInstrument::Plug(*bus, Instrument::Scenario(made.scenario));
    ASSERT_TRUE(bridge->Settle());

    Cli::CliOptions options = RecordingOptions(made.waitSeconds);
    options.recordFile = name + ".jsonl.gz";
    const SessionOutcome outcome = RunSession(options, nullptr, TimerDivisorFor(made.scenario));
    ASSERT_TRUE(WriteText(name + ".expected", outcome.Comparable()));
    std::printf("%s: exit %d\n%s", made.scenario, outcome.status, outcome.err.c_str());

    synth.reset();
    bridge.reset();
    bus.reset();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CRecordScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Made>& param) {
                             std::string name = param.param.scenario;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

TEST(RecordOnTheVirtualBus, Normal)
{
    const std::string folder = OutputFolder();
    if (folder.empty())
        GTEST_SKIP() << "set OSTREL_RECORDINGS_OUT to the folder to write";
    Cli::CliOptions options = RecordingOptions();
    options.virtualScenarios = {"normal"};
    options.instant = true;
    options.recordFile = folder + "/normal.virtual.jsonl.gz";
    const SessionOutcome outcome = RunSession(options);
    ASSERT_TRUE(WriteText(folder + "/normal.virtual.expected", outcome.Comparable()));
}
}
}
