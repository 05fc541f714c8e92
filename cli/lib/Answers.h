// What the terminal front end answers instead of updating: --list (the connected instruments)
// and --check (whether the OS this program carries is an update), in words or, with --json, as
// one JSON object on stdout; a script that asked for JSON gets one also when the run fails.
#pragma once

#include "cli/lib/CliOptions.h"
#include "cli/lib/TerminalProgress.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdio>
#include <string>
#include <vector>

class CUpdateEngine;
namespace Olvar::USB
{
class CUSBMan;
class IUSBBackend;
struct USBDeviceInfo;
}

namespace Cli
{
class CAnswers
{
public:
    CAnswers(const CliOptions& options, CTerminalProgress& progress, FILE* out)
        : m_options(options), m_progress(progress), m_out(out)
    {
    }

    // --list once the manager has identified what is connected: the instruments, then why
    // each device that could not be used could not (deviceErrors, and those left without a
    // slot). Returns the exit status.
    int List(const Olvar::USB::CUSBMan& manager, Olvar::USB::IUSBBackend& backend,
             const std::vector<std::string>& deviceErrors, bool noPermission);
    // --check of the run's instrument (info, at path), whose versions the engine has read.
    void Check(const CUpdateEngine& engine, const Olvar::USB::USBDeviceInfo* info, const std::string& path);

    // --json: the answer on stdout.
    void WriteJson(const nlohmann::json& answer);
    // --json: the run failed before it had an answer; an object that says why, in the words
    // that went to stderr (the first line what went wrong, the rest what to do).
    void WriteJsonFailure(int status);
    bool Written() const { return m_written; }

private:
    const CliOptions& m_options;
    CTerminalProgress& m_progress;
    FILE* m_out;
    bool m_written = false;
};
}
