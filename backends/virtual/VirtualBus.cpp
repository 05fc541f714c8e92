/*
 * Simulates a USB bus in memory: device models decide how devices behave, and one bus thread runs
 * planned tasks one at a time, without m_lock held. Requests look up the handle, change the
 * device's queues under m_lock and return; Pump then pairs reads with frames and passes writes to
 * the model on the bus thread. Completions go to the sink bound to the handle, so a transfer needs
 * an open in Transfer mode and a bound sink first. Listener calls are guarded by a lock of their
 * own. The echo device at the end is a small model that records writes and can send them back.
 */
#include "backends/virtual/VirtualBus.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <utility>

#include "platform/SystemError.h"

namespace Backends::Virtual
{
using Olvar::USB::IUSBBackendListener;
using Olvar::USB::IUSBCompletionSink;
using Olvar::USB::StringIndexRequest;
using Olvar::USB::USBCompletion;
using Olvar::USB::USBHandle;
using Olvar::USB::USBInterfaceEntry;
using Olvar::USB::USBOpenMode;
using Olvar::USB::USBPowerEvent;
using Olvar::USB::USBTransfer;

// ---- CVirtualBus

CVirtualBus::CVirtualBus(Timeline timeline) : m_timeline(timeline)
{
    // Started in the body, when every member has been constructed, because the thread uses the
    // lock and the task list at once.
    m_thread = std::thread([this] { RunBusThread(); });
}

CVirtualBus::~CVirtualBus()
{
    {
        // Set under the lock so that the bus thread cannot miss it between testing m_stop and
        // starting to wait.
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    // A task that is already running is finished first; tasks still in the list are not run.
    m_thread.join();
    // No more callbacks: drop what was still planned, then the devices.
    std::vector<Task> tasks;
    std::vector<std::shared_ptr<CVirtualDevice>> devices;
    {
        // The swapped-out lists are destroyed after this lock is released, so destructors of
        // models and devices do not run under m_lock.
        std::lock_guard<std::mutex> lock(m_lock);
        tasks.swap(m_tasks);
        devices.swap(m_devices);
    }
}

void CVirtualBus::RunBusThread()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;)
    {
        if (m_stop)
            return;
        // Tasks with the same due time run in the order they were scheduled: of orders 4 and 5, 4
        // goes first. The model callbacks depend on this, for instance OnOpened before the first
        // transfer of the new handle.
        const auto next = std::min_element(m_tasks.begin(), m_tasks.end(), [](const Task& a, const Task& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == m_tasks.end())
        {
            // Nothing is due now, which is what Settle waits for.
            m_idle.notify_all();
            m_wake.wait(lock);
            continue;
        }
        if (next->due > Clock::now())
        {
            // A copy: the task list may grow (and move) while the lock is released.
            const Clock::time_point due = next->due;
            m_idle.notify_all();
            m_wake.wait_until(lock, due);
            continue;
        }
        // Taken out of the list before it runs, because the task may schedule others and so
        // invalidate the iterator.
        std::function<void()> fn = std::move(next->fn);
        m_tasks.erase(next);
        m_running = true;
        lock.unlock();
        fn();
        // Drops the captured devices and models while m_lock is free and m_running is still set. A
        // destructor can then take the lock, and Settle also waits for it.
        fn = nullptr;
        lock.lock();
        m_running = false;
        m_idle.notify_all();
    }
}

// Takes no lock itself: the caller must hold m_lock. On the instant timeline each delay becomes
// zero, but the task still runs on the bus thread and in order.
void CVirtualBus::Schedule(std::chrono::milliseconds delay, std::function<void()> fn)
{
    if (m_timeline == Timeline::Instant)
        delay = std::chrono::milliseconds(0);
    m_tasks.push_back({Clock::now() + delay, m_taskOrder++, std::move(fn)});
    m_wake.notify_all();
}

// Waits until no task is running and none is due; tasks planned for later do not count. A task
// must not call it, since it would wait for its own end.
void CVirtualBus::Settle()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_idle.wait(lock, [this] {
        // Gives true when the bus is stopping, so that the wait ends, and false while a task runs.
        if (m_running || m_stop)
            return m_stop;
        const auto now = Clock::now();
        return std::none_of(m_tasks.begin(), m_tasks.end(), [&](const Task& task) { return task.due <= now; });
    });
}

std::shared_ptr<CVirtualDevice> CVirtualBus::Plug(std::shared_ptr<IDeviceModel> model,
                                                  const std::string& path)
{
    // The model is asked before m_lock is taken, so its code does not run under the bus lock.
    DeviceIdentity identity = model->Identity();
    std::shared_ptr<CVirtualDevice> device;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Bus 1, a new port number for every plug, configuration 1, interface 0.
        std::string name = !path.empty() ? path : "virtual-1-" + std::to_string(m_nextPort++) + ":1.0";
        device.reset(new CVirtualDevice(*this, std::move(name), model));
        device->m_identity = std::move(identity);
        m_devices.push_back(device);
        // Scheduled under the same lock that makes the device visible, so OnPlugged runs before
        // the OnOpened of any later Open.
        Schedule(std::chrono::milliseconds(0), [device, model] { model->OnPlugged(*device); });
    }
    // Called without m_lock so that the listener can enumerate at once. It may hear of the device
    // before the model's OnPlugged has run.
    NotifyDevicesChanged();
    return device;
}

void CVirtualBus::Unplug(const std::shared_ptr<CVirtualDevice>& device)
{
    if (device)
        device->Unplug();
}

// A device that was unplugged while open stays in m_devices until its handle is closed, hence the
// filter.
std::vector<std::shared_ptr<CVirtualDevice>> CVirtualBus::Devices() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::shared_ptr<CVirtualDevice>> plugged;
    for (const auto& device : m_devices)
        if (device->m_plugged)
            plugged.push_back(device);
    return plugged;
}

void CVirtualBus::Suspend()
{
    std::lock_guard<std::mutex> lock(m_listenerLock);
    if (m_listener)
        m_listener->OnPowerEvent(USBPowerEvent::Suspending);
}

void CVirtualBus::Resume()
{
    std::lock_guard<std::mutex> lock(m_listenerLock);
    if (m_listener)
        m_listener->OnPowerEvent(USBPowerEvent::ResumeAutomatic);
}

// The error stays in force for the class until it is replaced; 0 lifts it.
void CVirtualBus::FailEnumeration(const Guid& interfaceClass, int error)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_classFailures[interfaceClass.ToString()] = error;
}

void CVirtualBus::NotifyDevicesChanged()
{
    std::lock_guard<std::mutex> lock(m_listenerLock);
    if (m_listener)
        m_listener->OnDevicesChanged();
}

// Waits for a listener call in progress, so once it returns the former listener is not called any
// more. For the same reason a listener must not call it from inside a callback.
void CVirtualBus::SetListener(IUSBBackendListener* listener)
{
    std::lock_guard<std::mutex> lock(m_listenerLock);
    m_listener = listener;
}

// The returned Operation holds m_lock, so the caller's checks and changes form one step until it
// goes out of scope. A nonzero value in the injected field ends the request with that error; an
// unknown handle comes first.
CVirtualBus::Operation CVirtualBus::BeginOperation(USBHandle handle, int CVirtualDevice::*injected)
{
    Operation operation{std::unique_lock<std::mutex>(m_lock)};
    operation.device = FindByHandle(handle);
    if (!operation.device)
        operation.error = Platform::Err::BadHandle;
    else if (injected)
        operation.error = operation.device->*injected;
    return operation;
}

CVirtualDevice* CVirtualBus::FindByHandle(USBHandle handle) const
{
    // Devices that are not open carry Invalid, so without this test the first closed device would
    // match.
    if (handle == USBHandle::Invalid)
        return nullptr;
    for (const auto& device : m_devices)
        if (device->m_handle == handle)
            return device.get();
    return nullptr;
}

// A transfer keeps the handle it was started with. If handle 4 was closed and the device reopened
// as 5, a late completion for 4 is dropped here. Post runs with m_lock held, so a sink must not
// call the bus from it.
void CVirtualBus::Complete(CVirtualDevice& device, USBTransfer which, uint32_t bytes, int error,
                           USBHandle handle)
{
    if (device.m_sink && device.m_handle == handle)
        device.m_sink->Post(USBCompletion{device.m_key, handle, which, bytes, error});
}

// Must run while the handle and the sink are still set, since Complete posts nothing without them.
void CVirtualBus::EndTransfers(CVirtualDevice& device, int error)
{
    for (const auto& read : device.m_reads)
        Complete(device, USBTransfer::Read, 0, error, read.handle);
    for (const auto& write : device.m_writes)
        Complete(device, USBTransfer::Write, 0, error, write.handle);
    device.m_reads.clear();
    device.m_writes.clear();
}

void CVirtualBus::SignalPackets(CVirtualDevice& device)
{
    if (device.m_packetEvent == Platform::kNoEvent || device.m_interrupts.empty())
        return;
    // An event that is already set stays set; one that cannot be set has no listener left.
    [[maybe_unused]] const int error = Platform::SetNativeEvent(device.m_packetEvent);
}

void CVirtualBus::DetachLocked(CVirtualDevice& device)
{
    // Cleared first, so the device is no longer found by path or enumerated. An open handle stays
    // valid, but new transfers on it get NoDevice.
    device.m_plugged = false;
    EndTransfers(device, Platform::Err::NoDevice);
    device.m_bulkIn.clear();
    device.m_interrupts.clear();
    // The model may use the device until OnUnplugged has returned.
    std::shared_ptr<IDeviceModel> model = device.m_model;
    // Erasing the entry below may drop the last other reference, so the task keeps the device
    // alive until the model has let go of it.
    std::shared_ptr<CVirtualDevice> keep = device.weak_from_this().lock();
    Schedule(std::chrono::milliseconds(0), [model, keep] { model->OnUnplugged(); });
    // With a handle still open the entry must stay, because Close looks the device up by that
    // handle and removes it then.
    if (device.m_handle == USBHandle::Invalid)
        std::erase_if(m_devices, [&](const auto& entry) { return entry.get() == &device; });
}

// Matches queued frames and failures with outstanding transfers, on the bus thread.
void CVirtualBus::Pump(CVirtualDevice& device)
{
    // The task holds a reference, so the device outlives its removal from the bus. Several planned
    // pumps do no harm: the first one empties what it can and the next finds nothing to do.
    std::shared_ptr<CVirtualDevice> self = device.weak_from_this().lock();
    if (!self)
        return;
    Schedule(std::chrono::milliseconds(0), [this, self] {
        std::unique_lock<std::mutex> lock(m_lock);
        CVirtualDevice& d = *self;
        // One frame answers one read. An injected failure goes ahead of queued frames, and waits
        // like them until a read is outstanding.
        while (!d.m_reads.empty() && (d.m_nextReadFailure || !d.m_bulkIn.empty()))
        {
            const CVirtualDevice::Transfer read = d.m_reads.front();
            d.m_reads.pop_front();
            std::vector<uint8_t> frame;
            int error = 0;
            if (d.m_nextReadFailure)
            {
                error = d.m_nextReadFailure->first;
                frame = std::move(d.m_nextReadFailure->second);
                d.m_nextReadFailure.reset();
            }
            else
            {
                frame = std::move(d.m_bulkIn.front());
                d.m_bulkIn.pop_front();
            }
            // A frame of 100 bytes for a read of 64 delivers 64 bytes with Overflow, and the other
            // 36 are lost. An injected failure keeps its own error code.
            uint32_t bytes = static_cast<uint32_t>(std::min<size_t>(frame.size(), read.size));
            if (frame.size() > read.size && !error)
                error = Platform::Err::Overflow; // the device sent more than the transfer asked for
            if (bytes > 0)
                std::memcpy(read.readBuffer, frame.data(), bytes);
            Complete(d, USBTransfer::Read, bytes, error, read.handle);
        }

        // Stalled writes stay queued and are looked at again by a later pump.
        while (!d.m_writes.empty() && !d.m_stallWrites && !d.m_writeInModel)
        {
            // Tested before the write is taken from the queue, so that DetachLocked still finds it
            // there and completes it with NoDevice.
            if (d.m_dropOffOnWrite)
            {
                d.m_dropOffOnWrite = false;
                DetachLocked(d);
                lock.unlock();
                NotifyDevicesChanged();
                return;
            }
            CVirtualDevice::Transfer write = std::move(d.m_writes.front());
            d.m_writes.pop_front();
            // The error applies to one write only, and the model does not see that write's bytes.
            if (d.m_nextWriteError)
            {
                Complete(d, USBTransfer::Write, 0, d.m_nextWriteError, write.handle);
                d.m_nextWriteError = 0;
                continue;
            }
            // The flag makes Close wait while m_lock is released. The lock has to be free because
            // a model may answer through the device from inside OnBulkOut, as CEchoDevice does;
            // write and model are local, so changes to the queues do not touch them.
            d.m_writeInModel = true;
            std::shared_ptr<IDeviceModel> model = d.m_model;
            lock.unlock();
            model->OnBulkOut(write.writeData);
            lock.lock();
            d.m_writeInModel = false;
            Complete(d, USBTransfer::Write, static_cast<uint32_t>(write.writeData.size()), 0,
                     write.handle);
            // Wakes a Close that waits for the write to leave the model.
            m_idle.notify_all();
        }
    });
}

// Entries are appended to what the caller passed in. A failure of the whole class is returned,
// while a single failing device yields an entry with an empty path and its error, and the call
// still returns 0.
int CVirtualBus::EnumerateInterfaces(const Guid& interfaceClass, std::vector<USBInterfaceEntry>& entries)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto failure = m_classFailures.find(interfaceClass.ToString());
    if (failure != m_classFailures.end() && failure->second)
        return failure->second;
    for (const auto& device : m_devices)
    {
        if (!device->m_plugged || !(device->m_identity.interfaceClass == interfaceClass))
            continue;
        if (device->m_enumerationError)
            entries.push_back({std::string(), device->m_enumerationError});
        else
            entries.push_back({device->m_path, 0});
    }
    return 0;
}

int CVirtualBus::Open(const std::string& path, USBOpenMode mode, USBHandle& handle)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = std::find_if(m_devices.begin(), m_devices.end(), [&](const auto& device) {
        return device->m_plugged && device->m_path == path;
    });
    if (found == m_devices.end())
        return Platform::Err::NoDevice;
    CVirtualDevice& device = **found;
    if (device.m_openError)
        return device.m_openError;
    if (mode == USBOpenMode::Transfer && device.m_transferOpenError)
        return device.m_transferOpenError;
    // A one-time error is used up here even if the device is busy, because the busy test comes
    // after it.
    if (mode == USBOpenMode::Transfer && device.m_nextTransferOpenError)
        return std::exchange(device.m_nextTransferOpenError, 0);
    // A device has at most one open handle, whatever the mode.
    if (device.m_held || device.m_handle != USBHandle::Invalid)
        return Platform::Err::Busy;
    // Numbers only count up and are not taken again after a close, which lets Complete tell an old
    // transfer from a new one.
    device.m_handle = static_cast<USBHandle>(m_nextHandle++);
    device.m_mode = mode;
    // Frames left from an earlier session would otherwise answer the first reads of this one.
    if (mode == USBOpenMode::Transfer && !m_keepStaleFrames)
        device.m_bulkIn.clear();
    // Every open starts without a sink or packet event, so both have to be set again.
    device.m_sink = nullptr;
    device.m_packetEvent = Platform::kNoEvent;
    ++device.m_openCount;
    handle = device.m_handle;
    if (mode == USBOpenMode::Transfer)
    {
        std::shared_ptr<IDeviceModel> model = device.m_model;
        Schedule(std::chrono::milliseconds(0), [model] { model->OnOpened(); });
    }
    return 0;
}

void CVirtualBus::KeepStaleFramesAtOpen(bool keep)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_keepStaleFrames = keep;
}

// Must not be called from the model's OnBulkOut for the same device: the wait below would then
// wait for its own caller.
int CVirtualBus::Close(USBHandle handle)
{
    Operation operation = BeginOperation(handle);
    if (operation.error)
        return operation.error;
    // The pointer stays good although the wait gives up m_lock, because DetachLocked keeps a
    // device with an open handle in m_devices.
    CVirtualDevice* device = operation.device;
    // A write inside the model completes first; after that nothing is posted for the handle.
    m_idle.wait(operation.lock, [device] { return !device->m_writeInModel; });
    // Open transfers are completed on the caller's thread before Close returns, and before the
    // sink is cleared, or they would be dropped.
    EndTransfers(*device, Platform::Err::Cancelled);
    device->m_sink = nullptr;
    device->m_packetEvent = Platform::kNoEvent;
    device->m_handle = USBHandle::Invalid;
    // A device that was unplugged gets no OnClosed; its model is told through OnUnplugged instead.
    if (device->m_mode == USBOpenMode::Transfer && device->m_plugged)
    {
        std::shared_ptr<IDeviceModel> model = device->m_model;
        Schedule(std::chrono::milliseconds(0), [model] { model->OnClosed(); });
    }
    if (!device->m_plugged)
        std::erase_if(m_devices, [&](const auto& entry) { return entry.get() == device; });
    return 0;
}

int CVirtualBus::BindCompletions(USBHandle handle, IUSBCompletionSink* sink, uint8_t key)
{
    auto [lock, device, error] = BeginOperation(handle);
    if (error)
        return error;
    if (device->m_mode != USBOpenMode::Transfer || !sink)
        return Platform::Err::InvalidArgument;
    if (device->m_bindError)
        return device->m_bindError;
    device->m_sink = sink;
    device->m_key = key;
    return 0;
}

// A result of 0 only means that the read was queued. The bytes are written straight into buffer
// later, so it must stay valid until the completion arrives.
int CVirtualBus::SubmitBulkRead(USBHandle handle, uint8_t* buffer, uint32_t size)
{
    auto [lock, device, error] = BeginOperation(handle);
    if (error)
        return error;
    if (device->m_mode != USBOpenMode::Transfer || !device->m_sink || !buffer)
        return Platform::Err::InvalidArgument;
    if (!device->m_plugged)
        return Platform::Err::NoDevice;
    device->m_reads.push_back({handle, buffer, size, {}});
    Pump(*device);
    return 0;
}

int CVirtualBus::SubmitBulkWrite(USBHandle handle, const uint8_t* data, uint32_t length)
{
    auto [lock, device, error] = BeginOperation(handle);
    if (error)
        return error;
    if (device->m_mode != USBOpenMode::Transfer || !device->m_sink || (!data && length > 0))
        return Platform::Err::InvalidArgument;
    if (!device->m_plugged)
        return Platform::Err::NoDevice;
    // The bytes are copied, so the caller may reuse its buffer as soon as the call returns. A null
    // pointer is accepted for a write of length 0.
    CVirtualDevice::Transfer write{handle, nullptr, length, {}};
    if (length > 0)
        write.writeData.assign(data, data + length);
    device->m_writes.push_back(std::move(write));
    Pump(*device);
    return 0;
}

// Returns before anything is cancelled, and returns 0 even with nothing outstanding. A transfer
// that an earlier pump finishes first completes normally.
int CVirtualBus::CancelTransfer(USBHandle handle, USBTransfer which)
{
    auto [lock, device, error] = BeginOperation(handle);
    if (error)
        return error;
    if (device->m_refuseCancel)
        return Platform::Err::NotSupported;
    ++device->m_cancelCount;
    std::shared_ptr<CVirtualDevice> self = device->shared_from_this();
    Schedule(std::chrono::milliseconds(0), [this, self, which] {
        std::lock_guard<std::mutex> cancelLock(m_lock);
        // Ends every transfer queued in this direction when the task runs, including one started
        // after the cancel was asked for.
        auto& transfers = which == USBTransfer::Read ? self->m_reads : self->m_writes;
        for (const auto& transfer : transfers)
            Complete(*self, which, 0, Platform::Err::Cancelled, transfer.handle);
        transfers.clear();
    });
    return 0;
}

// An empty queue is a success with returned set to 0, while on an error returned is left
// untouched. The m_fetchError value persists, whereas m_nextFetchError is spent by one call.
int CVirtualBus::FetchInterruptPacket(USBHandle handle, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    auto [lock, device, error] = BeginOperation(handle, &CVirtualDevice::m_fetchError);
    if (error)
        return error;
    if (device->m_nextFetchError)
        return std::exchange(device->m_nextFetchError, 0);
    if (!device->m_plugged)
        return Platform::Err::NoDevice;
    returned = 0;
    if (device->m_interrupts.empty())
        return 0;
    const std::vector<uint8_t>& packet = device->m_interrupts.front();
    // A packet of 8 bytes read into a buffer of 4 returns 4; the rest goes away with the packet.
    returned = static_cast<uint32_t>(std::min<size_t>(packet.size(), size));
    if (returned > 0)
        std::memcpy(buffer, packet.data(), returned);
    device->m_interrupts.pop_front();
    return 0;
}

int CVirtualBus::RegisterPacketEvent(USBHandle handle, Platform::NativeEvent event)
{
    auto [lock, device, error] = BeginOperation(handle, &CVirtualDevice::m_registerError);
    if (error)
        return error;
    if (event == Platform::kNoEvent)
        return Platform::Err::BadHandle;
    device->m_packetEvent = event;
    // Packets may have arrived before the registration, and without this signal the program would
    // not hear of them.
    SignalPackets(*device);
    return 0;
}

int CVirtualBus::UnregisterPacketEvent(USBHandle handle, Platform::NativeEvent event)
{
    auto [lock, device, error] = BeginOperation(handle, &CVirtualDevice::m_unregisterError);
    if (error)
        return error;
    // An event other than the registered one leaves the registration in place, and the call still
    // succeeds.
    if (device->m_packetEvent == event)
        device->m_packetEvent = Platform::kNoEvent;
    return 0;
}

std::string CVirtualBus::DeviceNode(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& device : m_devices)
        if (device->m_path == path && device->m_plugged)
            return device->m_deviceNode;
    return {};
}

// ---- CEchoDevice

CEchoDevice::CEchoDevice(DeviceIdentity identity) : m_identity(std::move(identity)) {}

DeviceIdentity CEchoDevice::Identity() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_identity;
}

void CEchoDevice::OnPlugged(CVirtualDevice& device)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The plain pointer is enough, because the bus keeps the device alive until OnUnplugged has
    // returned.
    m_device = &device;
}

void CEchoDevice::OnUnplugged()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_device = nullptr;
}

// The bytes are recorded whether or not they are echoed.
void CEchoDevice::OnBulkOut(const std::vector<uint8_t>& bytes)
{
    CVirtualDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_received.push_back(bytes);
        if (m_echo)
            device = m_device;
    }
    // Called after the model's own lock is released, so the two locks are not nested. The pointer
    // cannot go stale in between, since OnUnplugged runs on the same bus thread.
    if (device)
        device->QueueBulkIn(bytes);
}

// Plug copies the identity, so a change shows only at the next plug.
void CEchoDevice::SetIdentity(DeviceIdentity identity)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_identity = std::move(identity);
}

void CEchoDevice::SetEcho(bool echo)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_echo = echo;
}

// Returns a copy, since the bus thread may add to the list at any time.
std::vector<std::vector<uint8_t>> CEchoDevice::Received() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_received;
}
}
