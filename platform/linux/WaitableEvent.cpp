// Waitable events as eventfds: set adds 1, a wait that reports one reads it back to zero.
#include "platform/WaitableEvent.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Platform
{
CWaitableEvent::CWaitableEvent()
{
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        m_createError = errno;
    else
        m_native = fd;
}

CWaitableEvent::~CWaitableEvent()
{
    if (m_native != kNoEvent)
        close(static_cast<int>(m_native));
}

int CWaitableEvent::Set() const
{
    return SetNativeEvent(m_native);
}

int SetNativeEvent(NativeEvent event)
{
    if (event < 0 || event > INT32_MAX)
        return EBADF;
    const uint64_t one = 1;
    for (;;)
    {
        if (write(static_cast<int>(event), &one, sizeof one) == static_cast<ssize_t>(sizeof one))
            return 0;
        // A full counter (EAGAIN) still reads as set.
        if (errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

int WaitForAnyEvent(const std::vector<NativeEvent>& events, std::size_t& index)
{
    if (events.empty())
        return EINVAL;
    std::vector<pollfd> waits;
    waits.reserve(events.size());
    for (const NativeEvent event : events)
    {
        if (event < 0 || event > INT32_MAX)
            return EBADF;
        waits.push_back({static_cast<int>(event), POLLIN, 0});
    }
    for (;;)
    {
        const int ready = poll(waits.data(), static_cast<nfds_t>(waits.size()), -1);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (std::size_t i = 0; i < waits.size(); ++i)
        {
            if (waits[i].revents & (POLLERR | POLLNVAL))
                return EBADF;
            if (!(waits[i].revents & POLLIN))
                continue;
            uint64_t count = 0;
            if (read(waits[i].fd, &count, sizeof count) < 0)
            {
                // Another waiter took it first: not set any more, wait again.
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return errno;
            }
            index = i;
            return 0;
        }
        // Every ready event was taken by someone else: wait again.
    }
}
}
