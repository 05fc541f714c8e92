/*
 * Hands transfer completions from posting threads to a waiting taker, in the order they were
 * posted, until Stop ends the exchange for good.
 */
#include "olvar/usb/CompletionQueue.h"

namespace Olvar::USB
{
void CCompletionQueue::Post(const USBCompletion& completion)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Checked under the lock, so nothing can enter the queue after Stop has cleared it.
        if (m_stopped)
            return;
        m_queue.push_back(completion);
    }
    m_ready.notify_one();
}

bool CCompletionQueue::Take(USBCompletion& completion)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_ready.wait(lock, [this] { return m_stopped || !m_queue.empty(); });
    if (m_stopped)
        return false;
    completion = m_queue.front();
    m_queue.pop_front();
    return true;
}

void CCompletionQueue::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped = true;
        m_queue.clear();
    }
    m_ready.notify_all();
}
}
