// The USB backend for real instruments on Linux, on libusb-1.0 (usbfs underneath).
//
//     auto created = Backends::Libusb::CreateBackend();
//     if (!created.backend) { show created.error; }
//     Olvar::USB::SetBackend(created.backend);
//
// Which devices it shows: those of the maker's vendor id (OSTREL_VENDOR_ID), and of them each
// vendor-specific interface (class 0xFF) with a bulk IN and a bulk OUT endpoint. The interface
// class the manager sees comes from ClassifyInterface below; README.md has the table.
//
// Device paths read "<bus>-<ports>:<configuration>.<interface>@<address>", e.g. "1-4.2:1.0@17".
// They stay the same while the device stays plugged in; a device that re-enumerates (an
// instrument rebooting into its loader) comes back at a new address and so at a new path, even
// on the same port, so that the manager sees it leave and arrive.
//
// Threads: one libusb event thread per backend. It completes transfers into the completion
// sinks, keeps the interrupt endpoints read, and forwards hotplug events to the listener; it
// calls nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "olvar/usb/USBBackend.h"

namespace Backends::Libusb
{
struct CreatedBackend
{
    std::shared_ptr<Olvar::USB::IUSBBackend> backend; // nullptr when libusb could not start
    std::string error;                                // why, for the user, when it could not
};

// A new backend with its own libusb context and event thread. Safe to call more than once.
CreatedBackend CreateBackend();

// The identification text the backend reports for every handle.
std::string IdentificationText();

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
inline constexpr uint16_t LegacyOstrelProductId = 1;
inline constexpr uint16_t MaskelG2ProductId = 2;

// The interface class of one interface of a device of the maker, or nullopt for an interface
// the program does not use (not vendor-specific, or without its bulk pipes).
std::optional<Olvar::USB::Guid> ClassifyInterface(const InterfaceTraits& traits);

// "<bus>-<ports>:<configuration>.<interface>@<address>"; no ports reads "0".
std::string FormatDevicePath(uint8_t bus, const std::vector<uint8_t>& ports, uint8_t configuration,
                             uint8_t interfaceNumber, uint8_t address);
}
