/*
 * Raises the calling thread above normal priority; a failure is traced and returned as the
 * system's error code.
 */
#include "platform/ThreadPriority.h"

#include <string>

#include <windows.h>

#include "platform/Trace.h"

namespace Platform
{
int RaiseCurrentThreadPriority(const char* thread)
{
    if (::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL))
        return 0;
    const DWORD error = ::GetLastError();
    // Zero means success, so a failure that left no code still returns nonzero.
    const int code = error ? static_cast<int>(error) : ERROR_INVALID_FUNCTION;
    TraceSystemError(("SetThreadPriority (" + std::string(thread ? thread : "thread") + ")").c_str(), code);
    return code;
}
}
