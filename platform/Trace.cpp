#include "platform/Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>

namespace Platform
{
namespace
{
std::mutex g_sinkLock;
TraceSink g_sink;
}

void Trace(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);

    std::lock_guard<std::mutex> lock(g_sinkLock);
    if (g_sink)
        g_sink(line);
    else
        syslog(LOG_DEBUG, "%s", line);
}

std::string SystemErrorText(int error)
{
    if (error == 0)
        return {};
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

void TraceSystemError(const char* what, int error)
{
    Trace("%s: %s", what, SystemErrorText(error).c_str());
}

TraceSink SetTraceSink(TraceSink sink)
{
    std::lock_guard<std::mutex> lock(g_sinkLock);
    TraceSink previous = std::move(g_sink);
    g_sink = std::move(sink);
    return previous;
}
}
