// The priority of the USB layer's own threads: the completion and listener threads run one
// step above normal, so that a busy computer does not keep them from the completions and
// packets they hand on.
#pragma once

namespace Platform
{
// Raises the calling thread one step above normal. 0 or the platform's error, which is also
// traced as "SetThreadPriority (<thread>)"; where the system has no such step it does nothing.
int RaiseCurrentThreadPriority(const char* thread);
}
