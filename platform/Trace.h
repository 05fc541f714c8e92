// The diagnostic trace: failing system calls and other facts for whoever debugs the program.
// It never reaches the user. By default it goes to syslog at debug level; tests and the
// terminal front end may send it elsewhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace Platform
{
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "<what>: <system text for error>", the form every failing system call is traced in.
void TraceSystemError(const char* what, int error);
// The platform's message text for an error number ("" when there is none).
std::string SystemErrorText(int error);

using TraceSink = std::function<void(std::string_view line)>;
// Replaces where trace lines go (an empty sink restores syslog). Returns the previous sink.
TraceSink SetTraceSink(TraceSink sink);
}
