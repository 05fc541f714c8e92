// Emulated usbfs devices for libusb's real Linux code path: every device on a virtual bus
// appears in a umockdev testbed as a USB device (sysfs attributes with its descriptors, a
// /dev/bus/usb node and udev events), and the usbfs requests libusb makes on the node
// (claim, release, URBs submitted, reaped and discarded) are carried out on the virtual bus,
// by whatever device model is plugged into it (the virtual instrument, an echo device).
//
// The process needs one testbed, made before the first libusb context and before any udev
// monitor: TestbedEnvironment (registered by this file) makes it before the first test. The
// test binary runs under umockdev's preload (tests/libusb/under-umockdev.sh).
//
// Facts of the emulation:
// - A device's node is a FIFO that is writable only while a URB waits to be reaped, so that
//   libusb's event thread sleeps in poll() as it does on a real node.
// - A device that leaves the bus fails its URBs in flight with -ESHUTDOWN and every later
//   request with ENODEV (a real departure also raises POLLERR, which a FIFO cannot).
// - Each arrival gets a new address on the bus; a device comes back on the lowest free port,
//   so an instrument that reboots keeps its port chain and changes its address.
// - The ioctl handlers run on umockdev's worker thread, the bus on its own; every shared
//   state is under the device's lock, and the bus is never called with that lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/virtual/VirtualBus.h"

namespace LibusbTest
{
// What one emulated device looks like to the system.
struct EmulatedNode
{
    std::string virtualPath; // the device's path on the virtual bus
    std::string sysfsName;   // "1-2"
    std::string nodeFile;    // the node's file inside the testbed (for chmod)
    uint8_t bus = 0;
    uint8_t address = 0;
    uint8_t port = 0;
};

// One bulk OUT request as usbfs got it.
struct BulkOutRequest
{
    std::string virtualPath;
    uint32_t flags = 0; // USBDEVFS_URB_* of the request
    uint32_t length = 0;
};

// What the emulated devices do wrong, for every device of the bridge from now on.
enum class InterruptFault
{
    Stall,    // the endpoint halts: this packet and every later one until a clear-halt
    Overflow, // this packet is too large for the request (babble); the endpoint stays usable
};

// usbfs requests seen, over all devices.
struct UsbfsCounters
{
    uint64_t ioctls = 0;
    uint64_t controlTransfers = 0;
    uint64_t bulkIn = 0;  // bulk IN URBs completed with data
    uint64_t bulkOut = 0; // bulk OUT URBs submitted
    uint64_t interruptPackets = 0;
    uint64_t zeroLengthPackets = 0; // empty packets that ended a bulk OUT request
    uint64_t clearHalts = 0;        // halts cleared on the interrupt endpoint
};

class CEmulatedDevice;

class CUsbfsBridge final : private Olvar::USB::IUSBBackendListener
{
public:
    // Becomes the bus's listener and shows what is plugged in already.
    explicit CUsbfsBridge(Backends::Virtual::CVirtualBus& bus);
    // Removes every emulated device. Destroy the libusb side first.
    ~CUsbfsBridge();
    CUsbfsBridge(const CUsbfsBridge&) = delete;
    CUsbfsBridge& operator=(const CUsbfsBridge&) = delete;

    // Waits until the testbed shows what the bus had when this was called; false after limit.
    bool Settle(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The devices present now.
    std::vector<EmulatedNode> Nodes() const;
    // Every device shown so far, in the order of arrival.
    std::vector<EmulatedNode> History() const;
    UsbfsCounters Counters() const;
    // Every bulk OUT request since this bridge was made. A request with
    // USBDEVFS_URB_ZERO_PACKET that fills its last packet reaches the device as two transfers,
    // its bytes and an empty one, as it does on the wire.
    std::vector<BulkOutRequest> BulkOutRequests() const;

    // Faults. Control requests go unanswered (until the requester gives up on them):
    void SilenceControlRequests(bool silent);
    // The interrupt packet after `packets` more have been delivered meets the fault (once).
    void BreakInterruptPipe(InterruptFault fault, int packets);
    // A clear-halt request fails with this error (0: it works).
    void FailClearHalt(int error);
    // The device's sysfs entry goes, and udev does not tell (yet): how a device that leaves
    // in the middle of a scan looks to it.
    bool LoseSysfsEntry(const std::string& virtualPath);
private:
    void OnDevicesChanged() override;
    void OnPowerEvent(Olvar::USB::USBPowerEvent) override {}
    void Run();
    void Sync();

    Backends::Virtual::CVirtualBus& m_bus;
    int m_wake = -1; // eventfd: the bus changed, or the bridge ends

    mutable std::mutex m_lock;
    std::condition_variable m_synced;
    uint64_t m_requested = 0;
    uint64_t m_done = 0;
    bool m_stop = false;
    std::vector<std::shared_ptr<CEmulatedDevice>> m_present;
    // Devices that left stay until the end: the system may still hold their nodes open.
    std::vector<std::shared_ptr<CEmulatedDevice>> m_gone;
    std::vector<EmulatedNode> m_history;

    std::thread m_thread;
};
}
