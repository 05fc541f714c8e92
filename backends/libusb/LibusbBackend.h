// The USB backend for real instruments on Linux, on libusb-1.0 (usbfs underneath).
//
//     auto created = Backends::Libusb::CreateBackend();
//     if (!created.backend) { show created.error; }
//     Olvar::USB::SetBackend(created.backend);
//
// Which devices it shows: those of the maker's vendor id (OSTREL_VENDOR_ID), and of them each
// vendor-specific interface (class 0xFF) with a bulk IN and a bulk OUT endpoint. The interface
// class the manager sees comes from ClassifyInterface (ClassesAndPaths.h); README.md has the
// table.
//
// Device paths read "<bus>-<ports>:<configuration>.<interface>@<address>", e.g. "1-4.2:1.0@17".
// They stay the same while the device stays plugged in; a device that re-enumerates (an
// instrument rebooting into its loader) comes back at a new address and so at a new path, even
// on the same port, so that the manager sees it leave and arrive.
//
// Threads: one libusb event thread per backend. It completes transfers into the completion
// sinks, keeps the interrupt endpoints read, and forwards hotplug events to the listener; it
// calls nothing else. It sleeps until libusb has work or the backend closes; only on a system
// without hotplug events does it wake once a second, to look for changes itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "olvar/usb/USBBackend.h"

namespace Backends::Libusb
{
struct CreatedBackend
{
    std::shared_ptr<Olvar::USB::IUSBBackend> backend; // nullptr when libusb could not start
    std::string error;                                // why, for the user, when it could not
};

// What a test may put between the event thread's steps, and the system it may pretend to be
// on. The programs pass none.
struct BackendHooks
{
    // The event thread, after it looked whether the backend closes and before it sleeps.
    std::function<void()> beforeEventWait;
    // The closing backend, when its handles are closed and it no longer listens for hotplug
    // events, just before it tells the event thread to stop; and right after it told it,
    // before it waits for the thread to end.
    std::function<void()> beforeStopRequest;
    std::function<void()> afterStopRequest;
    // false: as on a system whose libusb has no hotplug events.
    bool hotplug = true;
};

// A new backend with its own libusb context and event thread. Safe to call more than once.
CreatedBackend CreateBackend(BackendHooks hooks = {});

// Why this system has no USB at all (no host controller lists a device, not even its own
// root hub), for the user; empty when it has some. libusb starts all the same on such a system
// and then finds nothing for ever.
std::string NoUsbOnThisSystem();

// The identification text the backend reports for every handle.
std::string IdentificationText();
}
