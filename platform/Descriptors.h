// Whether the process can still open files: a limit on open descriptors that leaves too few
// ends a program before it starts anything it could not finish.
#pragma once

namespace Platform
{
// 0 when count more descriptors can be opened at once, else the system's error that stopped
// it (on a system without such a limit: always 0).
int MissingDescriptors(int count);
}
