/*
 * Keeps one process-wide probe in an atomic pointer, so setting and calling it may overlap between
 * threads.
 */
#include "olvar/usb/PostingProbe.h"

#include <atomic>

namespace Olvar::USB
{
namespace
{
std::atomic<PostingProbe> g_probe{nullptr};
}

void SetPostingProbe(PostingProbe probe) { g_probe.store(probe); }

void ProbePosting(PostingSite site, wxEventType type)
{
    if (const PostingProbe probe = g_probe.load())
        probe(site, type);
}
}
