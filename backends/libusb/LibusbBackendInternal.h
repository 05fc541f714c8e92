// What the libusb backend's files share: the maker's devices as their descriptors give them,
// one open handle's record and the backend class, whose members are defined by concern in
// LibusbBackend.cpp (lifetime, the event thread, enumeration and hotplug), LibusbDevices.cpp
// (descriptors and the device list), LibusbRequests.cpp (open and close, the driver's
// requests) and LibusbTransfers.cpp (bulk transfers and the interrupt packets). Not for use
// outside them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <libusb.h>

#include "backends/libusb/LibusbBackend.h"
#include "platform/SystemError.h"

namespace Backends::Libusb::Detail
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

inline constexpr int InterruptBufferSize = 64;

// The system's error values for libusb's errors and transfer states.
int ErrorOf(int libusbError);
int ErrorOfStatus(libusb_transfer_status status);
void TraceLibusb(const char* what, int libusbError);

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

// The devices of the maker present now; the list is let go with this object.
class CDeviceList
{
public:
    explicit CDeviceList(libusb_context* context);
    ~CDeviceList();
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
    void SignalPackets() const;

    // With lock held.
    int SubmitInterrupt();

    // The event thread: one transfer has ended.
    void Completed(libusb_transfer* transfer);

    // With lock held (in guard); lets it go while a halt is cleared.
    void InterruptCompleted(std::unique_lock<std::mutex>& guard, int error, uint32_t bytes);
};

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
    int SubmitBulk(USBHandle id, USBTransfer which, uint8_t* target, const uint8_t* data, uint32_t length);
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
}
