// What the recorded devices do on their own, on the replay's device thread: arrivals and
// removals, bulk IN transfers once the program reads, completions, interrupt packets, power
// events, each once the program has made every checked request recorded before it.
#include "backends/record/ReplayBackend.h"

#include <algorithm>
#include <cstring>

#include "platform/SystemError.h"

namespace Backends::Record
{
using namespace Olvar::USB;

// With event.after 3, the event is due once m_next has reached 3, that is, when the three checked
// exchanges recorded before it have matched. After a difference nothing is due any more.
bool CReplayBackend::Due(const DeviceEvent& event) const
{
    return !m_difference && event.after <= m_next;
}

// Does nothing unless an event is registered and a packet is queued.
void CReplayBackend::SignalPackets(Handle& handle)
{
    if (handle.packetEvent == Platform::kNoEvent || handle.packets.empty())
        return;
    [[maybe_unused]] const int error = Platform::SetNativeEvent(handle.packetEvent);
}

// The result says whether the event is spent: a packet for a closed handle is dropped and counts
// as played. On false the caller leaves m_nextDevice where it is, so the events behind it wait too
// and the recorded order holds.
bool CReplayBackend::QueuePacket(const DeviceEvent& event, const Exchange& e)
{
    const auto mapped = m_byRecorded.find(e.h);
    if (mapped == m_byRecorded.end())
        return true; // closed meanwhile
    Handle& h = m_handles[mapped->second];
    // Fetched by the listener in the recording, not by the drain at opening: it waits until the
    // program listens again.
    if (event.registered && h.packetEvent == Platform::kNoEvent)
        return false;
    h.packets.emplace_back(e.result, e.data);
    SignalPackets(h);
    return true;
}

// Stops at the first event of another kind even if packets stand behind it, because events are
// played strictly in order. In paced mode it plays nothing, as only the device thread keeps the
// recorded waits.
void CReplayBackend::PlayQuietEvents()
{
    while (m_nextDevice < m_deviceEvents.size() && Due(m_deviceEvents[m_nextDevice]) && !m_options.paced)
    {
        const DeviceEvent& event = m_deviceEvents[m_nextDevice];
        const Exchange& e = m_recording.exchanges[event.index];
        if (e.kind == Kind::Packet)
        {
            if (!QueuePacket(event, e))
                return;
        }
        else if (e.kind == Kind::EnumFail)
            m_enumFailures[e.interfaceClass] = e.result;
        else
            return;
        ++m_nextDevice;
    }
}

// Relies on a closed handle having left m_byRecorded. Only the front of the list is looked at, so
// a completion behind another event stays until that event has been played.
void CReplayBackend::SettleClosedHandles()
{
    while (m_nextDevice < m_deviceEvents.size() && Due(m_deviceEvents[m_nextDevice]))
    {
        const Exchange& e = m_recording.exchanges[m_deviceEvents[m_nextDevice].index];
        if (e.kind != Kind::Done || m_byRecorded.contains(e.h))
            return;
        ++m_nextDevice;
    }
}

void CReplayBackend::HoldFrom(uint64_t exchange)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_holdFrom = exchange;
}

void CReplayBackend::Release()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_holdFrom = 0;
    }
    // A held device thread waits on m_wake without a time limit, so it has to be woken to look
    // again.
    m_wake.notify_all();
}

// Handles at most one event per pass, with m_lock held except around calls to sinks and the
// listener. The waits carry no condition of their own: every wake goes back to the top and checks
// all again, so a needless wake does no harm.
void CReplayBackend::RunDeviceThread()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop)
    {
        // Completions the program caused (cancels) first.
        if (!m_completions.empty())
        {
            // The batch is taken out so that the sinks run without m_lock. Completions queued
            // meanwhile land in the emptied m_completions and go out in the next pass; m_posting
            // marks the time in between.
            std::deque<Completion> posts;
            posts.swap(m_completions);
            m_posting = true;
            lock.unlock();
            for (const Completion& c : posts)
                c.sink->Post(c.completion);
            lock.lock();
            m_posting = false;
            m_posted.notify_all();
            continue;
        }
        if (m_nextDevice >= m_deviceEvents.size() || !Due(m_deviceEvents[m_nextDevice]) ||
            (m_holdFrom && m_recording.exchanges[m_deviceEvents[m_nextDevice].index].n >= m_holdFrom))
        {
            m_wake.wait(lock);
            continue;
        }
        const Exchange& e = m_recording.exchanges[m_deviceEvents[m_nextDevice].index];
        if (m_options.paced)
        {
            // An event recorded at 150 ms with the anchor at 100 ms is due 50 ms after
            // m_anchorReal. A recorded time before the anchor gives no wait instead of a negative
            // one.
            const auto due = m_anchorReal + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double, std::milli>(std::max(0.0, e.t - m_anchorRecorded)));
            if (Clock::now() < due)
            {
                // m_lock was free during the wait, so a stop, a difference or new completions are
                // looked for before the event is played.
                m_wake.wait_until(lock, due);
                continue;
            }
        }
        bool notify = false;
        bool played = true;
        switch (e.kind)
        {
        case Kind::Arrive:
            m_present.push_back({e.path, e.interfaceClass, e.error});
            notify = true;
            break;
        case Kind::Leave:
        {
            m_present.erase(std::remove_if(m_present.begin(), m_present.end(),
                                           [&](const Device& d) { return d.path == e.path && d.interfaceClass == e.interfaceClass; }),
                            m_present.end());
            // Handles match by path alone, while the presence entry also needs the interface
            // class. The gone flag keeps a second removal of the same path from ending the
            // transfers twice.
            for (auto& [value, h] : m_handles)
            {
                if (h.path != e.path || h.gone)
                    continue;
                h.gone = true;
                // These completions are only queued here. They are posted in the next pass, after
                // the listener has heard of the removal in this one.
                if (h.reading && h.sink)
                    m_completions.push_back({h.sink, {h.key, static_cast<USBHandle>(value), USBTransfer::Read, 0, Platform::Err::NoDevice}});
                if (h.writing && h.sink)
                    m_completions.push_back({h.sink, {h.key, static_cast<USBHandle>(value), USBTransfer::Write, 0, Platform::Err::NoDevice}});
                h.reading = h.writing = false;
            }
            notify = true;
            break;
        }
        case Kind::EnumFail:
            m_enumFailures[e.interfaceClass] = e.result;
            break;
        case Kind::Packet:
            played = QueuePacket(m_deviceEvents[m_nextDevice], e);
            break;
        case Kind::Done:
        {
            const auto mapped = m_byRecorded.find(e.h);
            if (mapped == m_byRecorded.end())
                break; // closed meanwhile
            Handle& h = m_handles[mapped->second];
            const auto value = static_cast<USBHandle>(mapped->second);
            if (!h.sink)
                break;
            if (e.dir == "in")
            {
                if (!h.reading)
                {
                    played = false; // the device holds it until the program reads
                    break;
                }
                // The smallest of the three sizes keeps the copy inside both buffers: 512 recorded
                // bytes for a read of 64 deliver 64.
                const uint32_t bytes = std::min<uint32_t>({e.bytes, h.readSize, static_cast<uint32_t>(e.data.size())});
                if (bytes > 0)
                    std::memcpy(h.read, e.data.data(), bytes);
                h.reading = false;
                m_completions.push_back({h.sink, {h.key, value, USBTransfer::Read, bytes, e.error}});
            }
            else
            {
                // A write's completion waits in the same way until the program has a write
                // outstanding.
                if (!h.writing)
                {
                    played = false;
                    break;
                }
                h.writing = false;
                m_completions.push_back({h.sink, {h.key, value, USBTransfer::Write, std::min(e.bytes, h.writeSize), e.error}});
            }
            break;
        }
        case Kind::Power:
            // The listener may call back into the backend, so m_lock must be free here.
            // PlayQuietEvents and SettleClosedHandles both stop at a power event, so neither moves
            // m_nextDevice during the call.
            lock.unlock();
            {
                std::lock_guard<std::mutex> listening(m_listenerLock);
                if (m_listener)
                    m_listener->OnPowerEvent(e.which == "suspending" ? USBPowerEvent::Suspending
                                                                     : USBPowerEvent::ResumeAutomatic);
            }
            lock.lock();
            break;
        default:
            break;
        }
        if (!played)
        {
            // The event stays first in line and is tried again after the next wake.
            m_wake.wait(lock);
            continue;
        }
        ++m_nextDevice;
        // The next wait counts from the moment this event was really played. If it came 20 ms
        // late, the following gap still has its full recorded length.
        m_anchorReal = Clock::now();
        m_anchorRecorded = e.t;
        // m_present and m_nextDevice are already up to date, so a listener that enumerates from
        // the callback sees the new state.
        if (notify)
        {
            lock.unlock();
            {
                std::lock_guard<std::mutex> listening(m_listenerLock);
                if (m_listener)
                    m_listener->OnDevicesChanged();
            }
            lock.lock();
        }
    }
}
}
