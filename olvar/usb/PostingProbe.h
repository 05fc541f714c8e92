// The allocations an I/O thread makes to hand something to the main thread. A test sets a
// probe that throws std::bad_alloc there to make the hand-over fail as it does when memory
// runs out; the programs set none.
#pragma once

#include <wx/event.h>

namespace Olvar::USB
{
enum class PostingSite
{
    StreamEvent, // a stream's event for its port (type: the event's type)
    ReadRearm,   // the completion thread's request for the next read (type: wxEVT_NULL)
};

using PostingProbe = void (*)(PostingSite site, wxEventType type);

// Any thread; nullptr removes the probe.
void SetPostingProbe(PostingProbe probe);
// Calls the probe, which may throw std::bad_alloc; nothing without one.
void ProbePosting(PostingSite site, wxEventType type);
}
