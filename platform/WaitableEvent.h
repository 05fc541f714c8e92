// Waitable events for the USB layer's listener: an eventfd on Linux, an event object on
// Windows. A backend that is handed an event (to say that interrupt packets are queued) only
// sees its native value and signals it with SetNativeEvent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Platform
{
// An eventfd's number on Linux, a HANDLE's value on Windows.
using NativeEvent = std::intptr_t;
inline constexpr NativeEvent kNoEvent = -1;

// Auto-reset: a wait that reports it as set also takes it back to unset.
class CWaitableEvent
{
public:
    CWaitableEvent();
    ~CWaitableEvent();
    CWaitableEvent(const CWaitableEvent&) = delete;
    CWaitableEvent& operator=(const CWaitableEvent&) = delete;

    bool IsValid() const { return m_native != kNoEvent; }
    int CreateError() const { return m_createError; } // the platform's error when !IsValid()
    NativeEvent Native() const { return m_native; }
    int Set() const; // 0 or the platform's error

private:
    NativeEvent m_native = kNoEvent;
    int m_createError = 0;
};

// Signals an event given by its native value (any thread). 0 or the platform's error.
int SetNativeEvent(NativeEvent event);

// Waits without limit until one of events is set; index is the lowest set one, which is
// taken back to unset (the others stay set for the next wait). 0, or the platform's error
// (index is then left alone).
int WaitForAnyEvent(const std::vector<NativeEvent>& events, std::size_t& index);
}
