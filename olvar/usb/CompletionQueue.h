// The thread-safe queue between a backend's transfer callbacks and the completion thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "olvar/usb/USBBackend.h"

namespace Olvar::USB
{
class CCompletionQueue final : public IUSBCompletionSink
{
public:
    // Any thread; never blocks for long.
    void Post(const USBCompletion& completion) override;
    // Waits for the next completion; false once Stop was called (what is left is dropped).
    bool Take(USBCompletion& completion);
    // Wakes the taker and makes every later Take return false.
    void Stop();

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<USBCompletion> m_queue;
    bool m_stopped = false;
};
}
