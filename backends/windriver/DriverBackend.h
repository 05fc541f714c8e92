// The USB backend for real instruments on Windows: the maker's kernel driver, reached through
// SetupAPI, device handles, the driver's I/O control requests and an I/O completion port.
//
//     auto created = Backends::WinDriver::CreateBackend();
//     if (!created.backend) { show created.error; }
//     Olvar::USB::SetBackend(created.backend);
//
// Which devices it shows: the present device interfaces of the four interface classes the
// driver publishes; a device's path is its interface's device path.
//
// Handles: opened for identification, read-only without overlapped I/O; opened for transfers,
// read and write with overlapped I/O, and tied to the backend's completion port when their
// completions are bound. Both are exclusive: the driver answers a second open with access
// denied, which is Platform::Err::Busy. Every driver request is synchronous for the caller (on
// an overlapped handle it waits for the request's own event, and the request never reaches the
// port); one the driver does not end is cancelled, and one that does not end after its cancel
// either is left to the driver with records of its own and reported as Platform::Err::TimedOut.
//
// Threads: a completion thread takes every bulk transfer's completion from the port and posts
// it to the sink bound to the handle; a window thread runs the hidden window "USBEventWindow",
// which hears the system's device-interface arrivals and removals and its power broadcasts and
// tells the listener. Neither calls anything else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/windriver/Win32Calls.h"
#include "olvar/usb/USBBackend.h"

namespace Backends::WinDriver
{
// The driver's I/O control codes (buffered, device type 0x22, any access).
enum DriverRequest : DWORD
{
    RegisterEventRequest = 0x222000,
    UnregisterEventRequest = 0x222004,
    GetEventPacketRequest = 0x22200C,
    GetIdTextRequest = 0x222080,
    GetManufacturerIndexRequest = 0x2220C0,
    GetProductIndexRequest = 0x2220C4,
    GetSerialIndexRequest = 0x2220C8,
    GetInterfaceStringIndexRequest = 0x2220CC,
    GetInterfaceNumberRequest = 0x2220D0,
    ControlTransferRequest = 0x222100,
};

// The class the hidden window is registered under, and its title.
inline constexpr const wchar_t* EventWindowClass = L"USBEventWindow";
inline constexpr const wchar_t* EventWindowTitle = L"NULL";

// How long the backend waits for the driver: a request before it is cancelled, and anything
// cancelled (a request, the transfers of a handle being closed) before it is given up.
struct DriverLimits
{
    DWORD requestMs = 5000;
    DWORD cancelledMs = 5000;
};

struct CreatedBackend
{
    std::shared_ptr<Olvar::USB::IUSBBackend> backend; // nullptr when it could not start
    std::string error;                                // why, for the user, when it could not
};

// A new backend over calls, with its own completion port, completion thread and window
// thread; the window is up and registered for the four classes when this returns. Without a
// completion port no USB I/O can ever complete: the program ends with exit code -1.
CreatedBackend CreateBackend(const Win32Calls& calls = SystemCalls(), const DriverLimits& limits = {});

// True when this is a 32-bit process on a 64-bit system (IsWow64Process, looked up at run
// time in kernel32; false where it does not exist).
bool IsWow64();

// How the event handle travels to the driver (register and unregister): the handle's value
// as a 4-byte little-endian number, or zero-extended to 8 bytes. A 32-bit process on a 64-bit
// system sends 8 (the driver is 64-bit); a 64-bit process sends 8 as well, its handles being
// 64-bit values; only a 32-bit process on a 32-bit system sends 4.
bool EventHandleTakesEightBytes();
std::vector<uint8_t> EventHandleInput(uint64_t handleValue, bool eightBytes);
}
