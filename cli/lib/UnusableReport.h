// What the terminal says about a connected Vorla Ostrel 3 it cannot use: at once, on the error
// stream and once, that it does not answer or which program holds it; at the end of the wait,
// what to do about it.
#pragma once

#include "cli/lib/TerminalProgress.h"

#include <string>
#include <vector>

namespace Olvar::USB
{
class CUSBMan;
struct UnusableDevice;
}

namespace Cli
{
class CUnusableReport
{
public:
    // quiet: nothing is said at once (a listing says it at its end).
    CUnusableReport(CTerminalProgress& progress, bool quiet) : m_progress(progress), m_quiet(quiet) {}

    // Hears of the manager's unusable devices from now on (until the manager is gone).
    void Watch(Olvar::USB::CUSBMan& manager);

    // The transport's text of a device error, with the holders' names for a held device.
    std::string Named(const std::string& text) const;
    // The text was said already (so the device error need not be shown again).
    bool Said(const std::string& text) const;

    // An instrument was found that could not be used.
    bool Any() const { return m_held || m_notAnswering; }
    // The "What now:" line for the end of the wait.
    std::string WhatNow() const;

private:
    void OnUnusable(const Olvar::USB::UnusableDevice& device);
    void Say(const std::string& text);

    CTerminalProgress& m_progress;
    const bool m_quiet;
    std::string m_heldText; // the last held device's text, named
    std::vector<std::string> m_said;
    bool m_held = false;
    bool m_notAnswering = false;
};
}
