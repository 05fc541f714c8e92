// The terminal front end's whole session, run in this process on a backend given (a replay)
// or on the one its options choose, with what it printed and its exit status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/lib/CliOptions.h"
#include "backends/record/Recording.h"
#include "backends/record/ReplayBackend.h"

#include <chrono>
#include "olvar/usb/USBBackend.h"

namespace ReplayTest
{
struct SessionOutcome
{
    int status = -1;
    std::string out;
    std::string err;

    // The output without what depends on the backend ("Using a virtual ...") and the exit
    // status, as stored beside a recording; the system's text of a named error reads as its
    // name ("{NoDevice}"), which is the same on every system.
    std::string Comparable() const;
};

// How long a session waits for the instrument, in recordings and their replays alike (the
// session prints it).
inline constexpr int kWaitSeconds = 5;

// The options a stored recording is made and replayed with.
Cli::CliOptions RecordingOptions(int waitSeconds = kWaitSeconds);

// The reply timers run divisor times faster (1: as in the program).
SessionOutcome RunSession(const Cli::CliOptions& options, std::shared_ptr<Olvar::USB::IUSBBackend> backend = nullptr,
                          uint32_t timerDivisor = 1);

// The same with --record writing into the sink instead of its file.
SessionOutcome RunSession(const Cli::CliOptions& options, std::unique_ptr<Backends::Record::IRecordSink> recordSink);

// A replay that the program waits on and that makes no progress for stall is ended: the
// session stops, and stalled names the exchange the replay waited at.
struct ReplayRun
{
    SessionOutcome outcome;
    std::string stalled; // empty unless the deadline ended it
};
ReplayRun RunReplay(const Cli::CliOptions& options, std::shared_ptr<Backends::Record::CReplayBackend> replay,
                    std::chrono::milliseconds stall, uint32_t timerDivisor = 1);

// For a scenario whose instrument falls silent, the reply timers run 20 times faster in its
// recording and its replays, so that the silence costs a second, not twenty. Every other
// session keeps the real timers: a busy machine must not make a reply late.
uint32_t TimerDivisorFor(const std::string& scenario);

std::string ReadText(const std::string& file);
bool WriteText(const std::string& file, const std::string& text);
}
