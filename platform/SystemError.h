// The platform's error numbers for the few cases the program tells apart. Every backend and
// every layer above it speaks in these numbers: errno values on Linux, the system's error codes
// (GetLastError) on Windows, so that a number kept in a USB result is the one the system's
// message text is looked up for (SystemErrorText, platform/Trace.h).
#pragma once

#if defined(_WIN32)
#include "platform/windows/SystemErrorValues.h"
#else
#include "platform/linux/SystemErrorValues.h"
#endif
