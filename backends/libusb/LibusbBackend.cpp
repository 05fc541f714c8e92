#include "backends/libusb/LibusbBackend.h"

#include "backends/libusb/ClassesAndPaths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unistd.h>

#include <libusb.h>

#include "platform/SystemError.h"
#include "platform/Trace.h"

namespace Backends::Libusb
{
using Olvar::USB::Guid;
using Olvar::USB::IUSBBackendListener;
using Olvar::USB::IUSBCompletionSink;
using Olvar::USB::SetupPacket;
using Olvar::USB::StringIndexRequest;
using Olvar::USB::USBCompletion;
using Olvar::USB::USBHandle;
using Olvar::USB::USBInterfaceEntry;
using Olvar::USB::USBOpenMode;
using Olvar::USB::USBTransfer;

namespace
{
// Identification sends its control requests from the main thread, one after the other: a
// device that leaves one unanswered must not hold the window for long. A device has 500 ms to
// start its answer to any request that has one.
constexpr unsigned ControlTimeoutMs = 500;
// Cancelled transfers end within milliseconds; this only keeps a broken stack from hanging us.
constexpr auto TransfersEndLimit = std::chrono::seconds(5);
constexpr size_t PacketQueueLimit = 1024;
// A reply the device queued for an earlier session is in its endpoint already and comes at
// the first IN token: a short read finds it.
constexpr unsigned StaleReadTimeoutMs = 20;
constexpr int StaleReadLimit = 64;
// A halted interrupt endpoint is cleared and read on; one that halts again this often without
// a packet in between is given up.
constexpr int InterruptRecoveryLimit = 3;
constexpr int InterruptBufferSize = 64;
constexpr int MaxPortDepth = 7;
// libusb wants a bound for every sleep: it is woken for every transfer, device change,
// open, close and for the backend's end, so the bound only keeps its counter in range.
constexpr std::chrono::hours IdleSleep{1};
constexpr std::chrono::seconds LookInterval{1}; // without hotplug events

// Handles are never reused within the process, whichever backend made them.
std::atomic<uint64_t> g_nextHandle{1};

int ErrorOf(int libusbError)
{
    switch (libusbError)
    {
    case LIBUSB_SUCCESS: return 0;
    case LIBUSB_ERROR_INVALID_PARAM: return Platform::Err::InvalidArgument;
    case LIBUSB_ERROR_ACCESS: return Platform::Err::NoPermission;
    case LIBUSB_ERROR_NO_DEVICE: return Platform::Err::NoDevice;
    case LIBUSB_ERROR_NOT_FOUND: return Platform::Err::NotFound;
    case LIBUSB_ERROR_BUSY: return Platform::Err::Busy;
    case LIBUSB_ERROR_TIMEOUT: return Platform::Err::TimedOut;
    case LIBUSB_ERROR_OVERFLOW: return Platform::Err::Overflow;
    case LIBUSB_ERROR_PIPE: return Platform::Err::Stalled;
    case LIBUSB_ERROR_INTERRUPTED: return Platform::Err::Interrupted;
    case LIBUSB_ERROR_NO_MEM: return Platform::Err::NoMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED: return Platform::Err::NotSupported;
    default: return Platform::Err::IoFailed;
    }
}

int ErrorOfStatus(libusb_transfer_status status)
{
    switch (status)
    {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_TIMED_OUT: return Platform::Err::TimedOut;
    case LIBUSB_TRANSFER_CANCELLED: return Platform::Err::Cancelled;
    case LIBUSB_TRANSFER_STALL: return Platform::Err::Stalled;
    case LIBUSB_TRANSFER_NO_DEVICE: return Platform::Err::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return Platform::Err::Overflow;
    default: return Platform::Err::IoFailed;
    }
}

void TraceLibusb(const char* what, int libusbError)
{
    Platform::Trace("%s: %s", what, libusb_strerror(libusbError));
}

// One interface of a device of the maker, as the descriptors give it.
struct Interface
{
    std::string path;
    Guid interfaceClass;
    uint8_t number = 0;
    uint8_t subClass = 0;
    uint8_t stringIndex = 0;
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint8_t interruptIn = 0;
    std::tuple<uint8_t, std::vector<uint8_t>, uint8_t, uint8_t> order; // bus, ports, interface, address
};

struct Device
{
    libusb_device* device = nullptr;
    libusb_device_descriptor descriptor{};
    std::vector<Interface> interfaces;
    int error = 0; // the device is the maker's but its configuration could not be read
};

// Describes a device of the maker; false for anybody else's.
bool Describe(libusb_device* device, Device& out)
{
    out.device = device;
    if (libusb_get_device_descriptor(device, &out.descriptor) != LIBUSB_SUCCESS ||
        out.descriptor.idVendor != Olvar::USB::MakerVendorId())
        return false;

    libusb_config_descriptor* config = nullptr;
    if (const int r = libusb_get_active_config_descriptor(device, &config); r != LIBUSB_SUCCESS)
    {
        TraceLibusb("libusb_get_active_config_descriptor", r);
        // Gone since the list was made: its departure is on its way, and it is no device
        // that cannot be read.
        if (r == LIBUSB_ERROR_NO_DEVICE)
            return false;
        out.error = ErrorOf(r);
        return true;
    }
    uint8_t ports[MaxPortDepth] = {};
    const int depth = libusb_get_port_numbers(device, ports, MaxPortDepth);
    const std::vector<uint8_t> chain(ports, ports + std::max(depth, 0));
    const uint8_t bus = libusb_get_bus_number(device);
    const uint8_t address = libusb_get_device_address(device);

    for (uint8_t i = 0; i < config->bNumInterfaces; ++i)
    {
        const libusb_interface& candidate = config->interface[i];
        if (candidate.num_altsetting < 1 || !candidate.altsetting)
            continue;
        const libusb_interface_descriptor& alt = candidate.altsetting[0];
        Interface found;
        found.number = alt.bInterfaceNumber;
        found.subClass = alt.bInterfaceSubClass;
        found.stringIndex = alt.iInterface;
        for (uint8_t e = 0; e < alt.bNumEndpoints && alt.endpoint; ++e)
        {
            const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
            const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
            const int type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            uint8_t* slot = nullptr;
            if (type == LIBUSB_TRANSFER_TYPE_BULK)
                slot = in ? &found.bulkIn : &found.bulkOut;
            else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in)
                slot = &found.interruptIn;
            if (slot && *slot == 0)
                *slot = endpoint.bEndpointAddress;
        }
        InterfaceTraits traits;
        traits.productId = out.descriptor.idProduct;
        traits.interfaceClass = alt.bInterfaceClass;
        traits.interfaceSubClass = alt.bInterfaceSubClass;
        traits.hasBulkIn = found.bulkIn != 0;
        traits.hasBulkOut = found.bulkOut != 0;
        const std::optional<Guid> interfaceClass = ClassifyInterface(traits);
        if (!interfaceClass)
            continue;
        found.interfaceClass = *interfaceClass;
        found.path = FormatDevicePath(bus, chain, config->bConfigurationValue, found.number, address);
        found.order = {bus, chain, found.number, address};
        out.interfaces.push_back(std::move(found));
    }
    libusb_free_config_descriptor(config);
    return true;
}

// The devices of the maker present now; the list is let go with this object.
class CDeviceList
{
public:
    explicit CDeviceList(libusb_context* context)
    {
        const ssize_t count = libusb_get_device_list(context, &m_list);
        if (count < 0)
        {
            TraceLibusb("libusb_get_device_list", static_cast<int>(count));
            m_error = ErrorOf(static_cast<int>(count));
            m_list = nullptr;
            return;
        }
        for (ssize_t i = 0; i < count; ++i)
        {
            Device device;
            if (Describe(m_list[i], device))
                m_devices.push_back(std::move(device));
        }
    }
    ~CDeviceList()
    {
        if (m_list)
            libusb_free_device_list(m_list, 1);
    }
    CDeviceList(const CDeviceList&) = delete;
    CDeviceList& operator=(const CDeviceList&) = delete;

    int Error() const { return m_error; }
    const std::vector<Device>& Devices() const { return m_devices; }

private:
    libusb_device** m_list = nullptr;
    std::vector<Device> m_devices;
    int m_error = 0;
};

// One of a handle's three transfers. The buffer is the handle's own, so that a transfer the
// stack never gives back cannot write into memory its caller has freed.
struct Pipe
{
    libusb_transfer* transfer = nullptr;
    std::vector<uint8_t> buffer;
    bool busy = false;
    uint8_t* target = nullptr; // reads: where the data goes when the transfer completes
};

void LIBUSB_CALL OnTransfer(libusb_transfer* transfer);

struct CHandle
{
    USBHandle id = USBHandle::Invalid;
    std::string path;
    USBOpenMode mode = USBOpenMode::Identify;
    // nullptr: not opened for want of access rights, described from its descriptors only.
    libusb_device_handle* device = nullptr;
    libusb_device_descriptor descriptor{};
    Interface itf;

    std::mutex lock;
    std::condition_variable settled;
    IUSBCompletionSink* sink = nullptr;
    uint8_t key = 0;
    Pipe read, write, interrupt;
    Platform::NativeEvent packetEvent = Platform::kNoEvent;
    int interruptRecoveries = 0; // halts cleared since the last packet
    std::deque<std::vector<uint8_t>> packets;
    int interruptError = 0;

    CHandle() = default;
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    ~CHandle()
    {
        for (Pipe* pipe : {&read, &write, &interrupt})
            if (pipe->transfer)
                libusb_free_transfer(pipe->transfer);
    }

    bool AnyBusy() const { return read.busy || write.busy || interrupt.busy; }

    // With lock held.
    void SignalPackets() const
    {
        if (packetEvent == Platform::kNoEvent)
            return;
        if (const int error = Platform::SetNativeEvent(packetEvent))
            Platform::TraceSystemError("libusb backend: SetEvent", error);
    }

    // With lock held.
    int SubmitInterrupt()
    {
        libusb_fill_interrupt_transfer(interrupt.transfer, device, itf.interruptIn, interrupt.buffer.data(),
                                       InterruptBufferSize, OnTransfer, this, 0);
        interrupt.busy = true;
        if (const int r = libusb_submit_transfer(interrupt.transfer); r != LIBUSB_SUCCESS)
        {
            interrupt.busy = false;
            TraceLibusb("libusb_submit_transfer (interrupt)", r);
            return ErrorOf(r);
        }
        return 0;
    }

    // The event thread: one transfer has ended.
    void Completed(libusb_transfer* transfer)
    {
        std::unique_lock<std::mutex> guard(lock);
        const int error = ErrorOfStatus(transfer->status);
        const uint32_t bytes =
            static_cast<uint32_t>(std::clamp(transfer->actual_length, 0, std::max(transfer->length, 0)));
        if (transfer == interrupt.transfer)
        {
            InterruptCompleted(guard, error, bytes);
        }
        else
        {
            const bool isRead = transfer == read.transfer;
            Pipe& pipe = isRead ? read : write;
            if (isRead && pipe.target && bytes > 0)
                std::memcpy(pipe.target, pipe.buffer.data(), bytes);
            pipe.busy = false;
            pipe.target = nullptr;
            if (error && error != Platform::Err::Cancelled)
                Platform::TraceSystemError(isRead ? "libusb backend: bulk IN" : "libusb backend: bulk OUT", error);
            if (sink)
                sink->Post(USBCompletion{key, id, isRead ? USBTransfer::Read : USBTransfer::Write, bytes, error});
        }
        settled.notify_all();
    }

    // With lock held (in guard); lets it go while a halt is cleared.
    void InterruptCompleted(std::unique_lock<std::mutex>& guard, int error, uint32_t bytes)
    {
        if (!error && bytes > 0)
        {
            interruptRecoveries = 0;
            packets.emplace_back(interrupt.buffer.begin(), interrupt.buffer.begin() + bytes);
            if (packets.size() > PacketQueueLimit)
                packets.pop_front();
            SignalPackets();
        }
        if (error == Platform::Err::Cancelled || error == Platform::Err::NoDevice)
        {
            interrupt.busy = false;
            return; // a close, or the device left: its removal is reported by the refresh
        }
        if (error == Platform::Err::Stalled || error == Platform::Err::Overflow)
        {
            // The host never looks into these packets: losing one fails nothing. The pipe is
            // cleared (the pipe stays busy meanwhile, so that a close waits) and read on.
            Platform::TraceSystemError("libusb backend: interrupt IN, clearing the halt", error);
            if (++interruptRecoveries > InterruptRecoveryLimit)
            {
                Platform::Trace("libusb backend: the interrupt pipe keeps failing; given up");
            }
            else
            {
                guard.unlock();
                const int r = libusb_clear_halt(device, itf.interruptIn);
                guard.lock();
                if (r == LIBUSB_SUCCESS)
                    error = 0;
                else
                    TraceLibusb("libusb_clear_halt (interrupt)", r);
            }
        }
        interrupt.busy = false;
        const bool listening = packetEvent != Platform::kNoEvent;
        if (error && error != Platform::Err::TimedOut)
        {
            // Reported once through the next fetch, then the pipe stays unread.
            Platform::TraceSystemError("libusb backend: interrupt IN", error);
            interruptError = error;
            SignalPackets();
            return;
        }
        if (listening)
            if (const int failed = SubmitInterrupt(); failed && failed != Platform::Err::NoDevice)
            {
                interruptError = failed;
                SignalPackets();
            }
    }
};

void LIBUSB_CALL OnTransfer(libusb_transfer* transfer)
{
    static_cast<CHandle*>(transfer->user_data)->Completed(transfer);
}

class CLibusbBackend final : public Olvar::USB::IUSBBackend
{
public:
    CLibusbBackend(libusb_context* context, BackendHooks hooks);
    ~CLibusbBackend() override;

    CLibusbBackend(const CLibusbBackend&) = delete;
    CLibusbBackend& operator=(const CLibusbBackend&) = delete;

    void SetListener(IUSBBackendListener* listener) override;
    int EnumerateInterfaces(const Guid& interfaceClass, std::vector<USBInterfaceEntry>& entries) override;
    int Open(const std::string& path, USBOpenMode mode, USBHandle& handle) override;
    int Close(USBHandle id) override;
    int GetIdentificationText(USBHandle id, uint8_t* buffer, uint32_t size, uint32_t& returned) override;
    int GetStringIndex(USBHandle id, StringIndexRequest which, uint8_t& index) override;
    int GetInterfaceNumber(USBHandle id, uint16_t& number) override;
    int ControlTransfer(USBHandle id, const SetupPacket::Bytes& bytes, uint8_t* buffer, uint32_t size,
                        uint32_t& returned) override;
    int BindCompletions(USBHandle id, IUSBCompletionSink* sink, uint8_t key) override;
    int SubmitBulkRead(USBHandle id, uint8_t* buffer, uint32_t size) override;
    int SubmitBulkWrite(USBHandle id, const uint8_t* data, uint32_t length) override;
    int CancelTransfer(USBHandle id, USBTransfer which) override;
    int FetchInterruptPacket(USBHandle id, uint8_t* buffer, uint32_t size, uint32_t& returned) override;
    int RegisterPacketEvent(USBHandle id, Platform::NativeEvent event) override;
    int UnregisterPacketEvent(USBHandle id, Platform::NativeEvent event) override;
    std::string DeviceNode(const std::string& path) override;

private:
    std::shared_ptr<CHandle> Find(USBHandle id);
    static void DrainStaleReplies(CHandle& handle);
    static void ReleaseAndClose(CHandle& handle);
    static int DescribedAnswer(const CHandle& handle, const SetupPacket& setup, std::vector<uint8_t>& data);
    void NotifyDevicesChanged();
    static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* self);
    void LookForChanges(std::set<std::pair<uint8_t, uint8_t>>& known);
    void RunEvents();

    libusb_context* const m_context;
    const BackendHooks m_hooks;
    libusb_hotplug_callback_handle m_hotplug = 0;
    bool m_hasHotplug = false;
    std::atomic<bool> m_stopping{false};
    std::thread m_eventThread;

    std::mutex m_listenerLock; // held while the listener is called
    IUSBBackendListener* m_listener = nullptr;

    std::mutex m_handlesLock;
    std::map<USBHandle, std::shared_ptr<CHandle>> m_handles;
    std::vector<std::shared_ptr<CHandle>> m_orphans;
};

// ---- Enumeration and hotplug

void CLibusbBackend::SetListener(IUSBBackendListener* listener)
{
    std::lock_guard<std::mutex> guard(m_listenerLock);
    m_listener = listener;
}

int CLibusbBackend::EnumerateInterfaces(const Guid& interfaceClass, std::vector<USBInterfaceEntry>& entries)
{
    CDeviceList list(m_context);
    if (list.Error())
        return list.Error();
    std::vector<const Interface*> found;
    for (const Device& device : list.Devices())
    {
        // A device of ours whose configuration cannot be read is reported once per scan.
        if (device.error && interfaceClass == Olvar::USB::GenericClassGuid)
            entries.push_back({std::string(), device.error});
        for (const Interface& itf : device.interfaces)
            if (itf.interfaceClass == interfaceClass)
                found.push_back(&itf);
    }
    std::sort(found.begin(), found.end(), [](const Interface* a, const Interface* b) { return a->order < b->order; });
    for (const Interface* itf : found)
        entries.push_back({itf->path, 0});
    return 0;
}

void CLibusbBackend::NotifyDevicesChanged()
{
    std::lock_guard<std::mutex> guard(m_listenerLock);
    if (m_listener)
        m_listener->OnDevicesChanged();
}

int LIBUSB_CALL CLibusbBackend::OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* self)
{
    static_cast<CLibusbBackend*>(self)->NotifyDevicesChanged();
    return 0;
}

// Without hotplug events: compares the maker's devices once a second.
void CLibusbBackend::LookForChanges(std::set<std::pair<uint8_t, uint8_t>>& known)
{
    std::set<std::pair<uint8_t, uint8_t>> present;
    CDeviceList list(m_context);
    for (const Device& device : list.Devices())
        present.insert({libusb_get_bus_number(device.device), libusb_get_device_address(device.device)});
    if (present != known)
    {
        known = std::move(present);
        NotifyDevicesChanged();
    }
}

// ---- Open and close, and what an open handle tells

int CLibusbBackend::Open(const std::string& path, USBOpenMode mode, USBHandle& handle)
{
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        for (const auto& [id, open] : m_handles)
            if (open->path == path)
                return Platform::Err::Busy;
    }
    CDeviceList list(m_context);
    if (list.Error())
        return list.Error();
    const Device* device = nullptr;
    const Interface* itf = nullptr;
    for (const Device& candidate : list.Devices())
        for (const Interface& candidateInterface : candidate.interfaces)
            if (candidateInterface.path == path)
            {
                device = &candidate;
                itf = &candidateInterface;
            }
    if (!device || !itf)
        return Platform::Err::NoDevice;

    auto opened = std::make_shared<CHandle>();
    opened->path = path;
    opened->mode = mode;
    opened->descriptor = device->descriptor;
    opened->itf = *itf;

    libusb_device_handle* deviceHandle = nullptr;
    if (const int r = libusb_open(device->device, &deviceHandle); r != LIBUSB_SUCCESS)
    {
        TraceLibusb("libusb_open", r);
        // Without access rights the device is still described from what the system knows
        // of it, so that it is found and opening it for transfers can say why it fails.
        if (r != LIBUSB_ERROR_ACCESS || mode != USBOpenMode::Identify)
            return ErrorOf(r);
    }
    else if (const int claimed = libusb_claim_interface(deviceHandle, itf->number); claimed != LIBUSB_SUCCESS)
    {
        TraceLibusb("libusb_claim_interface", claimed);
        libusb_close(deviceHandle);
        return ErrorOf(claimed);
    }
    opened->device = deviceHandle;

    if (mode == USBOpenMode::Transfer)
    {
        for (Pipe* pipe : {&opened->read, &opened->write, &opened->interrupt})
        {
            pipe->transfer = libusb_alloc_transfer(0);
            if (!pipe->transfer)
            {
                ReleaseAndClose(*opened);
                return Platform::Err::NoMemory;
            }
        }
        opened->read.buffer.resize(Olvar::USB::TransferBufferSize);
        opened->write.buffer.resize(Olvar::USB::TransferBufferSize);
        opened->interrupt.buffer.resize(InterruptBufferSize);
        DrainStaleReplies(*opened);
    }

    opened->id = static_cast<USBHandle>(g_nextHandle.fetch_add(1));
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        m_handles[opened->id] = opened;
    }
    handle = opened->id;
    return 0;
}

int CLibusbBackend::Close(USBHandle id)
{
    std::shared_ptr<CHandle> handle;
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        const auto found = m_handles.find(id);
        if (found == m_handles.end())
            return Platform::Err::BadHandle;
        handle = found->second;
        m_handles.erase(found);
    }

    bool ended = true;
    {
        std::unique_lock<std::mutex> guard(handle->lock);
        handle->packetEvent = Platform::kNoEvent;
        for (Pipe* pipe : {&handle->read, &handle->write, &handle->interrupt})
            if (pipe->busy)
                if (const int r = libusb_cancel_transfer(pipe->transfer);
                    r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NOT_FOUND && r != LIBUSB_ERROR_NO_DEVICE)
                    TraceLibusb("libusb_cancel_transfer", r);
        ended = handle->settled.wait_for(guard, TransfersEndLimit, [&] { return !handle->AnyBusy(); });
        if (!ended)
        {
            // Never heard of again: its transfers keep the handle's own memory.
            handle->sink = nullptr;
            handle->read.target = nullptr;
        }
    }
    if (!ended)
    {
        Platform::Trace("libusb backend: transfers of %s did not end; the handle is left open", handle->path.c_str());
        std::lock_guard<std::mutex> guard(m_handlesLock);
        m_orphans.push_back(handle);
        return Platform::Err::TimedOut;
    }
    ReleaseAndClose(*handle);
    return 0;
}

std::shared_ptr<CHandle> CLibusbBackend::Find(USBHandle id)
{
    std::lock_guard<std::mutex> guard(m_handlesLock);
    const auto found = m_handles.find(id);
    return found == m_handles.end() ? nullptr : found->second;
}

// What waits on the bulk IN pipe when we open it was sent to an earlier session (a reply
// the device queued just before that program closed or crashed): it is read away before
// the first real read, so that it cannot pass for the answer to our first request.
void CLibusbBackend::DrainStaleReplies(CHandle& handle)
{
    if (!handle.device || handle.itf.bulkIn == 0)
        return;
    for (int i = 0; i < StaleReadLimit; ++i)
    {
        int got = 0;
        const int r = libusb_bulk_transfer(handle.device, handle.itf.bulkIn, handle.read.buffer.data(),
                                           static_cast<int>(handle.read.buffer.size()), &got, StaleReadTimeoutMs);
        if (r == LIBUSB_ERROR_TIMEOUT && got == 0)
            return;
        if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_TIMEOUT)
        {
            TraceLibusb("libusb_bulk_transfer (stale replies)", r);
            return;
        }
        Platform::Trace("libusb backend: %s: %d bytes from an earlier session dropped", handle.path.c_str(), got);
    }
    Platform::Trace("libusb backend: %s keeps sending; stopped dropping stale replies", handle.path.c_str());
}

void CLibusbBackend::ReleaseAndClose(CHandle& handle)
{
    if (!handle.device)
        return;
    if (const int r = libusb_release_interface(handle.device, handle.itf.number);
        r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NO_DEVICE)
        TraceLibusb("libusb_release_interface", r);
    libusb_close(handle.device);
    handle.device = nullptr;
}

int CLibusbBackend::GetIdentificationText(USBHandle id, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    if (!Find(id))
        return Platform::Err::BadHandle;
    if (!buffer && size > 0)
        return Platform::Err::InvalidArgument;
    const std::string text = IdentificationText();
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(text.size()), size);
    if (length > 0)
        std::memcpy(buffer, text.data(), length);
    returned = length;
    return 0;
}

int CLibusbBackend::GetStringIndex(USBHandle id, StringIndexRequest which, uint8_t& index)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    switch (which)
    {
    case StringIndexRequest::Manufacturer: index = handle->descriptor.iManufacturer; return 0;
    case StringIndexRequest::Product: index = handle->descriptor.iProduct; return 0;
    case StringIndexRequest::Serial: index = handle->descriptor.iSerialNumber; return 0;
    case StringIndexRequest::Interface: index = handle->itf.stringIndex; return 0;
    }
    return Platform::Err::InvalidArgument;
}

int CLibusbBackend::GetInterfaceNumber(USBHandle id, uint16_t& number)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    number = handle->itf.number;
    return 0;
}

// ---- Transfers: control, bulk and the interrupt packets

int CLibusbBackend::ControlTransfer(USBHandle id, const SetupPacket::Bytes& bytes, uint8_t* buffer,
                                    uint32_t size, uint32_t& returned)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    const SetupPacket setup = SetupPacket::Decode(bytes);
    if ((setup.bmRequestType & LIBUSB_ENDPOINT_DIR_MASK) != LIBUSB_ENDPOINT_IN || (!buffer && size > 0))
        return Platform::Err::InvalidArgument;
    std::vector<uint8_t> data;
    if (!handle->device)
    {
        if (const int error = DescribedAnswer(*handle, setup, data))
            return error;
    }
    else
    {
        data.resize(setup.wLength);
        const int r = libusb_control_transfer(handle->device, setup.bmRequestType, setup.bRequest, setup.wValue,
                                              setup.wIndex, data.data(), setup.wLength, ControlTimeoutMs);
        if (r < 0)
        {
            if (r != LIBUSB_ERROR_PIPE)
                TraceLibusb("libusb_control_transfer", r);
            return ErrorOf(r);
        }
        data.resize(std::min<size_t>(static_cast<size_t>(r), setup.wLength));
    }
    returned = static_cast<uint32_t>(std::min<size_t>(data.size(), size));
    if (returned > 0)
        std::memcpy(buffer, data.data(), returned);
    return 0;
}

// The answers a device we may not open gives from its descriptors: its device descriptor,
// and its interface's mode (the subclass). Everything else needs access rights.
int CLibusbBackend::DescribedAnswer(const CHandle& handle, const SetupPacket& setup, std::vector<uint8_t>& data)
{
    const libusb_device_descriptor& d = handle.descriptor;
    if (setup.bmRequestType == 0x80 && setup.bRequest == LIBUSB_REQUEST_GET_DESCRIPTOR &&
        setup.wValue == LIBUSB_DT_DEVICE << 8)
    {
        data = {d.bLength,
                d.bDescriptorType,
                static_cast<uint8_t>(d.bcdUSB & 0xFF),
                static_cast<uint8_t>(d.bcdUSB >> 8),
                d.bDeviceClass,
                d.bDeviceSubClass,
                d.bDeviceProtocol,
                d.bMaxPacketSize0,
                static_cast<uint8_t>(d.idVendor & 0xFF),
                static_cast<uint8_t>(d.idVendor >> 8),
                static_cast<uint8_t>(d.idProduct & 0xFF),
                static_cast<uint8_t>(d.idProduct >> 8),
                static_cast<uint8_t>(d.bcdDevice & 0xFF),
                static_cast<uint8_t>(d.bcdDevice >> 8),
                d.iManufacturer,
                d.iProduct,
                d.iSerialNumber,
                d.bNumConfigurations};
    }
    else if (setup.bmRequestType == 0xC1 && setup.bRequest == Olvar::USB::ModeRequest &&
             setup.wIndex == handle.itf.number)
    {
        data = {handle.itf.subClass, 0};
    }
    else
    {
        return Platform::Err::NoPermission;
    }
    data.resize(std::min<size_t>(data.size(), setup.wLength));
    return 0;
}

int CLibusbBackend::BindCompletions(USBHandle id, IUSBCompletionSink* sink, uint8_t key)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    if (handle->mode != USBOpenMode::Transfer || !handle->device || !sink)
        return Platform::Err::InvalidArgument;
    std::lock_guard<std::mutex> guard(handle->lock);
    handle->sink = sink;
    handle->key = key;
    return 0;
}

int CLibusbBackend::SubmitBulkRead(USBHandle id, uint8_t* buffer, uint32_t size)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    std::lock_guard<std::mutex> guard(handle->lock);
    if (handle->mode != USBOpenMode::Transfer || !handle->sink || !buffer || size == 0)
        return Platform::Err::InvalidArgument;
    Pipe& pipe = handle->read;
    if (pipe.busy)
        return Platform::Err::Busy;
    if (pipe.buffer.size() < size)
        pipe.buffer.resize(size);
    libusb_fill_bulk_transfer(pipe.transfer, handle->device, handle->itf.bulkIn, pipe.buffer.data(),
                              static_cast<int>(size), OnTransfer, handle.get(), 0);
    pipe.busy = true;
    pipe.target = buffer;
    if (const int r = libusb_submit_transfer(pipe.transfer); r != LIBUSB_SUCCESS)
    {
        pipe.busy = false;
        pipe.target = nullptr;
        TraceLibusb("libusb_submit_transfer (bulk IN)", r);
        return ErrorOf(r);
    }
    return 0;
}

int CLibusbBackend::SubmitBulkWrite(USBHandle id, const uint8_t* data, uint32_t length)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    std::lock_guard<std::mutex> guard(handle->lock);
    if (handle->mode != USBOpenMode::Transfer || !handle->sink || (!data && length > 0))
        return Platform::Err::InvalidArgument;
    Pipe& pipe = handle->write;
    if (pipe.busy)
        return Platform::Err::Busy;
    if (pipe.buffer.size() < length)
        pipe.buffer.resize(length);
    if (length > 0)
        std::memcpy(pipe.buffer.data(), data, length);
    libusb_fill_bulk_transfer(pipe.transfer, handle->device, handle->itf.bulkOut, pipe.buffer.data(),
                              static_cast<int>(length), OnTransfer, handle.get(), 0);
    // No empty packet after a frame that fills its last packet: every frame carries its
    // length, the largest fill the device's message buffer exactly, and a device that reads
    // until its buffer is full would take an empty packet for a second, empty transfer.
    pipe.transfer->flags = 0;
    pipe.busy = true;
    const int r = libusb_submit_transfer(pipe.transfer);
    if (r != LIBUSB_SUCCESS)
    {
        pipe.busy = false;
        TraceLibusb("libusb_submit_transfer (bulk OUT)", r);
        return ErrorOf(r);
    }
    return 0;
}

int CLibusbBackend::CancelTransfer(USBHandle id, USBTransfer which)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    std::lock_guard<std::mutex> guard(handle->lock);
    Pipe& pipe = which == USBTransfer::Read ? handle->read : handle->write;
    if (!pipe.busy)
        return 0;
    const int r = libusb_cancel_transfer(pipe.transfer);
    // Not found: it is ending anyway. No device: it ends with the device's departure.
    if (r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_NOT_FOUND || r == LIBUSB_ERROR_NO_DEVICE)
        return 0;
    TraceLibusb("libusb_cancel_transfer", r);
    return ErrorOf(r);
}

int CLibusbBackend::FetchInterruptPacket(USBHandle id, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    if (!buffer && size > 0)
        return Platform::Err::InvalidArgument;
    std::lock_guard<std::mutex> guard(handle->lock);
    if (!handle->packets.empty())
    {
        const std::vector<uint8_t>& packet = handle->packets.front();
        returned = static_cast<uint32_t>(std::min<size_t>(packet.size(), size));
        if (returned > 0)
            std::memcpy(buffer, packet.data(), returned);
        handle->packets.pop_front();
        return 0;
    }
    if (const int error = handle->interruptError)
    {
        handle->interruptError = 0;
        return error;
    }
    returned = 0;
    return 0;
}

int CLibusbBackend::RegisterPacketEvent(USBHandle id, Platform::NativeEvent event)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    if (event == Platform::kNoEvent)
        return Platform::Err::BadHandle;
    if (handle->mode != USBOpenMode::Transfer || !handle->device)
        return Platform::Err::InvalidArgument;
    std::lock_guard<std::mutex> guard(handle->lock);
    handle->packetEvent = event;
    // A device without an interrupt pipe simply never queues a packet.
    if (handle->itf.interruptIn != 0 && !handle->interrupt.busy)
        if (const int error = handle->SubmitInterrupt())
        {
            handle->packetEvent = Platform::kNoEvent;
            return error;
        }
    if (!handle->packets.empty())
        handle->SignalPackets();
    return 0;
}

int CLibusbBackend::UnregisterPacketEvent(USBHandle id, Platform::NativeEvent event)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    std::lock_guard<std::mutex> guard(handle->lock);
    if (handle->packetEvent != event)
        return 0;
    handle->packetEvent = Platform::kNoEvent;
    if (handle->interrupt.busy)
        if (const int r = libusb_cancel_transfer(handle->interrupt.transfer);
            r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NOT_FOUND && r != LIBUSB_ERROR_NO_DEVICE)
            TraceLibusb("libusb_cancel_transfer (interrupt)", r);
    return 0;
}

// usbfs: what libusb opens, and what another program holding the device has open.
std::string CLibusbBackend::DeviceNode(const std::string& path)
{
    CDeviceList list(m_context);
    for (const Device& device : list.Devices())
        for (const Interface& itf : device.interfaces)
            if (itf.path == path)
            {
                char node[32];
                std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u",
                              static_cast<unsigned>(libusb_get_bus_number(device.device)),
                              static_cast<unsigned>(libusb_get_device_address(device.device)));
                return node;
            }
    return {};
}

// ---- Lifetime and the event thread

CLibusbBackend::CLibusbBackend(libusb_context* context, BackendHooks hooks)
    : m_context(context), m_hooks(std::move(hooks))
{
    if (m_hooks.hotplug && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
    {
        const int r = libusb_hotplug_register_callback(
            m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
            LIBUSB_HOTPLUG_NO_FLAGS, Olvar::USB::MakerVendorId(), LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &CLibusbBackend::OnHotplug, this, &m_hotplug);
        m_hasHotplug = r == LIBUSB_SUCCESS;
        if (!m_hasHotplug)
            TraceLibusb("libusb_hotplug_register_callback", r);
    }
    if (!m_hasHotplug)
        Platform::Trace("libusb backend: no hotplug events; looking for changes every second");
    m_eventThread = std::thread([this] { RunEvents(); });
}

CLibusbBackend::~CLibusbBackend()
{
    if (m_hasHotplug)
        libusb_hotplug_deregister_callback(m_context, m_hotplug);
    // Handles still open end while the event thread still runs, so that their transfers do.
    std::vector<USBHandle> open;
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        for (const auto& [id, handle] : m_handles)
            open.push_back(id);
    }
    for (USBHandle id : open)
        Close(id);
    if (m_hooks.beforeStopRequest)
        m_hooks.beforeStopRequest();
    // libusb keeps the interruption until the event thread next looks for events, so that it
    // is not lost when the thread is between its look at m_stopping and its sleep.
    m_stopping = true;
    libusb_interrupt_event_handler(m_context);
    if (m_hooks.afterStopRequest)
        m_hooks.afterStopRequest();
    m_eventThread.join();
    for (const auto& orphan : m_orphans)
        if (orphan->device)
            libusb_close(orphan->device);
    m_orphans.clear();
    libusb_exit(m_context);
}

void CLibusbBackend::RunEvents()
{
    using Clock = std::chrono::steady_clock;
    std::set<std::pair<uint8_t, uint8_t>> known;
    auto nextLook = Clock::now();
    while (!m_stopping)
    {
        using std::chrono::microseconds;
        microseconds sleep = IdleSleep;
        if (!m_hasHotplug)
            sleep = std::clamp(std::chrono::duration_cast<microseconds>(nextLook - Clock::now()), microseconds(0),
                               microseconds(LookInterval));
        timeval timeout{static_cast<time_t>(sleep.count() / 1000000),
                        static_cast<suseconds_t>(sleep.count() % 1000000)};
        if (m_hooks.beforeEventWait)
            m_hooks.beforeEventWait();
        const int r = libusb_handle_events_timeout_completed(m_context, &timeout, nullptr);
        if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_INTERRUPTED)
        {
            TraceLibusb("libusb_handle_events", r);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!m_hasHotplug && Clock::now() >= nextLook)
        {
            LookForChanges(known);
            nextLook = Clock::now() + LookInterval;
        }
    }
}
}

std::string IdentificationText()
{
    const libusb_version* version = libusb_get_version();
    return "ostrel3-update libusb backend (libusb " + std::to_string(version->major) + "." +
           std::to_string(version->minor) + "." + std::to_string(version->micro) + ")";
}

std::string NoUsbOnThisSystem()
{
    // usbfs lists every device, root hubs included, here; the directory exists as long as one
    // host controller does.
    constexpr const char* kUsbfs = "/dev/bus/usb";
    if (::access(kUsbfs, F_OK) == 0 || errno != ENOENT)
        return {};
    return std::string("this computer shows no USB devices at all (") + kUsbfs + " does not exist)";
}

CreatedBackend CreateBackend(BackendHooks hooks)
{
    libusb_context* context = nullptr;
    if (const int r = libusb_init(&context); r != LIBUSB_SUCCESS)
    {
        TraceLibusb("libusb_init", r);
        return {nullptr, std::string("USB access could not be started: ") + libusb_strerror(r)};
    }
    return {std::make_shared<CLibusbBackend>(context, std::move(hooks)), std::string()};
}
}
