// The events of the USB transport: what a duplex stream posts to its port and what the device
// factory posts along its chain. Each is queued as a copy (Clone), so an event built on an I/O
// thread owns nothing that thread keeps.
#pragma once

#include <cstdint>
#include <memory>

#include <wx/event.h>
#include <wx/string.h>

#include "olvar/usb/USBResult.h"

namespace Olvar::USB
{
class CEvent : public wxEvent
{
public:
    // The id is the poster's, stamped when it is posted; there is no event object.
    explicit CEvent(wxEventType type = wxEVT_NULL, int32_t value = -1,
                    const wxString& text = wxString());
    CEvent(const CEvent& other);
    CEvent& operator=(const CEvent&) = delete;

    wxEvent* Clone() const override;

    // The device slot the event concerns.
    int32_t GetValue() const { return m_value; }
    void SetValue(int32_t value) { m_value = value; }
    const wxString& GetText() const { return m_text; }
    void SetText(const wxString& text) { m_text = text; }

private:
    int32_t m_value;
    wxString m_text;
};

class CResultEvent : public CEvent
{
public:
    explicit CResultEvent(wxEventType type = wxEVT_NULL, int32_t value = -1);
    CResultEvent(const CResultEvent& other) = default;

    wxEvent* Clone() const override;

    const USBResult& GetResult() const { return m_result; }
    void SetResult(const USBResult& result) { m_result = result; }

private:
    USBResult m_result; // {34, 0} until set
};

class CIOEvent : public CResultEvent
{
public:
    explicit CIOEvent(wxEventType type = wxEVT_NULL, int32_t value = -1);
    // A deep copy: the copy owns its own bytes.
    CIOEvent(const CIOEvent& other);

    wxEvent* Clone() const override;

    // Frees the bytes held so far and stores length; copies the bytes only when there are
    // some (data given and length not 0). A write completion gives no data and the number of
    // bytes written.
    void SetData(const uint8_t* data, uint32_t length);
    uint8_t* GetData() const { return m_data.get(); }
    uint32_t GetLength() const { return m_length; }
    void* GetContext() const { return m_context; }
    void SetContext(void* context) { m_context = context; }
    int32_t GetWriteId() const { return m_writeId; }
    void SetWriteId(int32_t writeId) { m_writeId = writeId; }

private:
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_length = 0;
    void* m_context = nullptr;
    int32_t m_writeId = -1;
};

// What a stream posts (value: the slot index).
wxDECLARE_EVENT(EVT_USB_ERROR, CResultEvent);   // a slot failed, or opening it failed
wxDECLARE_EVENT(EVT_USB_CLOSED, CEvent);        // the stream's device was removed
wxDECLARE_EVENT(EVT_USB_OPENED, CEvent);        // the stream opened its slot
wxDECLARE_EVENT(EVT_USB_READ, CIOEvent);        // a bulk read completed with data
wxDECLARE_EVENT(EVT_USB_INTERRUPT, CIOEvent);   // an interrupt packet, or a failure to fetch one
wxDECLARE_EVENT(EVT_USB_WRITTEN, CIOEvent);     // a write completed

// What the device factory posts (id: the factory's).
wxDECLARE_EVENT(EVT_DEVICE_ARRIVED, CEvent); // value: the new device's slot
wxDECLARE_EVENT(EVT_DEVICE_REMOVED, CEvent); // value: the slot that was released
wxDECLARE_EVENT(EVT_DEVICE_ERROR, CEvent);   // value -1, text: the result's text

using CEventFunction = void (wxEvtHandler::*)(CEvent&);
using CResultEventFunction = void (wxEvtHandler::*)(CResultEvent&);
using CIOEventFunction = void (wxEvtHandler::*)(CIOEvent&);
}

#define OlvarUSBEventHandler(func) wxEVENT_HANDLER_CAST(Olvar::USB::CEventFunction, func)
#define OlvarUSBResultEventHandler(func)                                                           \
    wxEVENT_HANDLER_CAST(Olvar::USB::CResultEventFunction, func)
#define OlvarUSBIOEventHandler(func) wxEVENT_HANDLER_CAST(Olvar::USB::CIOEventFunction, func)

// Event-table entries for any id.
#define OLVAR_EVT_USB_EVENT(type, func) wx__DECLARE_EVT0(type, OlvarUSBEventHandler(func))
#define OLVAR_EVT_USB_RESULT_EVENT(type, func)                                                     \
    wx__DECLARE_EVT0(type, OlvarUSBResultEventHandler(func))
#define OLVAR_EVT_USB_IO_EVENT(type, func) wx__DECLARE_EVT0(type, OlvarUSBIOEventHandler(func))
