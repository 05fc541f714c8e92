/*
 * Tests for room by really holding count descriptors open at once, then closes them; returns 0 or
 * the errno that stopped it.
 */
#include "platform/Descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace Platform
{
int MissingDescriptors(int count)
{
    std::vector<int> opened;
    int error = 0;
    while (static_cast<int>(opened.size()) < count)
    {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            // Kept at once, because the closes below may change errno.
            error = errno;
            break;
        }
        opened.push_back(fd);
    }
    for (const int fd : opened)
        ::close(fd);
    return error;
}
}
