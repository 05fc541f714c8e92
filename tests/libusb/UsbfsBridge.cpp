/*
 * Shows the devices of a virtual USB bus to libusb as usbfs nodes inside an umockdev testbed, and
 * answers the ioctls made on those nodes from the bus. A bridge thread sleeps on eventfds; when
 * the bus reports a change it compares bus and testbed and shows or hides devices. A submitted URB
 * waits in a queue for its kind, moves to a done queue when it ends, and is handed back by a reap
 * ioctl. A FIFO standing in for the device node becomes writable while finished URBs wait, which
 * is what wakes libusb's poll(). Injected faults and counters are process-wide, shared by the
 * bridge's devices.
 */
#include "UsbfsBridge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>

#include <gtest/gtest.h>
#include <umockdev.h>

namespace LibusbTest
{
using Backends::Virtual::CVirtualBus;
using Olvar::USB::Guid;
using Olvar::USB::SetupPacket;
using Olvar::USB::USBCompletion;
using Olvar::USB::USBHandle;
using Olvar::USB::USBOpenMode;
using Olvar::USB::USBTransfer;

namespace
{
// Lives from the environment's SetUp() to its TearDown(). Devices use it without holding a
// reference, so they have to be gone before TearDown() runs.
UMockdevTestbed* g_testbed = nullptr;

class CTestbedEnvironment final : public testing::Environment
{
public:
    void SetUp() override
    {
        g_testbed = umockdev_testbed_new();
        // A fatal failure in a global environment's SetUp() makes gtest skip the tests, so none of
        // them touches the machine's real /dev and /sys.
        ASSERT_TRUE(umockdev_in_mock_environment())
            << "run this test under umockdev's preload (tests/libusb/under-umockdev.sh; ctest does)";
    }
    void TearDown() override
    {
        if (g_testbed)
            g_object_unref(g_testbed);
        g_testbed = nullptr;
    }
};

// Registered during static initialisation, because gtest needs its environments before
// RUN_ALL_TESTS() starts. gtest takes ownership of the object, so it is not deleted here.
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new CTestbedEnvironment);

// Addresses are never reused in the process, so no path (and no libusb session) repeats.
std::atomic<unsigned> g_nextAddress{0};

// Bit 7 of an endpoint address is the direction: 0x81 is endpoint 1 IN, 0x02 is endpoint 2 OUT.
// The descriptors and the checks on submitted URBs both use these constants.
constexpr uint8_t BulkInEndpoint = 0x81;
constexpr uint8_t BulkOutEndpoint = 0x02;
constexpr uint8_t InterruptInEndpoint = 0x83;
constexpr size_t InterruptPacketSize = 64;
// 1048576 bytes. Submit() refuses a longer URB with EINVAL before it resolves the buffer.
constexpr int MaxUrbBuffer = 1 << 20;

// These counters run for the life of the process. A new bridge resets the faults but not the
// counters, so a test has to compare values taken before and after.
std::atomic<uint64_t> g_ioctls{0};
std::atomic<uint64_t> g_controlTransfers{0};
std::atomic<uint64_t> g_bulkIn{0};
std::atomic<uint64_t> g_bulkOut{0};
std::atomic<uint64_t> g_interruptPackets{0};
std::atomic<uint64_t> g_zeroLengthPackets{0};
std::atomic<uint64_t> g_clearHalts{0};
constexpr uint32_t BulkPacketSize = 512; // high speed, as the descriptors say

// The faults and records every device of the bridge shares.
struct Shared
{
    // Guards the fields below. FetchPackets() takes it while holding a device's m_lock, so m_lock
    // must not be taken while this one is held.
    std::mutex lock;
    // Bulk OUT requests since the bridge was constructed. They are recorded before the bus is
    // asked, so a request that the bus then refuses is listed too.
    std::vector<BulkOutRequest> bulkOuts;
    bool silentControl = false;
    int interruptCountdown = -1; // packets to deliver before the fault; -1: none
    // Has no effect until interruptCountdown reaches 0.
    InterruptFault interruptFault = InterruptFault::Stall;
    int clearHaltError = 0;
};
Shared g_shared;

// What the bus's completion error becomes in an URB's status, as the kernel reports it.
int UrbStatus(int error)
{
    // -ENOENT is how usbfs marks a discarded URB, and libusb reads it as a cancellation. An error
    // without a case of its own becomes -EPROTO, a general transfer error.
    switch (error)
    {
    case 0: return 0;
    case ECANCELED: return -ENOENT;
    case ENODEV: return -ESHUTDOWN;
    case EOVERFLOW: return -EOVERFLOW;
    case EPIPE: return -EPIPE;
    default: return -EPROTO;
    }
}

// Two lower-case digits per byte without separators, the form umockdev expects for binary
// attributes: {18, 1} gives "1201". The third char of the buffer holds the terminator.
std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes)
    {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// Device nodes below /dev/bus/usb have zero-padded names: 7 gives "007".
std::string ThreeDigits(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03u", value);
    return text;
}

// What the bridge learns about a device from the bus before it shows it.
struct Identity
{
    // Stays empty until the bus has returned the full 18 bytes; AskIdentity() uses that to decide
    // on its substitute.
    std::vector<uint8_t> deviceDescriptor;
    uint8_t interfaceNumber = 0;
    uint8_t interfaceString = 0;
    bool trace = false;
};

// Opens the device only to identify it and closes it again, so no handle is left to stand in the
// way of a later claim. A question that fails leaves the default in place.
Identity AskIdentity(CVirtualBus& bus, const std::string& path, const Guid& interfaceClass)
{
    Identity identity;
    identity.trace = interfaceClass == Olvar::USB::TraceClassGuid;
    USBHandle handle = USBHandle::Invalid;
    if (bus.Open(path, USBOpenMode::Identify, handle) == 0)
    {
        const SetupPacket request = Olvar::USB::DescriptorRequest(Olvar::USB::DescriptorTypeDevice, 0, 0, 18);
        std::vector<uint8_t> descriptor(18);
        uint32_t returned = 0;
        // A short answer counts as none: Show() reads fixed offsets up to 11, and the hex dump
        // needs a complete descriptor.
        if (bus.ControlTransfer(handle, request.Encode(), descriptor.data(), 18, returned) == 0 && returned == 18)
            identity.deviceDescriptor = descriptor;
        uint16_t number = 0;
        if (bus.GetInterfaceNumber(handle, number) == 0)
            identity.interfaceNumber = static_cast<uint8_t>(number);
        bus.GetStringIndex(handle, Olvar::USB::StringIndexRequest::Interface, identity.interfaceString);
        bus.Close(handle);
    }
    if (identity.deviceDescriptor.empty())
    {
        // A device that will not be opened still has descriptors: the instrument's.
        const uint16_t vendor = Olvar::USB::MakerVendorId();
        // Multi-byte fields are little-endian, so the vendor's low byte goes first: 0x1234 is
        // stored as 0x34, 0x12.
        identity.deviceDescriptor = {18, 1, 0x00, 0x02, 0xFF, 0x00, 0x00, 64,
                                     static_cast<uint8_t>(vendor & 0xFF), static_cast<uint8_t>(vendor >> 8),
                                     7, 0, 0x00, 0x01, 1, 2, 3, 1};
        // The descriptor above already uses string indexes 1 to 3, so the interface takes the next
        // one.
        identity.interfaceString = 4;
    }
    return identity;
}

// Device descriptor, one configuration with one vendor-specific interface: bulk IN, bulk OUT,
// interrupt IN. The subclass is the interface's mode (1 for a trace interface).
std::vector<uint8_t> Descriptors(const Identity& identity)
{
    std::vector<uint8_t> all = identity.deviceDescriptor;
    // The 39 is the total length of the block: 9 for the configuration, 9 for the interface and 7
    // for each of three endpoints. It has to change with the endpoints. The bulk packet size 0x00,
    // 0x02 is 512 and must agree with BulkPacketSize.
    const std::vector<uint8_t> config = {
        9, 2, 39, 0, 1, 1, 0, 0x80, 50,
        9, 4, identity.interfaceNumber, 0, 3, 0xFF, static_cast<uint8_t>(identity.trace ? 1 : 0), 0,
        identity.interfaceString,
        7, 5, BulkInEndpoint, 2, 0x00, 0x02, 0,
        7, 5, BulkOutEndpoint, 2, 0x00, 0x02, 0,
        7, 5, InterruptInEndpoint, 3, static_cast<uint8_t>(InterruptPacketSize), 0, 4,
    };
    all.insert(all.end(), config.begin(), config.end());
    return all;
}
}

// One device of the bus as the system shows it.
class CEmulatedDevice final : public std::enable_shared_from_this<CEmulatedDevice>,
                              private Olvar::USB::IUSBCompletionSink
{
public:
    // Only settles the device's identity and address. Nothing is visible to udev or libusb until
    // Show().
    CEmulatedDevice(CVirtualBus& bus, std::string virtualPath, Guid interfaceClass, uint8_t port)
        : m_bus(bus), m_virtualPath(std::move(virtualPath)), m_interfaceClass(interfaceClass)
    {
        m_node.virtualPath = m_virtualPath;
        m_node.port = port;
        const unsigned serial = g_nextAddress++;
        // Each bus takes addresses 2 to 127. Serial 0 gives bus 1 address 2, serial 125 gives bus
        // 1 address 127, and serial 126 starts bus 2 at address 2.
        m_node.bus = static_cast<uint8_t>(1 + serial / 126);
        m_node.address = static_cast<uint8_t>(2 + serial % 126);
        m_node.sysfsName = std::to_string(m_node.bus) + "-" + std::to_string(port);
        // Non-blocking, so that DeliverPackets() gets EAGAIN instead of hanging when there is
        // nothing to read.
        m_packetEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }

    ~CEmulatedDevice() override
    {
        // Show() sets m_handler before its first step that can fail, so this also cleans up after
        // a Show() that returned false.
        if (m_handler)
        {
            // The signals carry a bare pointer to this object. They are cut before the detach so
            // that it cannot call into an object being destroyed.
            g_signal_handlers_disconnect_by_data(m_handler, this);
            umockdev_testbed_detach_ioctl(g_testbed, m_devName.c_str(), nullptr);
            g_object_unref(m_handler);
        }
        // A queued URB owns a reference to its data. Hide() has already moved what was in flight
        // to m_done.
        for (auto* queue : {&m_done, &m_controls})
            for (Urb& urb : *queue)
                g_object_unref(urb.data);
        if (m_fifo >= 0)
            close(m_fifo);
        if (m_packetEvent >= 0)
            close(m_packetEvent);
    }

    CEmulatedDevice(const CEmulatedDevice&) = delete;
    CEmulatedDevice& operator=(const CEmulatedDevice&) = delete;

    const std::string& VirtualPath() const { return m_virtualPath; }
    const EmulatedNode& Node() const { return m_node; }
    // The descriptor stays the device's; the bridge's thread only polls it.
    int PacketEvent() const { return m_packetEvent; }

    // Puts the device into the testbed and tells udev.
    bool Show()
    {
        const Identity identity = AskIdentity(m_bus, m_virtualPath, m_interfaceClass);
        m_interfaceNumber = identity.interfaceNumber;
        const std::string busText = ThreeDigits(m_node.bus);
        const std::string addressText = ThreeDigits(m_node.address);
        m_devName = "/dev/bus/usb/" + busText + "/" + addressText;
        const std::string& devName = m_devName;
        m_sysPath = "/sys/devices/pci0000:00/usb" + std::to_string(m_node.bus) + "/" + m_node.sysfsName;
        // The kernel numbers USB nodes with 128 minors per bus, counting from zero: bus 2 address
        // 5 gives 128 + 4 = 132.
        const unsigned minor = (m_node.bus - 1u) * 128u + (m_node.address - 1u);
        const std::vector<uint8_t>& d = identity.deviceDescriptor;
        char ids[16];
        // Bytes 8 to 11 hold vendor and product, low byte first, so each pair is swapped for
        // printing. The text is "vvvv:pppp", which puts the product at offset 5.
        std::snprintf(ids, sizeof ids, "%02x%02x:%02x%02x", d[9], d[8], d[11], d[10]);
        const std::string vendorId(ids, 4);
        const std::string productId(ids + 5, 4);

        m_handler = umockdev_ioctl_base_new();
        g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&CEmulatedDevice::OnIoctl), this);
        g_signal_connect(m_handler, "client-vanished", G_CALLBACK(&CEmulatedDevice::OnClientVanished), this);
        GError* error = nullptr;
        // Attached before the device is announced, so the first client to open the node already
        // finds its ioctls answered.
        if (!umockdev_testbed_attach_ioctl(g_testbed, devName.c_str(), m_handler, &error))
        {
            ADD_FAILURE() << "attach_ioctl " << devName << ": " << (error ? error->message : "");
            g_clear_error(&error);
            return false;
        }
        // umockdev's record format. The P: path is relative to /sys, hence substr(4). In the A:
        // lines the escaped \n belongs to the attribute's value, as sysfs values end in a newline,
        // and the real newline ends the record line. H: carries binary data as hex.
        const std::string record = "P: " + m_sysPath.substr(4) + "\n" +
                                   "N: bus/usb/" + busText + "/" + addressText + "\n" +
                                   "E: SUBSYSTEM=usb\n"
                                   "E: DEVTYPE=usb_device\n"
                                   "E: DEVNAME=" + devName + "\n" +
                                   "E: BUSNUM=" + busText + "\n" +
                                   "E: DEVNUM=" + addressText + "\n" +
                                   "E: PRODUCT=" + vendorId + "/" + productId + "/100\n" +
                                   "A: busnum=" + std::to_string(m_node.bus) + "\\n\n" +
                                   "A: devnum=" + std::to_string(m_node.address) + "\\n\n" +
                                   "A: dev=189:" + std::to_string(minor) + "\\n\n" +
                                   "A: idVendor=" + vendorId + "\\n\n" +
                                   "A: idProduct=" + productId + "\\n\n" +
                                   "A: speed=480\\n\n"
                                   "A: bConfigurationValue=1\\n\n"
                                   "H: descriptors=" + Hex(Descriptors(identity)) + "\n";
        if (!umockdev_testbed_add_from_string(g_testbed, record.c_str(), &error))
        {
            ADD_FAILURE() << "add " << m_sysPath << ": " << (error ? error->message : "");
            g_clear_error(&error);
            return false;
        }

        // The node becomes a FIFO that we keep full: not writable, so poll() sleeps.
        m_node.nodeFile = std::string(umockdev_testbed_get_root_dir(g_testbed)) + devName;
        // umockdev has already made a file at this path, and mkfifo() fails on a path that exists.
        unlink(m_node.nodeFile.c_str());
        // Opening for reading and writing keeps both ends in this process. The open then neither
        // waits for a peer nor fails for lack of one, and SetReady() can both fill and drain the
        // FIFO.
        if (mkfifo(m_node.nodeFile.c_str(), 0666) != 0 ||
            (m_fifo = open(m_node.nodeFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0)
        {
            ADD_FAILURE() << "FIFO " << m_node.nodeFile << ": " << std::strerror(errno);
            return false;
        }
        // Linux counts a pipe as writable while it has a free page-sized slot. At 4096 bytes there
        // is one slot on a system with 4 KiB pages, so the single byte written by SetReady() fills
        // it. At the default size the FIFO would stay writable and poll() would never sleep.
        fcntl(m_fifo, F_SETPIPE_SZ, 4096);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // A new FIFO is empty and therefore writable. m_ready has to say so, or the call below
            // would take the state as already right and write nothing.
            m_ready = true;
            SetReady(false);
        }
        // Comes last because a hotplug listener may open the node as soon as it hears of it; the
        // FIFO and the ioctl handler must be in place by then.
        umockdev_testbed_uevent(g_testbed, m_sysPath.c_str(), "add");
        return true;
    }

    // The kernel takes the device's sysfs entry away before udev has told of the departure.
    bool LoseSysfsEntry()
    {
        // Only this attribute is removed. The node and the udev record stay until Hide(). A second
        // call finds nothing to unlink and returns false.
        const std::string attribute =
            std::string(umockdev_testbed_get_root_dir(g_testbed)) + m_sysPath + "/bConfigurationValue";
        return unlink(attribute.c_str()) == 0;
    }

    // The device left the bus: URBs in flight fail, later requests too, and udev hears of it.
    void Hide()
    {
        USBHandle handle = USBHandle::Invalid;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Set before the bus is touched, so that new claims and submissions fail with ENODEV
            // while the transfers are being ended.
            m_gone = true;
            handle = m_handle;
        }
        // Called without m_lock, because the completions of the ended transfers arrive in Post(),
        // which takes it. m_handle is still set at this point, otherwise Post() would drop them as
        // foreign.
        if (handle != USBHandle::Invalid)
            m_bus.Close(handle);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Picks up what the bus did not complete, above all interrupt and silenced control
            // URBs, which wait only in this object.
            FailInFlight(-ESHUTDOWN);
            m_handle = USBHandle::Invalid;
            m_owner = nullptr;
            SetReady(!m_done.empty());
        }
        // The event goes out while the testbed still has the device; only then is the entry
        // removed.
        umockdev_testbed_uevent(g_testbed, m_sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(g_testbed, m_sysPath.c_str());
    }

    // The bridge's thread, when the bus has queued packets: they go to waiting interrupt URBs.
    void DeliverPackets()
    {
        uint64_t count = 0;
        // Reading resets the eventfd's counter. Without it the bridge's poll() would return at
        // once again and again. Several signals may collapse into one wake-up, which is enough
        // because FetchPackets() loops until the bus or the waiting URBs run out.
        if (read(m_packetEvent, &count, sizeof count) < 0 && errno != EAGAIN)
            ADD_FAILURE() << "packet eventfd: " << std::strerror(errno);
        FetchPackets();
    }

private:
    // A plain value without a destructor. The reference in data belongs to the one queue that
    // holds the entry and moves along when the entry does; whoever takes an entry out for good
    // must unref it.
    struct Urb
    {
        UMockdevIoctlData* data = nullptr; // the client's usbdevfs_urb, with its buffer resolved
        // Only compared, to tell whose URB this is; no reference is held.
        UMockdevIoctlClient* client = nullptr;
        usbdevfs_urb* Get() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
    };

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        ++g_ioctls;
        static_cast<CEmulatedDevice*>(self)->Handle(client);
        // TRUE tells umockdev that the ioctl is taken care of; Handle() has completed it by then.
        return TRUE;
    }

    static void OnClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        static_cast<CEmulatedDevice*>(self)->Release(client, true);
    }

    // Runs one ioctl and completes it exactly once at the end, whatever the case. The helpers
    // therefore only return an errno value and do not complete the client themselves.
    void Handle(UMockdevIoctlClient* client)
    {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        long result = 0;
        int error = 0;
        switch (request)
        {
        case USBDEVFS_GET_CAPABILITIES:
        {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER;
            // libusb chooses its way of submitting by these bits. With scatter-gather offered it
            // sends a bulk transfer as one URB instead of cutting it into pieces, and it allows
            // the zero-packet flag only if that capability is present.
            std::memcpy(caps->data, &value, sizeof value);
            g_object_unref(caps);
            break;
        }
        // ENODATA is the kernel's answer when no driver is bound to the interface, so libusb sees
        // nothing to detach.
        case USBDEVFS_GETDRIVER: error = ENODATA; break;
        case USBDEVFS_GET_SPEED: result = 3; break; // high speed
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        {
            UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            unsigned int interfaceNumber = 0;
            std::memcpy(&interfaceNumber, number->data, sizeof interfaceNumber);
            g_object_unref(number);
            // The configuration has a single interface, so another number does not exist for the
            // client.
            if (interfaceNumber != m_interfaceNumber)
                error = ENOENT;
            else if (request == USBDEVFS_CLAIMINTERFACE)
                error = Claim(client);
            else
                error = Release(client, false);
            break;
        }
        case USBDEVFS_SUBMITURB: error = Submit(client, arg); break;
        case USBDEVFS_DISCARDURB: error = Discard(arg); break;
        case USBDEVFS_REAPURBNDELAY:
        case USBDEVFS_REAPURB: // never blocks here: libusb only reaps after poll() said so
            error = Reap(arg);
            break;
        case USBDEVFS_CLEAR_HALT: error = ClearHalt(arg); break;
        // Accepted without effect on the queues or the bus; only the device's presence matters.
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_RESET:
            error = Gone() ? ENODEV : 0;
            break;
        // The usual errno for an ioctl that a device does not know.
        default: error = ENOTTY; break;
        }
        if (error)
            umockdev_ioctl_client_complete(client, -1, error);
        else
            umockdev_ioctl_client_complete(client, result, 0);
    }

    int ClearHalt(UMockdevIoctlData* arg)
    {
        UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        unsigned int endpoint = 0;
        std::memcpy(&endpoint, number->data, sizeof endpoint);
        g_object_unref(number);
        {
            std::lock_guard<std::mutex> shared(g_shared.lock);
            // The injected error comes before the check for departure and leaves the endpoint
            // halted, so a later attempt meets the same halt.
            if (g_shared.clearHaltError)
                return g_shared.clearHaltError;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_gone)
            return ENODEV;
        // Clearing an endpoint that is not halted succeeds too, but only a halt that was really
        // lifted is counted.
        if (endpoint == InterruptInEndpoint && m_interruptHalted)
        {
            m_interruptHalted = false;
            ++g_clearHalts;
        }
        return 0;
    }

    bool Gone()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_gone;
    }

    // Gives the interface to one client and opens the bus handle for it. The bulk and interrupt
    // submissions call this as well, so a repeated claim by the owner has to succeed without doing
    // anything.
    int Claim(UMockdevIoctlClient* client)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_gone)
                return ENODEV;
            if (m_owner == client)
                return 0;
            if (m_owner)
                return EBUSY; // another program holds it
        }
        USBHandle handle = USBHandle::Invalid;
        // Run without m_lock, like the other calls into the bus. Errors are narrowed to what a
        // claim can plausibly return: busy, gone, or EIO for the rest.
        if (const int error = m_bus.Open(m_virtualPath, USBOpenMode::Transfer, handle))
            return error == EBUSY || error == ENODEV ? error : EIO;
        // Bound before m_handle is published, so no transfer can be submitted on a handle whose
        // completions lead nowhere.
        if (const int error = m_bus.BindCompletions(handle, this, 0))
        {
            m_bus.Close(handle);
            return error;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_owner = client;
        m_handle = handle;
        // Registration belongs to the handle. The first interrupt URB on the new one registers the
        // packet event again.
        m_packetsRegistered = false;
        return 0;
    }

    // The claim ends (released, or the client closed its node): like the kernel, what was in
    // flight for that client ends with it.
    int Release(UMockdevIoctlClient* client, bool vanished)
    {
        USBHandle handle = USBHandle::Invalid;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Only the owner's release ends the claim. Another client's release succeeds without
            // effect while the device is present. A vanished client that was not the owner goes
            // on, as it may still have control URBs here.
            if (m_owner == client)
                handle = m_handle;
            else if (!vanished)
                return m_gone ? ENODEV : 0;
        }
        // The bus ends its transfers first (into our queues), so it holds no buffer of ours.
        if (handle != USBHandle::Invalid)
            m_bus.Close(handle);
        std::lock_guard<std::mutex> guard(m_lock);
        // Asked again because the lock was dropped during the close, and Hide() may have ended the
        // claim in between.
        if (m_owner == client)
        {
            FailInFlight(-ENOENT);
            m_handle = USBHandle::Invalid;
            m_owner = nullptr;
        }
        if (vanished)
        {
            // Nobody can reap these any more.
            std::erase_if(m_controls, [&](const Urb& urb) {
                // Control requests need no claim, so URBs of several clients can share this queue;
                // the others' entries stay.
                if (urb.client != client)
                    return false;
                g_object_unref(urb.data);
                return true;
            });
            std::erase_if(m_done, [&](const Urb& urb) {
                if (urb.client != client)
                    return false;
                g_object_unref(urb.data);
                return true;
            });
        }
        // The purge may have emptied m_done, in which case the FIFO must stop reporting work.
        SetReady(!m_done.empty());
        return 0;
    }

    // Takes in an URB and passes it on by type. If the result is 0, a queue owns the reference or
    // it has already been handed on; otherwise the reference is dropped here. A helper must
    // therefore not return an error for an URB it has left in a queue.
    int Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        Urb urb{umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr), client};
        if (!urb.data)
            return EFAULT;
        usbdevfs_urb* u = urb.Get();
        // The length comes from the client and is signed. It is checked before the cast to gsize,
        // which would turn -1 into a huge size.
        if (u->buffer_length < 0 || u->buffer_length > MaxUrbBuffer)
        {
            g_object_unref(urb.data);
            return EINVAL;
        }
        if (u->buffer_length > 0)
        {
            // Follows the pointer inside the URB. Afterwards u->buffer refers to memory of this
            // process, so the helpers can read and write it directly.
            UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
                urb.data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length), nullptr);
            if (!buffer)
            {
                g_object_unref(urb.data);
                return EFAULT;
            }
            g_object_unref(buffer); // the URB's data keeps it
        }
        // The client's structure may still hold the results of an earlier use.
        u->status = 0;
        u->actual_length = 0;

        int error = 0;
        if (u->type == USBDEVFS_URB_TYPE_CONTROL)
            error = SubmitControl(urb);
        else if (u->type == USBDEVFS_URB_TYPE_BULK)
            error = SubmitBulk(urb, client);
        else if (u->type == USBDEVFS_URB_TYPE_INTERRUPT && u->endpoint == InterruptInEndpoint)
            error = SubmitInterrupt(urb, client);
        else
            error = EINVAL;
        if (error)
            g_object_unref(urb.data);
        return error;
    }

    // Answers a control request within the submit ioctl: the bus call returns the data, and the
    // URB goes straight to m_done for reaping.
    int SubmitControl(Urb& urb)
    {
        usbdevfs_urb* u = urb.Get();
        // The buffer of a control URB starts with the 8-byte setup packet, followed by the data
        // stage.
        if (u->buffer_length < 8)
            return EINVAL;
        ++g_controlTransfers;
        bool silent = false;
        {
            std::lock_guard<std::mutex> shared(g_shared.lock);
            silent = g_shared.silentControl;
        }
        // The URB is accepted but stays unanswered until it is discarded, the claim is released,
        // its client vanishes or the device leaves. This lets a test run into timeouts.
        if (silent)
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_gone)
                return ENODEV;
            m_controls.push_back(urb);
            return 0;
        }
        auto* bytes = static_cast<uint8_t*>(u->buffer);
        SetupPacket::Bytes setupBytes;
        std::copy(bytes, bytes + 8, setupBytes.begin());
        const SetupPacket setup = SetupPacket::Decode(setupBytes);

        USBHandle handle = USBHandle::Invalid;
        bool own = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_gone)
                return ENODEV;
            handle = m_handle;
        }
        // Requests to the device need no claim; the bus wants a handle all the same.
        if (handle == USBHandle::Invalid)
        {
            if (const int error = m_bus.Open(m_virtualPath, USBOpenMode::Identify, handle))
                return error == ENODEV ? ENODEV : EIO;
            own = true;
        }
        uint32_t returned = 0;
        int status = 0;
        // Bit 7 of bmRequestType is set for device-to-host requests.
        if (!(setup.bmRequestType & 0x80))
            status = -EPIPE; // host-to-device requests are not part of the contract
        else if (const int error = m_bus.ControlTransfer(handle, setupBytes, bytes + 8,
                                                         static_cast<uint32_t>(u->buffer_length - 8), returned))
            status = error == ENODEV ? -ESHUTDOWN : -EPIPE;
        // A handle opened just for this request is closed again; the claim's handle has to stay
        // open.
        if (own)
            m_bus.Close(handle);
        // A failed request is not a failed submission. The ioctl returns 0 and the error travels
        // in the URB, as it does with real hardware.
        u->status = status;
        // Counts data bytes only, without the 8 setup bytes. A buffer of 26 bytes with wLength 18
        // and a full answer reports 18.
        u->actual_length = static_cast<int>(std::min<uint32_t>(returned, setup.wLength));
        std::lock_guard<std::mutex> guard(m_lock);
        m_done.push_back(urb);
        SetReady(true);
        return 0;
    }

    // Queues the URB and starts the transfer on the bus. The result arrives later in Post(),
    // possibly before this method returns.
    int SubmitBulk(Urb& urb, UMockdevIoctlClient* client)
    {
        usbdevfs_urb* u = urb.Get();
        const bool in = u->endpoint == BulkInEndpoint;
        if (!in && u->endpoint != BulkOutEndpoint)
            return EINVAL;
        // usbfs claims the interface for a client that uses it without claiming.
        if (const int error = Claim(client))
            return error;
        auto* buffer = static_cast<uint8_t*>(u->buffer);
        const auto length = static_cast<uint32_t>(u->buffer_length);
        // The host controller ends such a request with an empty packet.
        const bool zeroPacket = !in && (u->flags & USBDEVFS_URB_ZERO_PACKET) && length > 0 &&
                                length % BulkPacketSize == 0;
        if (!in)
        {
            std::lock_guard<std::mutex> shared(g_shared.lock);
            g_shared.bulkOuts.push_back({m_virtualPath, static_cast<uint32_t>(u->flags), length});
        }
        USBHandle handle = USBHandle::Invalid;
        {
            // Queued before the bus hears of the transfer, since the completion comes from the
            // bus's own thread and Post() has to find the URB already there.
            std::lock_guard<std::mutex> guard(m_lock);
            handle = m_handle;
            (in ? m_reads : m_writes).push_back(urb);
            if (!in)
            {
                m_writeKinds.push_back(true);
                // With the flag set, 1024 bytes are two full packets and need the empty one, so
                // true and false are queued. For 1000 bytes the last packet has 488 bytes and ends
                // the request by itself, so only true is queued.
                if (zeroPacket)
                    m_writeKinds.push_back(false);
            }
        }
        int error = in ? m_bus.SubmitBulkRead(handle, buffer, length) : m_bus.SubmitBulkWrite(handle, buffer, length);
        if (!in)
            ++g_bulkOut;
        // The empty packet follows only a request that the bus accepted.
        if (!error && zeroPacket)
        {
            ++g_zeroLengthPackets;
            m_bus.SubmitBulkWrite(handle, buffer, 0);
        }
        if (error)
        {
            // A departure meanwhile may already have ended the URB; then it is reaped as such.
            std::lock_guard<std::mutex> guard(m_lock);
            auto& queue = in ? m_reads : m_writes;
            // Nothing erased means the URB is already in m_done and will be reaped. Returning an
            // error then would make Submit() drop a reference that now belongs to that queue.
            if (std::erase_if(queue, [&](const Urb& queued) { return queued.data == urb.data; }) == 0)
                return 0;
            if (!in)
                m_writeKinds.clear();
            return error == ENODEV ? ENODEV : EIO;
        }
        return 0;
    }

    // Claims the interface if needed, parks the URB and tries at once to fill it from the packets
    // on the bus.
    int SubmitInterrupt(Urb& urb, UMockdevIoctlClient* client)
    {
        if (const int error = Claim(client))
            return error;
        USBHandle handle = USBHandle::Invalid;
        bool registered = true;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_interruptHalted)
            {
                // A halted endpoint answers every token with a stall.
                urb.Get()->status = -EPIPE;
                m_done.push_back(urb);
                SetReady(true);
                return 0;
            }
            m_interrupts.push_back(urb);
            handle = m_handle;
            registered = m_packetsRegistered;
            // Set under the lock before the registration itself, so that a second submission does
            // not register again. If the call fails, the flag is cleared and the next URB retries.
            m_packetsRegistered = true;
        }
        if (!registered && m_bus.RegisterPacketEvent(handle, m_packetEvent) != 0)
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_packetsRegistered = false;
        }
        // Packets may have been waiting on the bus before this URB or the event registration, and
        // no new signal need come for those.
        FetchPackets();
        return 0;
    }

    // Packets queued on the bus go to the interrupt URBs waiting, oldest first.
    void FetchPackets()
    {
        // Entered both from the submitting ioctl and from the bridge's thread. Locks are taken in
        // the order m_fetchLock, m_lock, g_shared.lock.
        std::lock_guard<std::mutex> fetching(m_fetchLock);
        for (;;)
        {
            USBHandle handle = USBHandle::Invalid;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // A packet is taken from the bus only when an URB is there to receive it; until
                // then it stays queued on the bus.
                if (m_interrupts.empty() || m_gone)
                    return;
                handle = m_handle;
            }
            uint8_t packet[InterruptPacketSize];
            uint32_t returned = 0;
            // Zero bytes means that the bus has no packet left. The call runs without m_lock, so
            // the queue must be looked at again afterwards.
            if (m_bus.FetchInterruptPacket(handle, packet, sizeof packet, returned) != 0 || returned == 0)
                return;
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_interrupts.empty())
                return; // discarded meanwhile; an interrupt pipe loses what nobody reads
            Urb urb = m_interrupts.front();
            m_interrupts.pop_front();
            usbdevfs_urb* u = urb.Get();
            std::optional<InterruptFault> fault;
            {
                std::lock_guard<std::mutex> shared(g_shared.lock);
                // With a countdown of 2, the first packet lowers it to 1 and the second to 0, both
                // delivered. The third finds 0 and gets the fault, and the countdown ends at -1,
                // so the fault strikes once.
                if (g_shared.interruptCountdown == 0)
                    fault = g_shared.interruptFault;
                if (g_shared.interruptCountdown >= 0)
                    --g_shared.interruptCountdown;
            }
            if (fault)
            {
                // The packet is lost.
                u->actual_length = 0;
                u->status = *fault == InterruptFault::Stall ? -EPIPE : -EOVERFLOW;
                // Only a stall halts the endpoint: later submissions then end with -EPIPE until
                // ClearHalt(). After an overflow the endpoint keeps working.
                m_interruptHalted = *fault == InterruptFault::Stall;
                m_done.push_back(urb);
                SetReady(true);
                continue;
            }
            // A packet longer than the URB's buffer is cut to fit: 64 bytes into a buffer of 16
            // deliver 16.
            const auto length = std::min<uint32_t>(returned, static_cast<uint32_t>(u->buffer_length));
            std::memcpy(u->buffer, packet, length);
            u->actual_length = static_cast<int>(length);
            u->status = 0;
            ++g_interruptPackets;
            m_done.push_back(urb);
            SetReady(true);
        }
    }

    // The bus thread: a bulk transfer ended.
    void Post(const USBCompletion& completion) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Drops completions that belong to a handle of an earlier claim or arrive after the claim
        // has ended.
        if (completion.handle != m_handle || m_handle == USBHandle::Invalid)
            return;
        // A 1024-byte request with its empty packet completes twice. The first completion finds
        // true and finishes the URB; the second finds false and is swallowed, or it would finish
        // the next request's URB.
        if (completion.transfer == USBTransfer::Write && !m_writeKinds.empty())
        {
            const bool request = m_writeKinds.front();
            m_writeKinds.pop_front();
            if (!request)
                return; // the empty packet after a request's bytes
        }
        // A completion is matched by direction alone and goes to the oldest URB of that direction.
        // This relies on the bus completing transfers in the order they were submitted.
        auto& queue = completion.transfer == USBTransfer::Read ? m_reads : m_writes;
        if (queue.empty())
            return;
        Urb urb = queue.front();
        queue.pop_front();
        usbdevfs_urb* u = urb.Get();
        u->actual_length =
            static_cast<int>(std::min<uint32_t>(completion.bytes, static_cast<uint32_t>(u->buffer_length)));
        u->status = UrbStatus(completion.error);
        // Reads that ended without data, such as cancelled ones, are not counted.
        if (completion.transfer == USBTransfer::Read && u->actual_length > 0)
            ++g_bulkIn;
        m_done.push_back(urb);
        SetReady(true);
    }

    // Ends one URB early. It still has to be reaped afterwards, like any other finished one.
    int Discard(UMockdevIoctlData* arg)
    {
        gulong address = 0;
        // For this ioctl the argument is itself the URB's address in the client, not a pointer to
        // a structure to resolve. It is compared with the address each queued URB came from.
        std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
        USBHandle handle = USBHandle::Invalid;
        std::optional<USBTransfer> cancel;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_gone)
                return ENODEV;
            const auto matches = [&](const Urb& urb) { return urb.data->client_addr == address; };
            // These URBs wait only in this object, so they can be finished on the spot. Bulk URBs
            // have a transfer on the bus and must be ended by it.
            for (auto* queue : {&m_interrupts, &m_controls})
                if (const auto found = std::find_if(queue->begin(), queue->end(), matches); found != queue->end())
                {
                    found->Get()->status = -ENOENT;
                    m_done.push_back(*found);
                    queue->erase(found);
                    SetReady(true);
                    return 0;
                }
            if (std::any_of(m_reads.begin(), m_reads.end(), matches))
                cancel = USBTransfer::Read;
            else if (std::any_of(m_writes.begin(), m_writes.end(), matches))
                cancel = USBTransfer::Write;
            else
                return EINVAL; // not in flight: it is waiting to be reaped
            // Copied so that the bus can be called after the lock is released; the completion it
            // causes needs m_lock in Post().
            handle = m_handle;
        }
        // The bus ends the transfer with ECANCELED, or with its outcome if that came first.
        m_bus.CancelTransfer(handle, *cancel);
        return 0;
    }

    // Hands the oldest finished URB back to the client.
    int Reap(UMockdevIoctlData* arg)
    {
        Urb urb;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_done.empty())
            {
                SetReady(false);
                // ENODEV comes only once m_done is empty, so a client can still collect the URBs
                // that the departure ended.
                return m_gone ? ENODEV : EAGAIN;
            }
            urb = m_done.front();
            m_done.pop_front();
            SetReady(!m_done.empty());
        }
        UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        // Gives the client back the address of its own URB, by which it recognises the transfer.
        // The queue's reference may be dropped only after this.
        umockdev_ioctl_data_set_ptr(pointer, 0, urb.data);
        g_object_unref(pointer);
        g_object_unref(urb.data);
        return 0;
    }

    // With m_lock held.
    void FailInFlight(int status)
    {
        // URBs keep their order within a queue, and their references move to m_done with them. The
        // caller updates the FIFO.
        for (auto* queue : {&m_reads, &m_writes, &m_interrupts, &m_controls})
        {
            for (Urb& urb : *queue)
            {
                urb.Get()->status = status;
                m_done.push_back(urb);
            }
            queue->clear();
        }
        // These entries describe transfers in m_writes and must go with them, or the next claim's
        // completions would be matched against stale kinds.
        m_writeKinds.clear();
    }

    // With m_lock held. The FIFO is writable (poll() wakes libusb) only while URBs wait.
    void SetReady(bool ready)
    {
        // Nothing to do if the FIFO already shows this state, or if Show() has not opened it yet.
        if (ready == m_ready || m_fifo < 0)
            return;
        uint8_t byte = 0;
        // Reading the one byte frees the pipe's only slot and makes it writable; writing a byte
        // fills it again.
        const ssize_t done = ready ? read(m_fifo, &byte, 1) : write(m_fifo, &byte, 1);
        // Updated only if the byte really moved, so that after a failed attempt the next call
        // tries again.
        if (done == 1)
            m_ready = ready;
    }

    // Only referenced, so the bus has to outlive the device.
    CVirtualBus& m_bus;
    const std::string m_virtualPath;
    const Guid m_interfaceClass;
    EmulatedNode m_node;
    std::string m_sysPath;
    std::string m_devName;
    unsigned int m_interfaceNumber = 0;
    UMockdevIoctlBase* m_handler = nullptr;
    int m_fifo = -1;
    int m_packetEvent = -1;

    std::mutex m_fetchLock; // one packet fetcher at a time, so packets keep their order
    // Guards the state below. It is not held across calls into the bus, because completions come
    // back through Post(), which takes it.
    std::mutex m_lock;
    bool m_ready = true;
    // Goes from false to true once, in Hide(); a device that returns to the bus gets a new object.
    bool m_gone = false;
    // Null while nobody holds the claim. It is set and cleared together with m_handle, and serves
    // only for comparison.
    UMockdevIoctlClient* m_owner = nullptr;
    USBHandle m_handle = USBHandle::Invalid;
    bool m_packetsRegistered = false;
    // In flight on the bus, oldest first; Post() relies on that order.
    std::deque<Urb> m_reads;
    std::deque<Urb> m_writes;
    // What each bulk OUT transfer on the bus is: a request's bytes (true) or the empty packet
    // that ended it (false). The bus completes them in this order.
    std::deque<bool> m_writeKinds;
    std::deque<Urb> m_interrupts;
    std::deque<Urb> m_controls; // unanswered, until discarded
    bool m_interruptHalted = false;
    // Finished URBs with status and length filled in, waiting for Reap(). After each change the
    // FIFO has to be brought in line through SetReady().
    std::deque<Urb> m_done;
};

CUsbfsBridge::CUsbfsBridge(CVirtualBus& bus) : m_bus(bus)
{
    {
        std::lock_guard<std::mutex> shared(g_shared.lock);
        // The faults outlive a bridge, so settings left by an earlier test are cleared before a
        // device can appear.
        g_shared.bulkOuts.clear();
        g_shared.silentControl = false;
        g_shared.interruptCountdown = -1;
        g_shared.clearHaltError = 0;
    }
    // Here libusb drops what a device queued for an earlier session: it must find it there.
    m_bus.KeepStaleFramesAtOpen(true);
    // Must exist before the thread polls it and before the listener can write to it.
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_thread = std::thread([this] { Run(); });
    m_bus.SetListener(this);
    // Devices that were on the bus before the listener was set cause no notification, so a first
    // round is requested here. It runs on the bridge's thread; Settle() waits for it.
    OnDevicesChanged();
}

// Tears down in the reverse order: first no more notifications, then no more thread, then the
// devices leave.
CUsbfsBridge::~CUsbfsBridge()
{
    m_bus.SetListener(nullptr);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    const uint64_t one = 1;
    // The thread sleeps in poll() without a timeout and would not notice m_stop without this.
    if (write(m_wake, &one, sizeof one) < 0)
        ADD_FAILURE() << "wake eventfd: " << std::strerror(errno);
    m_thread.join();
    // Hidden after the join, so Run() cannot be delivering packets or synchronising at the same
    // time.
    for (const auto& device : m_present)
        device->Hide();
    m_present.clear();
    m_gone.clear();
    close(m_wake);
}

// Waits until the changes reported up to this call have been carried into the testbed; returns
// false if the limit passes first.
bool CUsbfsBridge::Settle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Fixed at entry. With m_requested at 3 it waits for m_done to reach 3, and a fourth change
    // arriving meanwhile does not prolong the wait.
    const uint64_t wanted = m_requested;
    return m_synced.wait_for(guard, limit, [&] { return m_done >= wanted; });
}

std::vector<EmulatedNode> CUsbfsBridge::Nodes() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<EmulatedNode> nodes;
    for (const auto& device : m_present)
        nodes.push_back(device->Node());
    return nodes;
}

// Returns false both for a path that is not shown and for an entry already gone. Holding m_lock
// keeps Sync() from taking the device out of the list meanwhile.
bool CUsbfsBridge::LoseSysfsEntry(const std::string& virtualPath)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& device : m_present)
        if (device->VirtualPath() == virtualPath)
            return device->LoseSysfsEntry();
    return false;
}

// Nodes in the order they were shown, including those of devices that have left. A device whose
// Show() failed is not among them.
std::vector<EmulatedNode> CUsbfsBridge::History() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_history;
}

// The values are read one after another, so they are no common snapshot while traffic runs. Their
// order must match the members of UsbfsCounters.
UsbfsCounters CUsbfsBridge::Counters() const
{
    return {g_ioctls.load(),           g_controlTransfers.load(),  g_bulkIn.load(), g_bulkOut.load(),
            g_interruptPackets.load(), g_zeroLengthPackets.load(), g_clearHalts.load()};
}

std::vector<BulkOutRequest> CUsbfsBridge::BulkOutRequests() const
{
    std::lock_guard<std::mutex> shared(g_shared.lock);
    return g_shared.bulkOuts;
}

// Applies to requests submitted from now on. Switching it off does not answer the URBs already
// held back.
void CUsbfsBridge::SilenceControlRequests(bool silent)
{
    std::lock_guard<std::mutex> shared(g_shared.lock);
    g_shared.silentControl = silent;
}

// packets is how many still get through: 0 breaks the next one, -1 turns the fault off. The count
// is shared by the devices and not kept per device.
void CUsbfsBridge::BreakInterruptPipe(InterruptFault fault, int packets)
{
    std::lock_guard<std::mutex> shared(g_shared.lock);
    g_shared.interruptFault = fault;
    g_shared.interruptCountdown = packets;
}

// An errno value for later clear-halt requests; 0 restores normal behaviour.
void CUsbfsBridge::FailClearHalt(int error)
{
    std::lock_guard<std::mutex> shared(g_shared.lock);
    g_shared.clearHaltError = error;
}

// Only records the change and wakes the thread, so the bus's caller does not wait for udev work.
void CUsbfsBridge::OnDevicesChanged()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Raised before the wake-up, so the round it triggers is sure to see this request.
        ++m_requested;
    }
    const uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) < 0)
        ADD_FAILURE() << "wake eventfd: " << std::strerror(errno);
}

void CUsbfsBridge::Run()
{
    for (;;)
    {
        // Rebuilt each round because Sync() changes the set of devices. Entry 0 is the wake event,
        // and entry i belongs to devices[i - 1].
        std::vector<pollfd> waits{{m_wake, POLLIN, 0}};
        std::vector<std::shared_ptr<CEmulatedDevice>> devices;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The copied shared pointers keep the devices alive without holding m_lock through the
            // poll.
            devices = m_present;
        }
        for (const auto& device : devices)
            waits.push_back({device->PacketEvent(), POLLIN, 0});
        // After EINTR the revents are still 0, so the round does nothing and starts over.
        if (poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR)
        {
            ADD_FAILURE() << "bridge poll: " << std::strerror(errno);
            return;
        }
        for (size_t i = 1; i < waits.size(); ++i)
            if (waits[i].revents & POLLIN)
                devices[i - 1]->DeliverPackets();
        if (!(waits[0].revents & POLLIN))
            continue;
        uint64_t count = 0;
        if (read(m_wake, &count, sizeof count) < 0 && errno != EAGAIN)
            ADD_FAILURE() << "wake eventfd: " << std::strerror(errno);
        uint64_t requested = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stop)
                return;
            // Read before Sync() looks at the bus. A change arriving during Sync() has a higher
            // number and has signalled the event again, so it gets a round of its own and is not
            // reported as done too early.
            requested = m_requested;
        }
        Sync();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_done = requested;
        }
        m_synced.notify_all();
    }
}

// Makes the testbed show what the bus has: new devices appear, departed ones go.
void CUsbfsBridge::Sync()
{
    std::map<std::string, Guid> onBus;
    for (const Guid& interfaceClass : Olvar::USB::EnumerationOrder)
    {
        std::vector<Olvar::USB::USBInterfaceEntry> entries;
        // A path listed under more than one class keeps the first, because emplace() does not
        // overwrite; the enumeration order decides.
        m_bus.EnumerateInterfaces(interfaceClass, entries);
        for (const auto& entry : entries)
            if (!entry.path.empty())
                onBus.emplace(entry.path, interfaceClass);
    }

    std::vector<std::shared_ptr<CEmulatedDevice>> leaving;
    std::set<uint8_t> usedPorts;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_present.begin(); it != m_present.end();)
        {
            // erase() does two jobs: 0 means that the device has left the bus, and 1 removes a
            // device already shown, so that only new arrivals remain in the map.
            if (onBus.erase((*it)->VirtualPath()) == 0)
            {
                leaving.push_back(*it);
                // Kept until the bridge is destroyed. Destroying the device would detach its ioctl
                // handler, while a client with the node still open needs its URBs back and then
                // ENODEV.
                m_gone.push_back(*it);
                it = m_present.erase(it);
                continue;
            }
            usedPorts.insert((*it)->Node().port);
            ++it;
        }
    }
    // Departures come before arrivals, and run without m_lock because Hide() calls into the bus
    // and udev.
    for (const auto& device : leaving)
        device->Hide();

    // What is left of onBus arrived. A device takes the lowest free port.
    for (const auto& [path, interfaceClass] : onBus)
    {
        // With ports 1 and 3 in use the next device gets 2. The port of a device that has just
        // left is free again, while its address is not reused.
        uint8_t port = 1;
        while (usedPorts.count(port))
            ++port;
        usedPorts.insert(port);
        auto device = std::make_shared<CEmulatedDevice>(m_bus, path, interfaceClass, port);
        // A device that could not be shown stays out of m_present, so the next round finds it as
        // new and tries again.
        if (!device->Show())
            continue;
        std::lock_guard<std::mutex> guard(m_lock);
        // Listed only after Show() has succeeded, so Nodes() returns nodes that already exist in
        // the testbed.
        m_present.push_back(device);
        m_history.push_back(device->Node());
    }
}
}
