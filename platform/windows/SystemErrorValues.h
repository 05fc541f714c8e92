// The system's error codes (winerror.h) for the names of platform/SystemError.h. Written as
// numbers so that this header needs no <windows.h>.
#pragma once

namespace Platform::Err
{
// The system these numbers are of, as a recording names it.
inline constexpr const char* kSystem = "windows";

inline constexpr int NoDevice = 1167;        // ERROR_DEVICE_NOT_CONNECTED
inline constexpr int NotFound = 2;           // ERROR_FILE_NOT_FOUND
inline constexpr int Busy = 5;               // ERROR_ACCESS_DENIED: the driver opens exclusively
inline constexpr int NoPermission = 1314;    // ERROR_PRIVILEGE_NOT_HELD (access denied is Busy)
inline constexpr int BadHandle = 6;          // ERROR_INVALID_HANDLE
inline constexpr int Cancelled = 995;        // ERROR_OPERATION_ABORTED
inline constexpr int TimedOut = 121;         // ERROR_SEM_TIMEOUT
inline constexpr int IoIncomplete = 996;     // ERROR_IO_INCOMPLETE
inline constexpr int Overflow = 234;         // ERROR_MORE_DATA
inline constexpr int TooLong = 111;          // ERROR_BUFFER_OVERFLOW
inline constexpr int InvalidArgument = 87;   // ERROR_INVALID_PARAMETER
inline constexpr int NotSupported = 50;      // ERROR_NOT_SUPPORTED
inline constexpr int Stalled = 31;           // ERROR_GEN_FAILURE: the device refused a request
inline constexpr int IoFailed = 1117;        // ERROR_IO_DEVICE
inline constexpr int NoMemory = 8;           // ERROR_NOT_ENOUGH_MEMORY
inline constexpr int Interrupted = 1223;     // ERROR_CANCELLED
inline constexpr int WouldBlock = 997;       // ERROR_IO_PENDING
inline constexpr int NoDriver = 1060;        // ERROR_SERVICE_DOES_NOT_EXIST: no driver serves the device
inline constexpr int ShutDown = 1400;        // ERROR_INVALID_WINDOW_HANDLE: the main loop is gone
}
