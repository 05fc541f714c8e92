// Which interface of the maker's devices is which interface class, and how a device path is
// written: the backend's two decisions that need no bus, kept apart so that tests can hold
// them to their tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "olvar/usb/USBBackend.h"

namespace Backends::Libusb
{
// What the interface-class decision looks at.
struct InterfaceTraits
{
    uint16_t productId = 0;
    uint8_t interfaceClass = 0;    // bInterfaceClass
    uint8_t interfaceSubClass = 0; // bInterfaceSubClass: the interface's mode
    bool hasBulkIn = false;
    bool hasBulkOut = false;
};

inline constexpr uint8_t VendorSpecificClass = 0xFF;
inline constexpr uint8_t TraceSubClass = 1;

// The interface class of one interface of a device of the maker, or nullopt for an interface
// the program does not use (not vendor-specific, or without its bulk pipes).
std::optional<Olvar::USB::Guid> ClassifyInterface(const InterfaceTraits& traits);

// "<bus>-<ports>:<configuration>.<interface>@<address>"; no ports reads "0".
std::string FormatDevicePath(uint8_t bus, const std::vector<uint8_t>& ports, uint8_t configuration,
                             uint8_t interfaceNumber, uint8_t address);
}
