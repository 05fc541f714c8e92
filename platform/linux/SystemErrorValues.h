// errno values for the names of platform/SystemError.h.
#pragma once

#include <cerrno>

namespace Platform::Err
{
// The system these numbers are of, as a recording names it.
inline constexpr const char* kSystem = "linux";

inline constexpr int NoDevice = ENODEV;         // the device is gone
inline constexpr int NotFound = ENOENT;         // no such device (path unknown)
inline constexpr int Busy = EBUSY;              // held by another program (and only that)
inline constexpr int NoPermission = EACCES;     // this user may not open it
inline constexpr int BadHandle = EBADF;         // not (or no longer) open
inline constexpr int Cancelled = ECANCELED;     // a transfer ended by a cancel
inline constexpr int TimedOut = ETIMEDOUT;      // no answer in time
inline constexpr int IoIncomplete = ETIMEDOUT;  // a transfer still not complete when looked at
inline constexpr int Overflow = EOVERFLOW;      // more data than the buffer offered
inline constexpr int TooLong = EMSGSIZE;        // data longer than a transfer may carry
inline constexpr int InvalidArgument = EINVAL;
inline constexpr int NotSupported = ENOTSUP;
inline constexpr int Stalled = EPIPE;           // the device refused a control request
inline constexpr int IoFailed = EIO;            // a transfer failed on the bus
inline constexpr int NoMemory = ENOMEM;
inline constexpr int Interrupted = EINTR;
inline constexpr int WouldBlock = EAGAIN;
inline constexpr int NoDriver = ENOPKG;         // no driver serves the device (the kernel's own do)
inline constexpr int ShutDown = ESHUTDOWN;      // the main loop is gone (nothing can be posted)
}
