// The diagnostic trace: failing system calls and other facts for whoever debugs the program.
// It never reaches the user. By default it goes to the system's own debug log (syslog at debug
// level on Linux, the debugger's output on Windows); tests and the terminal front end may send
// it elsewhere.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

// The formats Trace takes are those of the C library's vsnprintf in use: MinGW-w64 names its
// own (gnu_printf with its ANSI stdio, ms_printf with the system's), glibc's is plain printf.
#if defined(__MINGW_PRINTF_FORMAT)
#define OSTREL_TRACE_FORMAT __MINGW_PRINTF_FORMAT
#else
#define OSTREL_TRACE_FORMAT printf
#endif

namespace Platform
{
void Trace(const char* format, ...) __attribute__((format(OSTREL_TRACE_FORMAT, 1, 2)));
// "<what>: <system text for error>", the form every failing system call is traced in.
void TraceSystemError(const char* what, int error);
// The platform's message text for an error number ("" when there is none).
std::string SystemErrorText(int error);

using TraceSink = std::function<void(std::string_view line)>;
// Replaces where trace lines go (an empty sink restores the system's debug log). Returns the previous sink.
TraceSink SetTraceSink(TraceSink sink);
}
