#include "platform/Trace.h"

#include "platform/TraceOutput.h"

#include <cstring>
#include <syslog.h>

namespace Platform
{
namespace Detail
{
void WriteSystemTrace(const char* line)
{
    syslog(LOG_DEBUG, "%s", line);
}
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
}
