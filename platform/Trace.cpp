/*
 * Formats a message into a fixed buffer, escapes its control characters and hands the line to the
 * installed sink, or to the system trace when there is none.
 */
#include "platform/Trace.h"

#include "platform/TraceOutput.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace Platform
{
namespace
{
std::mutex g_sinkLock;
TraceSink g_sink;

// A trace line is one line whatever it quotes: what a device says of itself comes with control
// characters escaped.
void EscapeControls(char* line, size_t size)
{
    std::string shown;
    for (const char* c = line; *c; ++c)
    {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the < 0x20
        // test.
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '\r')
            shown += "\\r";
        else if (byte == '\n')
            shown += "\\n";
        else if (byte == '\t')
            shown += "\\t";
        else if (byte < 0x20 || byte == 0x7F)
        {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            shown += escape;
        }
        else
            shown += *c;
    }
    // Escaping lengthens the text (0x1B becomes the four characters \x1B), so the end may be cut
    // to fit size.
    std::snprintf(line, size, "%s", shown.c_str());
}
}

void Trace(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    EscapeControls(line, sizeof line);

    // Held while the sink runs, so a sink must not call Trace or SetTraceSink: the mutex is not
    // recursive.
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
