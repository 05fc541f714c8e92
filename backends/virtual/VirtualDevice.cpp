// What a test or an instrument model asks of one device of the virtual bus: frames and
// packets to deliver, failures to inject, plugging and unplugging. Its state is the bus's,
// under the bus's lock.
#include "backends/virtual/VirtualBus.h"

#include <utility>

namespace Backends::Virtual
{
using Olvar::USB::USBHandle;

// ---- CVirtualDevice

CVirtualDevice::CVirtualDevice(CVirtualBus& bus, std::string path,
                               std::shared_ptr<IDeviceModel> model)
    : m_bus(bus), m_path(std::move(path)), m_model(std::move(model))
{
}

bool CVirtualDevice::IsPlugged() const
{
    // The result is a snapshot: the device may leave as soon as the lock is released. Code that
    // acts on the plug state therefore tests m_plugged under the same lock as the action, as
    // QueueBulkIn does.
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    return m_plugged;
}

bool CVirtualDevice::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    return m_handle != USBHandle::Invalid;
}

void CVirtualDevice::QueueBulkIn(std::vector<uint8_t> frame)
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    // A frame for a device that has left is dropped silently, so a delayed task may still call
    // this after an unplug.
    if (!m_plugged)
        return;
    m_bulkIn.push_back(std::move(frame));
    // Pump needs the bus lock, which is still held here, and gives a read that is already waiting
    // its chance at the new frame.
    m_bus.Pump(*this);
}

void CVirtualDevice::QueueInterrupt(std::vector<uint8_t> packet)
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    if (!m_plugged)
        return;
    m_interrupts.push_back(std::move(packet));
    m_bus.SignalPackets(*this);
}

size_t CVirtualDevice::QueuedInterrupts() const
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    return m_interrupts.size();
}

size_t CVirtualDevice::QueuedBulkIn() const
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    return m_bulkIn.size();
}

void CVirtualDevice::After(std::chrono::milliseconds delay, std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    // The plug state is not checked, so fn has to allow for a device that has left by then.
    // Nothing here keeps the device alive either; fn must hold a shared_ptr if it uses the device,
    // as Replug's does.
    m_bus.Schedule(delay, std::move(fn));
}

void CVirtualDevice::Unplug()
{
    {
        std::lock_guard<std::mutex> lock(m_bus.m_lock);
        // A second unplug ends here, so the listener is told once per departure.
        if (!m_plugged)
            return;
        m_bus.DetachLocked(*this);
    }
    // Called after the block has released the lock: m_lock is not recursive, and a listener may
    // call back into the bus.
    m_bus.NotifyDevicesChanged();
}

void CVirtualDevice::Replug(std::chrono::milliseconds leaveAfter, std::chrono::milliseconds absentFor)
{
    CVirtualBus* bus = &m_bus;
    std::shared_ptr<IDeviceModel> model = m_model;
    std::shared_ptr<CVirtualDevice> self = shared_from_this();
    // With the defaults on a realistic timeline the device leaves at 300 ms and its successor
    // arrives at 1000 ms. The return is scheduled from inside the departure, so the order holds
    // even when both delays are 0.
    After(leaveAfter, [self, bus, model, absentFor] {
        self->Unplug();
        // Schedule needs the lock, but Unplug takes it itself, so it is taken only now. The inner
        // task captures the bus and the model, not the old device, which need not outlive its
        // absence.
        std::lock_guard<std::mutex> lock(bus->m_lock);
        bus->Schedule(absentFor, [bus, model] { bus->Plug(model); });
    });
}

// Fits setters that store one value and have nothing to wake; the value stays until it is set
// again.
#define OSTREL_DEVICE_SETTER(name, field, type)                                                    \
    void CVirtualDevice::name(type value)                                                          \
    {                                                                                              \
        std::lock_guard<std::mutex> lock(m_bus.m_lock);                                            \
        field = value;                                                                             \
    }
OSTREL_DEVICE_SETTER(SetHeldByOtherProgram, m_held, bool)
OSTREL_DEVICE_SETTER(SetDeviceNode, m_deviceNode, std::string)
OSTREL_DEVICE_SETTER(FailOpen, m_openError, int)
OSTREL_DEVICE_SETTER(FailTransferOpen, m_transferOpenError, int)
OSTREL_DEVICE_SETTER(FailEnumeration, m_enumerationError, int)
OSTREL_DEVICE_SETTER(FailBinding, m_bindError, int)
OSTREL_DEVICE_SETTER(FailInterruptFetch, m_fetchError, int)
OSTREL_DEVICE_SETTER(RefuseCancel, m_refuseCancel, bool)
#undef OSTREL_DEVICE_SETTER

void CVirtualDevice::FailNextInterruptFetch(int error)
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    // One failure is held at a time: a second call replaces the first, and 0 withdraws it.
    m_nextFetchError = error;
}

void CVirtualDevice::FailNextTransferOpen(int error)
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    m_nextTransferOpenError = error;
}

void CVirtualDevice::ForgetNextFailures()
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    // Clears the one-shot failures only. Lasting ones such as m_fetchError, a write stall and a
    // pending drop-off stay set.
    m_nextReadFailure.reset();
    m_nextWriteError = 0;
    m_nextFetchError = 0;
    m_nextTransferOpenError = 0;
}

void CVirtualDevice::FailPacketEvent(int registerError, int unregisterError)
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    // Both values are replaced together, so passing 0 for one of them turns that failure off.
    m_registerError = registerError;
    m_unregisterError = unregisterError;
}

void CVirtualDevice::FailNextRead(int error, std::vector<uint8_t> data)
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    m_nextReadFailure.emplace(error, std::move(data));
    // A read may already be waiting with no frame to end it; without this call the failure would
    // not reach it until something else pumped the device.
    m_bus.Pump(*this);
}

void CVirtualDevice::FailNextWrite(int error)
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    m_nextWriteError = error;
}

void CVirtualDevice::StallWrites(bool stall)
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    m_stallWrites = stall;
    // Writes held back by the stall need a push to go on. Starting a stall has nothing to move.
    if (!stall)
        m_bus.Pump(*this);
}

void CVirtualDevice::DropOffOnNextWrite()
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    m_dropOffOnWrite = true;
}

int CVirtualDevice::OpenCount() const
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    return m_openCount;
}

int CVirtualDevice::CancelCount() const
{
    std::lock_guard<std::mutex> lock(m_bus.m_lock);
    return m_cancelCount;
}
}
