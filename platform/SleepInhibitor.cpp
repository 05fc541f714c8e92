// The program's one inhibitor and the routine that keeps the system awake through it; the
// same on every system (the inhibitor itself is per OS).
#include "platform/SleepInhibitor.h"

#include "platform/Trace.h"

#include <mutex>
#include <utility>

namespace Platform
{
namespace
{
std::mutex g_installedLock;
SleepInhibitor* g_installed = nullptr;
SleepInhibitor::SleepHandler g_handler;
}

void InstallSleepInhibitor(SleepInhibitor* inhibitor)
{
    std::lock_guard lock(g_installedLock);
    g_installed = inhibitor;
    if (g_installed)
        g_installed->SetSleepHandler(g_handler);
}

void AllowSystemSleep(bool sleepAllowed)
{
    std::lock_guard lock(g_installedLock);
    if (g_installed == nullptr)
    {
        Trace("SleepInhibitor: none installed; sleep %s", sleepAllowed ? "allowed" : "not inhibited");
        return;
    }
    g_installed->SetSleepAllowed(sleepAllowed);
}

void SetSleepHandler(SleepInhibitor::SleepHandler handler)
{
    std::lock_guard lock(g_installedLock);
    g_handler = std::move(handler);
    if (g_installed)
        g_installed->SetSleepHandler(g_handler);
}
}
