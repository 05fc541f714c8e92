// Linux: the threads keep the scheduler's normal priority. A higher one would need privileges
// a desktop program has not, and the threads only hand completions and packets on.
#include "platform/ThreadPriority.h"

namespace Platform
{
int RaiseCurrentThreadPriority(const char* thread)
{
    (void)thread;
    return 0;
}
}
