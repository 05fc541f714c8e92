// The backend for real instruments on the system the program was built for: libusb on Linux,
// the maker's driver on Windows. The build picks the one implementation.
//
//     if (std::string none = Backends::NoUsbOnThisSystem(); !none.empty()) { tell the user }
//     Backends::CreatedBackend created = Backends::CreateSystemBackend();
//     if (!created.backend) { show created.error; }
//     Olvar::USB::SetBackend(created.backend);
#pragma once

#include <memory>
#include <string>

#include "olvar/usb/USBBackend.h"

namespace Backends
{
struct CreatedBackend
{
    std::shared_ptr<Olvar::USB::IUSBBackend> backend; // nullptr when it could not start
    std::string error;                                // why, for the user, when it could not
};

// A new backend for the system's instruments. Safe to call more than once, from any thread.
CreatedBackend CreateSystemBackend();

// Why this system cannot reach an instrument at all, for the user; empty when it can (or
// cannot tell).
std::string NoUsbOnThisSystem();

// A short name of the backend for diagnostics ("libusb", "driver").
const char* SystemBackendName();
}
