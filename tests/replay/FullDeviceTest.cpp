// A recording to a full device (Linux's /dev/full, and a symbolic link to it) is refused before
// anything reaches the instrument.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "SessionRunner.h"
#include "cli/lib/ExitCode.h"

namespace ReplayTest
{
namespace
{
namespace fs = std::filesystem;

bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

const std::string kDiskFull = "No space left on device (the disk is full)";
}

// A full device, by either name: the disk is full, and nothing is sent.
TEST(RecordingSink, AFileThatCannotBeWrittenIsRefusedBeforeAnythingIsSent)
{
    const fs::path folder = fs::temp_directory_path() / ("ostrel-full-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::create_symlink("/dev/full", folder / "usb.jsonl.gz");
    for (const std::string& file : {std::string("/dev/full"), (folder / "usb.jsonl.gz").string()})
    {
        SCOPED_TRACE(file);
        Cli::CliOptions options = RecordingOptions();
        options.virtualScenarios = {"normal"};
        options.instant = true;
        options.recordFile = file;
        const SessionOutcome outcome = RunSession(options);
        EXPECT_EQ(outcome.status, Cli::kExitRecordingFailed);
        EXPECT_TRUE(HasLine(outcome.err, "ERROR: Cannot write the recording file " + file + ": " + kDiskFull))
            << outcome.err;
        EXPECT_FALSE(HasLine(outcome.out, "Your current OS is v3.12.")) << outcome.out;
    }
    fs::remove_all(folder);
}
}
