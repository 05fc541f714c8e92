// The event-handler base of the USB transport: it stamps its id on everything it posts and
// keeps a private chain of handlers that its posted events travel along.
#pragma once

#include <cstdint>
#include <mutex>

#include <wx/event.h>

namespace Olvar
{
// The chain is made of wxWidgets' own next/previous handler links, so an event that a member
// leaves unhandled (or skips) travels on exactly as wxWidgets passes events to a next handler.
// Only the next links are relied on: a window at the end of a chain keeps no previous link.
//
// Threads: Post may be called from any thread; everything else runs on the main thread.
class CEventHandlerEx : public wxEvtHandler
{
public:
    explicit CEventHandlerEx(int32_t id);
    ~CEventHandlerEx() override;
    CEventHandlerEx(const CEventHandlerEx&) = delete;
    CEventHandlerEx& operator=(const CEventHandlerEx&) = delete;

    int32_t GetId() const { return m_id; }

    // Makes handler the head without touching any links (nullptr empties the chain).
    void SetChainHead(wxEvtHandler* handler);
    // handler becomes the head, linked in front of the old head (or of this handler when the
    // chain was empty).
    void PushHandler(wxEvtHandler* handler);
    // Unlinks handler wherever it is in the chain and clears its own links; false when it is
    // not in the chain.
    bool RemoveHandler(wxEvtHandler* handler);
    wxEvtHandler* GetChainHead() const;

    // Stamps the event with this handler's id and queues a copy (Clone) on the chain head, or
    // on this handler when the chain is empty. Any thread.
    void Post(wxEvent& event);
    // Stamps the event with this handler's id and queues the event itself, which the queue
    // then owns: no copy is made. Any thread.
    void Queue(wxEvent* event);

private:
    // Guards the head against a Post from a worker thread while the main thread changes the
    // chain: a handler taken out of the chain is never queued on afterwards.
    mutable std::mutex m_chainLock;
    wxEvtHandler* m_chainHead = nullptr;
    const int32_t m_id;
};
}
