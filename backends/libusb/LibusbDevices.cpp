// What the descriptors say: the maker's devices present, each vendor interface with its
// class, pipes and path, and libusb's errors in the system's terms.
#include "backends/libusb/LibusbBackendInternal.h"

#include <algorithm>

#include "backends/libusb/ClassesAndPaths.h"
#include "platform/Trace.h"

namespace Backends::Libusb::Detail
{
namespace
{
// Takes a snapshot of the USB bus and turns the maker's devices into records of their recognised
// interfaces. CDeviceList's constructor walks libusb's list and lets Describe fill or reject each
// entry; a device that cannot be read is kept with an error and no interfaces. The records point
// into libusb's list, so they must not be used after the CDeviceList that holds them is gone.
// ErrorOf and ErrorOfStatus turn libusb's two separate kinds of result into one set of system
// errors, with 0 for success.
constexpr int MaxPortDepth = 7;

// Describes a device of the maker; false for anybody else's.
bool Describe(libusb_device* device, Device& out)
{
    out.device = device;
    // On false, out is already partly filled, so the caller has to throw it away.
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
    // A negative depth is a libusb error and gives an empty chain; used as it is, it would put the
    // end of the range before its start.
    const std::vector<uint8_t> chain(ports, ports + std::max(depth, 0));
    const uint8_t bus = libusb_get_bus_number(device);
    const uint8_t address = libusb_get_device_address(device);

    for (uint8_t i = 0; i < config->bNumInterfaces; ++i)
    {
        const libusb_interface& candidate = config->interface[i];
        if (candidate.num_altsetting < 1 || !candidate.altsetting)
            continue;
        // Only alternate setting 0 is looked at, the one in force once a configuration is set.
        const libusb_interface_descriptor& alt = candidate.altsetting[0];
        Interface found;
        found.number = alt.bInterfaceNumber;
        found.subClass = alt.bInterfaceSubClass;
        found.stringIndex = alt.iInterface;
        for (uint8_t e = 0; e < alt.bNumEndpoints && alt.endpoint; ++e)
        {
            const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
            // Bit 7 of the address is the direction: 0x81 is endpoint 1 IN, 0x02 is endpoint 2
            // OUT.
            const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
            const int type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            // Stays null for control, isochronous and interrupt OUT endpoints, which are passed
            // over.
            uint8_t* slot = nullptr;
            if (type == LIBUSB_TRANSFER_TYPE_BULK)
                slot = in ? &found.bulkIn : &found.bulkOut;
            else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in)
                slot = &found.interruptIn;
            // 0 can stand for "no such pipe" because endpoint 0 is the control pipe and has no
            // endpoint descriptor. The first endpoint of each kind wins; later ones are ignored.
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
        // Open builds a new list and compares this text exactly, so the same device and interface
        // must give the same path each time.
        found.path = FormatDevicePath(bus, chain, config->bConfigurationValue, found.number, address);
        found.order = {bus, chain, found.number, address};
        out.interfaces.push_back(std::move(found));
    }
    // The interfaces hold copies of the descriptor values, not pointers into config, so they
    // outlive it. Each path that got a configuration must come through here.
    libusb_free_config_descriptor(config);
    return true;
}
}

// Callers take any nonzero result as failure, so codes without a case of their own, such as
// LIBUSB_ERROR_IO, become IoFailed rather than 0.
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

// A transfer's status is not a libusb error code and must not go to ErrorOf: a timeout is the
// positive LIBUSB_TRANSFER_TIMED_OUT here, but the negative LIBUSB_ERROR_TIMEOUT there. Cancelled
// keeps its own value because the completion code treats it as an ordinary end.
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

CDeviceList::CDeviceList(libusb_context* context)
{
    // One value serves as both: a count from 0 up, or a negative libusb error.
    const ssize_t count = libusb_get_device_list(context, &m_list);
    if (count < 0)
    {
        TraceLibusb("libusb_get_device_list", static_cast<int>(count));
        m_error = ErrorOf(static_cast<int>(count));
        // Tells the destructor that there is no list to free.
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

CDeviceList::~CDeviceList()
{
    // The 1 also drops the list's reference to each device. A device opened meanwhile stays valid,
    // as libusb's open handle holds a reference of its own.
    if (m_list)
        libusb_free_device_list(m_list, 1);
}
}
