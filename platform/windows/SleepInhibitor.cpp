// Keeping the system awake on Windows: SetThreadExecutionState. While sleep is not allowed the
// thread that asked holds ES_CONTINUOUS | ES_SYSTEM_REQUIRED; ES_CONTINUOUS alone lets the
// system sleep again. The request belongs to the calling thread and lapses when it ends, so it
// is made on the thread that calls SetSleepAllowed (the program's main thread), at once.
//
// Suspend and resume reach the USB manager through the USB backend's hidden window
// (WM_POWERBROADCAST), not through this object: the sleep handler is kept for the interface's
// sake and never called here.
#include "platform/SleepInhibitor.h"

#include "platform/Trace.h"

#include <windows.h>

#include <mutex>
#include <utility>

namespace Platform
{
struct SleepInhibitor::Worker
{
    mutable std::mutex mutex;
    bool held = false;
    SleepHandler handler;  // kept, never called (see above)
};

namespace
{
constexpr EXECUTION_STATE kKeepAwake = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;  // 0x80000001
constexpr EXECUTION_STATE kMaySleep = ES_CONTINUOUS;                         // 0x80000000
}

SleepInhibitor::SleepInhibitor(PostToMain, std::string, std::string, std::string)
    : m_worker(std::make_shared<Worker>())
{
}

SleepInhibitor::~SleepInhibitor()
{
    SetSleepAllowed(true);
}

void SleepInhibitor::SetSleepAllowed(bool allowed)
{
    std::lock_guard lock(m_worker->mutex);
    if (allowed && !m_worker->held)
        return;
    if (SetThreadExecutionState(allowed ? kMaySleep : kKeepAwake) == 0)
    {
        TraceSystemError(allowed ? "SetThreadExecutionState(ES_CONTINUOUS)"
                                 : "SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED)",
                         static_cast<int>(GetLastError()));
        return;
    }
    m_worker->held = !allowed;
    Trace("SleepInhibitor: %s", allowed ? "sleep allowed again" : "sleep inhibited");
}

bool SleepInhibitor::IsHeld() const
{
    std::lock_guard lock(m_worker->mutex);
    return m_worker->held;
}

// Power notices come through the USB backend's window, not through here.
bool SleepInhibitor::IsListening() const
{
    return false;
}

void SleepInhibitor::SetSleepHandler(SleepHandler handler)
{
    std::lock_guard lock(m_worker->mutex);
    m_worker->handler = std::move(handler);
}
}
