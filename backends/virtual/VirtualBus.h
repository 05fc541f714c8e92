// An in-process USB bus with virtual devices, behind the same backend interface as the real
// stack: descriptors, the driver's requests, the instrument's vendor requests, bulk pipes (one
// frame per bulk IN transfer), interrupt packets, exclusive open, plug and unplug, and faults.
//
// A device's behaviour plugs in through IDeviceModel. Every transfer completes on the bus
// thread, never inside the call that started it, and every model callback runs on that thread
// one at a time, so a model needs no lock for its own state unless other threads touch it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "olvar/usb/USBBackend.h"
#include "olvar/usb/USBDriver.h"

namespace Backends::Virtual
{
using Olvar::USB::Guid;
using Olvar::USB::SetupPacket;

// Delays a device asks for (reboots, slow flash): Realistic keeps them, Instant makes them 0
// (the order of events is kept).
enum class Timeline
{
    Instant,
    Realistic,
};

// What the bus answers from without asking the model: the driver's requests, the device and
// string descriptors and the vendor requests.
struct DeviceIdentity
{
    Guid interfaceClass = Olvar::USB::GenericClassGuid;
    uint16_t vendorId = Olvar::USB::MakerVendorId();
    uint16_t productId = 7;
    // The driver's identification text; nullopt makes the request fail.
    std::optional<std::string> driverText = std::string("Tavrin Generic USB Driver 2.1");
    // nullopt makes the interface-number request fail.
    std::optional<uint16_t> interfaceNumber = 0;
    // Indices the driver reports; the texts (8-bit, sent as UTF-16LE) by index.
    uint8_t manufacturerIndex = 1;
    uint8_t productIndex = 2;
    uint8_t serialIndex = 3;
    uint8_t interfaceIndex = 4;
    std::map<uint8_t, std::string> strings;
    // A raw string descriptor by index, sent as is (wins over strings).
    std::map<uint8_t, std::vector<uint8_t>> rawStrings;
    bool deviceDescriptorFails = false;
    // The answer of each vendor request, sent as is (truncated to wLength); absent = stall.
    std::map<uint8_t, std::vector<uint8_t>> vendorAnswers;

    // An instrument that answers everything: product id, mode, OS version and build,
    // messageBufferSize, image type 0, build type 0, strings.
    static DeviceIdentity Instrument(uint16_t productId = 7, uint16_t mode = 0,
                                     uint16_t osVersion = 0x0102, uint16_t osBuild = 345,
                                     uint32_t messageBufferSize = 4096);
    void SetWord(uint8_t request, uint16_t value);
    void SetMessageBufferSize(uint32_t size);
    void SetDescription(const std::string& text);
};

// A control transfer's answer from a model: data (truncated to wLength) or a stall.
struct ControlAnswer
{
    bool stall = false;
    std::vector<uint8_t> data;
    int error = 0; // the request fails with this (TimedOut: the device did not answer)
};

class CVirtualDevice;

class IDeviceModel
{
public:
    virtual ~IDeviceModel() = default;
    // Asked on every plug (a model may return a different identity after a reboot). Runs on
    // the thread that plugs.
    virtual DeviceIdentity Identity() const = 0;
    // Bus thread from here on. The device is valid until OnUnplugged has returned.
    virtual void OnPlugged(CVirtualDevice& device) { (void)device; }
    virtual void OnUnplugged() {}
    virtual void OnOpened() {}
    virtual void OnClosed() {}
    // A control transfer; nullopt lets the bus answer from the identity.
    virtual std::optional<ControlAnswer> OnControl(const SetupPacket& setup)
    {
        (void)setup;
        return std::nullopt;
    }
    // The bytes of one bulk OUT transfer (its completion is posted after this returns).
    virtual void OnBulkOut(const std::vector<uint8_t>& bytes) = 0;
};

// One device on the bus. Everything here is safe from any thread, model callbacks included,
// while the bus exists.
class CVirtualDevice : public std::enable_shared_from_this<CVirtualDevice>
{
public:
    const std::string& Path() const { return m_path; }
    bool IsPlugged() const;
    bool IsOpen() const;

    // Device to host.
    void QueueBulkIn(std::vector<uint8_t> frame);
    void QueueInterrupt(std::vector<uint8_t> packet);
    size_t QueuedInterrupts() const;
    size_t QueuedBulkIn() const;

    // Runs fn on the bus thread after delay (scaled by the timeline).
    void After(std::chrono::milliseconds delay, std::function<void()> fn);
    // Leaves the bus now: outstanding transfers end with NoDevice.
    void Unplug();
    // Leaves the bus after leaveAfter and comes back after absentFor more, as a new device
    // with a new path and the model's then identity (a reboot).
    void Replug(std::chrono::milliseconds leaveAfter = std::chrono::milliseconds(300),
                std::chrono::milliseconds absentFor = std::chrono::milliseconds(700));

    // Faults.
    void SetHeldByOtherProgram(bool held); // Open fails with Busy
    // The file shown as the device's node (DeviceNode), so that a test can have a process
    // of its own hold it; empty: none.
    void SetDeviceNode(std::string node);
    void FailOpen(int error);               // Open fails with error (0: off)
    // Only an open for transfers fails (0: off): the device went between its identification
    // and its opening (NoDevice), or its node may not be opened while identification still
    // answers, as libusb reads descriptors from sysfs (NoPermission).
    void FailTransferOpen(int error);
    void FailEnumeration(int error);        // listed with error, without a path (0: off)
    void FailBinding(int error);            // BindCompletions fails (0: off)
    void FailPacketEvent(int registerError, int unregisterError);
    void FailInterruptFetch(int error);     // (0: off)
    void FailNextInterruptFetch(int error); // the next fetch only
    void FailNextTransferOpen(int error);   // the next open for transfers only
    void ForgetNextFailures();              // the next read, write, fetch and open go well
    void FailNextRead(int error, std::vector<uint8_t> data = {});
    void FailNextWrite(int error);
    void StallWrites(bool stall);           // OUT transfers wait until cancelled or unstalled
    void RefuseCancel(bool refuse);         // CancelTransfer answers NotSupported
    void DropOffOnNextWrite();              // the next OUT transfer never ends: the device leaves

    // Seen by the bus, for tests.
    int OpenCount() const;
    int CancelCount() const;

private:
    friend class CVirtualBus;
    CVirtualDevice(class CVirtualBus& bus, std::string path, std::shared_ptr<IDeviceModel> model);

    struct Transfer
    {
        Olvar::USB::USBHandle handle;
        uint8_t* readBuffer = nullptr;
        uint32_t size = 0;
        std::vector<uint8_t> writeData;
    };

    CVirtualBus& m_bus;
    const std::string m_path;
    std::shared_ptr<IDeviceModel> m_model;
    // Guarded by the bus lock.
    DeviceIdentity m_identity;
    bool m_plugged = true;
    Olvar::USB::USBHandle m_handle = Olvar::USB::USBHandle::Invalid;
    Olvar::USB::USBOpenMode m_mode = Olvar::USB::USBOpenMode::Identify;
    Olvar::USB::IUSBCompletionSink* m_sink = nullptr;
    uint8_t m_key = 0;
    Platform::NativeEvent m_packetEvent = Platform::kNoEvent;
    std::deque<std::vector<uint8_t>> m_bulkIn;
    std::deque<std::vector<uint8_t>> m_interrupts;
    std::deque<Transfer> m_reads;
    std::deque<Transfer> m_writes;
    bool m_writeInModel = false;
    bool m_held = false;
    std::string m_deviceNode;
    int m_openError = 0;
    int m_transferOpenError = 0;
    int m_enumerationError = 0;
    int m_bindError = 0;
    int m_registerError = 0;
    int m_unregisterError = 0;
    int m_fetchError = 0;
    int m_nextFetchError = 0;
    int m_nextTransferOpenError = 0;
    std::optional<std::pair<int, std::vector<uint8_t>>> m_nextReadFailure;
    int m_nextWriteError = 0;
    bool m_stallWrites = false;
    bool m_refuseCancel = false;
    bool m_dropOffOnWrite = false;
    int m_openCount = 0;
    int m_cancelCount = 0;
};

class CVirtualBus : public Olvar::USB::IUSBBackend
{
public:
    explicit CVirtualBus(Timeline timeline = Timeline::Instant);
    // Unplugs every device and stops the bus thread. Close every handle first.
    ~CVirtualBus() override;
    CVirtualBus(const CVirtualBus&) = delete;
    CVirtualBus& operator=(const CVirtualBus&) = delete;

    Timeline GetTimeline() const { return m_timeline; }

    // Plugs a device in (at a fresh path unless one is given) and tells the listener.
    std::shared_ptr<CVirtualDevice> Plug(std::shared_ptr<IDeviceModel> model,
                                         const std::string& path = std::string());
    void Unplug(const std::shared_ptr<CVirtualDevice>& device);
    std::vector<std::shared_ptr<CVirtualDevice>> Devices() const;
    // The system suspends / resumes (the listener hears of it).
    void Suspend();
    void Resume();
    void FailEnumeration(const Guid& interfaceClass, int error); // 0: off
    // Tells the listener that the devices changed (the system often says so several times for
    // one plug).
    void NotifyDevicesChanged();
    // Waits until the bus thread has nothing due now (tests).
    void Settle();
    // Opening a device for transfers drops the bulk IN frames queued before, as every backend
    // does. A bridge that shows the devices to a real backend turns that off: there the
    // backend above it drops them, and must find them to do so.
    void KeepStaleFramesAtOpen(bool keep);

    // IUSBBackend
    void SetListener(Olvar::USB::IUSBBackendListener* listener) override;
    int EnumerateInterfaces(const Guid& interfaceClass,
                            std::vector<Olvar::USB::USBInterfaceEntry>& entries) override;
    int Open(const std::string& path, Olvar::USB::USBOpenMode mode,
             Olvar::USB::USBHandle& handle) override;
    int Close(Olvar::USB::USBHandle handle) override;
    int GetIdentificationText(Olvar::USB::USBHandle handle, uint8_t* buffer, uint32_t size,
                              uint32_t& returned) override;
    int GetStringIndex(Olvar::USB::USBHandle handle, Olvar::USB::StringIndexRequest which,
                       uint8_t& index) override;
    int GetInterfaceNumber(Olvar::USB::USBHandle handle, uint16_t& number) override;
    int ControlTransfer(Olvar::USB::USBHandle handle, const SetupPacket::Bytes& setup,
                        uint8_t* buffer, uint32_t size, uint32_t& returned) override;
    int BindCompletions(Olvar::USB::USBHandle handle, Olvar::USB::IUSBCompletionSink* sink,
                        uint8_t key) override;
    int SubmitBulkRead(Olvar::USB::USBHandle handle, uint8_t* buffer, uint32_t size) override;
    int SubmitBulkWrite(Olvar::USB::USBHandle handle, const uint8_t* data,
                        uint32_t length) override;
    int CancelTransfer(Olvar::USB::USBHandle handle, Olvar::USB::USBTransfer which) override;
    int FetchInterruptPacket(Olvar::USB::USBHandle handle, uint8_t* buffer, uint32_t size,
                             uint32_t& returned) override;
    int RegisterPacketEvent(Olvar::USB::USBHandle handle, Platform::NativeEvent event) override;
    int UnregisterPacketEvent(Olvar::USB::USBHandle handle, Platform::NativeEvent event) override;
    std::string DeviceNode(const std::string& path) override;

private:
    friend class CVirtualDevice;
    using Clock = std::chrono::steady_clock;
    struct Task
    {
        Clock::time_point due;
        uint64_t order;
        std::function<void()> fn;
    };

    // The opening of every operation on a handle: m_lock taken, the device the handle names,
    // and what the operation fails with before it starts (BadHandle for a handle that names no
    // device, else the failure injected for the operation, if any; 0 otherwise).
    struct Operation
    {
        std::unique_lock<std::mutex> lock;
        CVirtualDevice* device = nullptr;
        int error = 0;
    };
    Operation BeginOperation(Olvar::USB::USBHandle handle, int CVirtualDevice::*injected = nullptr);

    // All below with m_lock held unless named otherwise.
    CVirtualDevice* FindByHandle(Olvar::USB::USBHandle handle) const;
    void Schedule(std::chrono::milliseconds delay, std::function<void()> fn);
    void Pump(CVirtualDevice& device);
    void Complete(CVirtualDevice& device, Olvar::USB::USBTransfer which, uint32_t bytes, int error,
                  Olvar::USB::USBHandle handle);
    void EndTransfers(CVirtualDevice& device, int error);
    void SignalPackets(CVirtualDevice& device);
    void DetachLocked(CVirtualDevice& device);
    void RunBusThread();

    const Timeline m_timeline;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::vector<std::shared_ptr<CVirtualDevice>> m_devices;
    std::vector<Task> m_tasks;
    uint64_t m_taskOrder = 0;
    bool m_running = false;
    bool m_stop = false;
    uint64_t m_nextHandle = 1;
    uint32_t m_nextPort = 1;
    std::map<std::string, int> m_classFailures;
    bool m_keepStaleFrames = false;
    std::mutex m_listenerLock; // held while the listener is called
    Olvar::USB::IUSBBackendListener* m_listener = nullptr;
    std::thread m_thread;
};

// Echoes every bulk OUT transfer back as one bulk IN frame and remembers what it got.
class CEchoDevice : public IDeviceModel
{
public:
    explicit CEchoDevice(DeviceIdentity identity = DeviceIdentity::Instrument());
    DeviceIdentity Identity() const override;
    void OnPlugged(CVirtualDevice& device) override;
    void OnUnplugged() override;
    void OnBulkOut(const std::vector<uint8_t>& bytes) override;

    void SetIdentity(DeviceIdentity identity);
    void SetEcho(bool echo);
    std::vector<std::vector<uint8_t>> Received() const;

private:
    mutable std::mutex m_lock;
    DeviceIdentity m_identity;
    CVirtualDevice* m_device = nullptr;
    bool m_echo = true;
    std::vector<std::vector<uint8_t>> m_received;
};
}
