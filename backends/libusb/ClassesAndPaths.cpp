// Which interface of the maker's devices is which interface class, and how a path is written.
#include "backends/libusb/ClassesAndPaths.h"

#include "olvar/usb/USBDriver.h"

namespace Backends::Libusb
{
using Olvar::USB::Guid;

std::optional<Guid> ClassifyInterface(const InterfaceTraits& traits)
{
    // Class-compliant interfaces (audio, MIDI) belong to the system's own drivers.
    if (traits.interfaceClass != VendorSpecificClass || !traits.hasBulkIn || !traits.hasBulkOut)
        return std::nullopt;
    // The trace driver served the trace interface of every product.
    if (traits.interfaceSubClass == TraceSubClass)
        return Olvar::USB::TraceClassGuid;
    // The two older products had drivers of their own.
    if (traits.productId == Olvar::USB::LegacyOstrelProductId)
        return Olvar::USB::LegacyOstrelClassGuid;
    if (traits.productId == Olvar::USB::MaskelG2ProductId)
        return Olvar::USB::MaskelG2ClassGuid;
    return Olvar::USB::GenericClassGuid;
}

std::string FormatDevicePath(uint8_t bus, const std::vector<uint8_t>& ports, uint8_t configuration,
                             uint8_t interfaceNumber, uint8_t address)
{
    std::string path = std::to_string(bus) + "-";
    if (ports.empty())
        path += "0";
    for (size_t i = 0; i < ports.size(); ++i)
    {
        if (i > 0)
            path += ".";
        path += std::to_string(ports[i]);
    }
    // Appended piece by piece: GCC 12 at -O3 reports a false overlap (-Wrestrict) for a
    // literal prepended to a temporary string.
    path += ':';
    path += std::to_string(configuration);
    path += '.';
    path += std::to_string(interfaceNumber);
    path += '@';
    path += std::to_string(address);
    return path;
}
}
