// The terminal front end's whole session, run in this process on a backend given (a replay)
// or on the one its options choose, with what it printed and its exit status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/lib/CliOptions.h"
#include "olvar/usb/USBBackend.h"

namespace ReplayTest
{
struct SessionOutcome
{
    int status = -1;
    std::string out;
    std::string err;

    // The output without what depends on the backend ("Using a virtual ...") and the exit
    // status, as stored beside a recording.
    std::string Comparable() const;
};

// How long a session waits for the instrument, in recordings and their replays alike (the
// session prints it).
inline constexpr int kWaitSeconds = 5;

// The options a stored recording is made and replayed with.
Cli::CliOptions RecordingOptions(int waitSeconds = kWaitSeconds);

SessionOutcome RunSession(const Cli::CliOptions& options, std::shared_ptr<Olvar::USB::IUSBBackend> backend = nullptr);

// The reply timers run this many times faster in recordings and their replays, so that a
// silent instrument costs a second, not twenty.
inline constexpr uint32_t kTimerDivisor = 20;

std::string ReadText(const std::string& file);
bool WriteText(const std::string& file, const std::string& text);
}
