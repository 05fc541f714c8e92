// A support recording that cannot be written whole: the user is told at once and at the end,
// the update goes on, and the exit status says the recording is incomplete. One that cannot
// be written at all is refused before anything reaches the instrument.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "SessionRunner.h"
#include "backends/record/Recording.h"
#include "cli/lib/ExitCode.h"

namespace ReplayTest
{
namespace
{
namespace fs = std::filesystem;

// Fails with ENOSPC from its failWrite-th write on (0: never), and at its close when asked.
class CFailingSink final : public Backends::Record::IRecordSink
{
public:
    CFailingSink(int failWrite, bool failClose) : m_failWrite(failWrite), m_failClose(failClose) {}
    int Write(const std::string&) override
    {
        ++m_writes;
        return m_failWrite > 0 && m_writes >= m_failWrite ? ENOSPC : 0;
    }
    int Flush() override { return m_failWrite > 0 && m_writes >= m_failWrite ? ENOSPC : 0; }
    int Close() override { return m_failClose ? ENOSPC : 0; }

private:
    const int m_failWrite;
    const bool m_failClose;
    int m_writes = 0;
};

bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

const std::string kDiskFull = "No space left on device (the disk is full)";
const std::string kDone = "Update completed successfully.";
}

TEST(RecordingSink, AFailedWriteOrCloseIsToldAndTheUpdateGoesOn)
{
    const std::string file = "usb.jsonl";
    const std::string atOnce = "WARNING: The recording file usb.jsonl could not be written: " + kDiskFull +
                               ". The update goes on; the recording will be incomplete.";
    const std::string atEnd = "ERROR: The recording file usb.jsonl is incomplete: " + kDiskFull + ".";
    const std::string refused = "ERROR: Cannot write the recording file usb.jsonl: " + kDiskFull;
    const struct
    {
        int failWrite;
        bool failClose;
        int status;
        std::string err; // the whole of stderr
        bool updated;
    } cases[] = {
        // The header cannot be written: nothing is sent.
        {1, false, Cli::kExitRecordingFailed,
         refused + "\nNothing was sent to the Vorla Ostrel 3. What now: record to a place with room to write, or run "
                   "without --record.\n",
         false},
        // The disk fills up in the middle of the update.
        {40, false, Cli::kExitRecordingFailed, atOnce + "\n" + atEnd + "\n", true},
        {40, true, Cli::kExitRecordingFailed, atOnce + "\n" + atEnd + "\n", true},
        // Only the close fails (what was buffered could not be written).
        {0, true, Cli::kExitRecordingFailed, atEnd + "\n", true},
        {0, false, Cli::kExitSuccess, "", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("write " + std::to_string(c.failWrite) + (c.failClose ? ", close" : ""));
        Cli::CliOptions options = RecordingOptions();
        options.virtualScenarios = {"normal"};
        options.instant = true;
        options.recordFile = file;
        const SessionOutcome outcome = RunSession(options, std::make_unique<CFailingSink>(c.failWrite, c.failClose));
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(HasLine(outcome.out, kDone), c.updated) << outcome.out;
        EXPECT_EQ(HasLine(outcome.out, "Your current OS is v3.12."), c.updated) << outcome.out;
    }
}
}
