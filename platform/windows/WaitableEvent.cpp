// Waitable events as auto-reset event objects: a satisfied wait takes the event back to unset.
#include "platform/WaitableEvent.h"

#include <windows.h>

namespace Platform
{
namespace
{
HANDLE ToHandle(NativeEvent event)
{
    return reinterpret_cast<HANDLE>(event);
}
}

CWaitableEvent::CWaitableEvent()
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event)
        m_createError = static_cast<int>(GetLastError());
    else
        m_native = reinterpret_cast<NativeEvent>(event);
}

CWaitableEvent::~CWaitableEvent()
{
    if (m_native != kNoEvent)
        CloseHandle(ToHandle(m_native));
}

int CWaitableEvent::Set() const
{
    return SetNativeEvent(m_native);
}

int SetNativeEvent(NativeEvent event)
{
    if (event == kNoEvent || event == 0)
        return ERROR_INVALID_HANDLE;
    if (!SetEvent(ToHandle(event)))
        return static_cast<int>(GetLastError());
    return 0;
}

int WaitForAnyEvent(const std::vector<NativeEvent>& events, std::size_t& index)
{
    if (events.empty() || events.size() > MAXIMUM_WAIT_OBJECTS)
        return ERROR_INVALID_PARAMETER;
    std::vector<HANDLE> handles;
    handles.reserve(events.size());
    for (const NativeEvent event : events)
    {
        if (event == kNoEvent || event == 0)
            return ERROR_INVALID_HANDLE;
        handles.push_back(ToHandle(event));
    }
    // With bWaitAll false the lowest signalled index is reported, and only that auto-reset
    // event is taken back to unset.
    const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                                FALSE, INFINITE);
    if (result < WAIT_OBJECT_0 + handles.size())
    {
        index = static_cast<std::size_t>(result - WAIT_OBJECT_0);
        return 0;
    }
    if (result == WAIT_FAILED)
    {
        const DWORD error = GetLastError();
        return error ? static_cast<int>(error) : ERROR_INVALID_HANDLE;
    }
    // An abandoned mutex or a timeout cannot happen with events and no limit.
    return ERROR_INVALID_HANDLE;
}
}
