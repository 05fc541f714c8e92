/*
 * Keeps a chain of wxWidgets handlers in front of this one and queues stamped events on its head.
 * PushHandler and RemoveHandler relink the chain and move the head that Post and Queue read, all
 * under m_chainLock. An empty chain is a null head, and this handler then receives the events
 * itself.
 */
#include "olvar/EventHandlerEx.h"

namespace Olvar
{
CEventHandlerEx::CEventHandlerEx(int32_t id) : m_id(id) {}

CEventHandlerEx::~CEventHandlerEx()
{
    std::lock_guard<std::mutex> lock(m_chainLock);
    m_chainHead = nullptr;
}

void CEventHandlerEx::SetChainHead(wxEvtHandler* handler)
{
    std::lock_guard<std::mutex> lock(m_chainLock);
    m_chainHead = handler;
}

wxEvtHandler* CEventHandlerEx::GetChainHead() const
{
    std::lock_guard<std::mutex> lock(m_chainLock);
    return m_chainHead;
}

void CEventHandlerEx::PushHandler(wxEvtHandler* handler)
{
    if (!handler)
        return;
    std::lock_guard<std::mutex> lock(m_chainLock);
    // On an empty chain the new handler links to this one, so pushing A and then B gives B, A,
    // this.
    wxEvtHandler* oldHead = m_chainHead ? m_chainHead : this;
    handler->SetNextHandler(oldHead);
    handler->SetPreviousHandler(nullptr);
    oldHead->SetPreviousHandler(handler);
    m_chainHead = handler;
}

bool CEventHandlerEx::RemoveHandler(wxEvtHandler* handler)
{
    if (!handler)
        return false;
    std::lock_guard<std::mutex> lock(m_chainLock);
    // Tracked during the walk because previous links cannot be relied on; still null at a match
    // when handler is the first one.
    wxEvtHandler* predecessor = nullptr;
    for (wxEvtHandler* current = m_chainHead ? m_chainHead : this; current;
         current = current->GetNextHandler())
    {
        if (current != handler)
        {
            predecessor = current;
            continue;
        }
        wxEvtHandler* successor = handler->GetNextHandler();
        if (predecessor)
            predecessor->SetNextHandler(successor);
        else if (handler == m_chainHead)
            // A chain pushed onto an empty one ends at this handler: back to empty.
            m_chainHead = successor == this ? nullptr : successor;
        if (successor)
            successor->SetPreviousHandler(predecessor);
        handler->SetNextHandler(nullptr);
        handler->SetPreviousHandler(nullptr);
        return true;
    }
    return false;
}

void CEventHandlerEx::Post(wxEvent& event)
{
    event.SetId(m_id);
    // Held until the event is queued, so RemoveHandler cannot take the target out between choosing
    // it and queueing on it.
    std::lock_guard<std::mutex> lock(m_chainLock);
    wxEvtHandler* target = m_chainHead ? m_chainHead : this;
    target->AddPendingEvent(event);
}

void CEventHandlerEx::Queue(wxEvent* event)
{
    event->SetId(m_id);
    std::lock_guard<std::mutex> lock(m_chainLock);
    wxEvtHandler* target = m_chainHead ? m_chainHead : this;
    target->QueueEvent(event);
}
}
