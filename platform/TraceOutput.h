// Inside the platform layer only: where a trace line goes when no sink is set, one
// implementation per OS (Linux: syslog at debug level; Windows: the debugger's output).
#pragma once

namespace Platform::Detail
{
void WriteSystemTrace(const char* line);
}
