#include "platform/Trace.h"

#include "platform/TraceOutput.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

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
        Detail::WriteSystemTrace(line);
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
