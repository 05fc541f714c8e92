/*
 * Defines the event types and the copying behind Clone: each class's copy constructor chains to
 * its base, so a queued event carries its own text and bytes.
 */
#include "olvar/usb/USBEvents.h"

#include <cstring>

namespace Olvar::USB
{
// Allocated at start-up, in this order.
wxDEFINE_EVENT(EVT_USB_ERROR, CResultEvent);
wxDEFINE_EVENT(EVT_USB_CLOSED, CEvent);
wxDEFINE_EVENT(EVT_USB_OPENED, CEvent);
wxDEFINE_EVENT(EVT_USB_READ, CIOEvent);
wxDEFINE_EVENT(EVT_USB_INTERRUPT, CIOEvent);
wxDEFINE_EVENT(EVT_USB_WRITTEN, CIOEvent);
wxDEFINE_EVENT(EVT_DEVICE_ARRIVED, CEvent);
wxDEFINE_EVENT(EVT_DEVICE_REMOVED, CEvent);
wxDEFINE_EVENT(EVT_DEVICE_ERROR, CEvent);

CEvent::CEvent(wxEventType type, int32_t value, const wxString& text)
    : wxEvent(wxID_ANY, type), m_value(value), m_text(text)
{
}

// The text is copied deeply: the copy may cross to another thread.
CEvent::CEvent(const CEvent& other)
    : wxEvent(other), m_value(other.m_value), m_text(other.m_text.Clone())
{
}

// Derived events override this, or a queued copy would be cut down to a plain CEvent.
wxEvent* CEvent::Clone() const { return new CEvent(*this); }

CResultEvent::CResultEvent(wxEventType type, int32_t value) : CEvent(type, value) {}

wxEvent* CResultEvent::Clone() const { return new CResultEvent(*this); }

CIOEvent::CIOEvent(wxEventType type, int32_t value) : CResultEvent(type, value) {}

// The context pointer is copied as it is, so both events refer to the same object.
CIOEvent::CIOEvent(const CIOEvent& other)
    : CResultEvent(other), m_context(other.m_context), m_writeId(other.m_writeId)
{
    // A write completion of 512 bytes has null data here; the copy keeps null and 512.
    SetData(other.m_data.get(), other.m_length);
}

wxEvent* CIOEvent::Clone() const { return new CIOEvent(*this); }

void CIOEvent::SetData(const uint8_t* data, uint32_t length)
{
    // Freed before the copy below, so data must not point into this event's own buffer.
    m_data.reset();
    m_length = length;
    if (data && length > 0)
    {
        m_data = std::make_unique_for_overwrite<uint8_t[]>(length);
        std::memcpy(m_data.get(), data, length);
    }
}
}
