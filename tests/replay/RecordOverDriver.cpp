// Makes the recording kept in tests/replay/recordings as normal.driver: the terminal front
// end's whole session over the maker's driver backend (its completion port, hidden window and
// I/O control requests) on Windows, the driver being the tests' own (tests/windriver/
// TestDriver.h), which answers from the virtual instrument. Beside it, normal.driver.expected
// holds what the session printed and its exit status.
//
// Run it with `cmake --build build-windows --target regenerate-driver-recording` (after
// scripts/windows.sh has built the tree), which runs it under Wine and writes into the source
// tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "SessionRunner.h"
#include "TestDriver.h"
#include "backends/record/RecordingBackend.h"
#include "backends/virtual/VirtualBus.h"
#include "backends/windriver/DriverBackend.h"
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

TEST(RecordOverTheDriver, Normal)
{
    const std::string folder = OutputFolder();
    if (folder.empty())
        GTEST_SKIP() << "set OSTREL_RECORDINGS_OUT to the folder to write";
    const std::string name = folder + "/normal.driver";

    auto bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
    auto driver = std::make_unique<WinDriverTest::CTestDriver>(bus);
    Backends::WinDriver::CreatedBackend created = Backends::WinDriver::CreateBackend(WinDriverTest::CTestDriver::Calls());
    ASSERT_TRUE(created.backend) << created.error;
    auto synth = Instrument::CVirtualInstrument::Plug(*bus, Instrument::Scenario("normal"));

    // The recorder the program's --record makes, named for the backend it wraps.
    std::string error;
    auto recorder = Backends::Record::CRecordingBackend::Create(created.backend, name + ".jsonl.gz", "driver", error);
    ASSERT_TRUE(recorder) << error;
    const SessionOutcome outcome = RunSession(RecordingOptions(), recorder);
    EXPECT_EQ(recorder->Finish(), 0);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_TRUE(WriteText(name + ".expected", outcome.Comparable()));
    std::printf("normal over the driver: exit %d, %llu exchanges\n%s", outcome.status,
                static_cast<unsigned long long>(recorder->Exchanges()), outcome.err.c_str());

    // The backend closes what is open and ends its window before the driver goes.
    recorder.reset();
    created.backend.reset();
    synth.reset();
    EXPECT_EQ(driver->OpenFiles(), 0);
    EXPECT_TRUE(driver->Strict()) << testing::PrintToString(driver->Misuses());
    driver.reset();
    bus.reset();
}
}
}
