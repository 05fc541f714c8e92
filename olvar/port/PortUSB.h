// The USB message port: the concrete port of the message layer on one duplex stream. It sends
// frames through the stream, receives the stream's events on the main thread, hands every
// received frame to ReceiveMessage, tells its protocol objects when the device comes and goes
// and when something fails, and announces the same to its event sink as CPortUSBEvent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <wx/event.h>
#include <wx/string.h>

#include "olvar/EventHandlerEx.h"
#include "olvar/usb/USBDeviceFilter.h"
#include "olvar/usb/USBDeviceInfo.h"
#include "olvar/usb/USBEvents.h"
#include "olvar/usb/USBResult.h"
#include "tarka/port/PortUSBBase.h"

namespace Olvar::USB
{
class CFactory;
class CStreamDuplex;
}

namespace Olvar::Port
{
class CPortUSBEvent : public wxEvent
{
public:
    // Id -1 until posted (then the port's); the event object is the port.
    explicit CPortUSBEvent(wxEventType type = wxEVT_NULL, const wxString& text = wxString(),
                           wxObject* port = nullptr);
    CPortUSBEvent(const CPortUSBEvent& other);
    CPortUSBEvent& operator=(const CPortUSBEvent&) = delete;

    wxEvent* Clone() const override;

    const wxString& GetText() const { return m_text; }

private:
    wxString m_text;
};

// A transport failure or a frame error was reported to the protocol objects (text: the error).
wxDECLARE_EVENT(EVT_PORT_ERROR, CPortUSBEvent);
// The device went away (text empty).
wxDECLARE_EVENT(EVT_PORT_CLOSED, CPortUSBEvent);
// A device was opened (text: its product name).
wxDECLARE_EVENT(EVT_PORT_OPENED, CPortUSBEvent);

using CPortUSBEventFunction = void (wxEvtHandler::*)(CPortUSBEvent&);

class CPortUSB : public CEventHandlerEx, public Tarka::Port::CPortUSBBase
{
public:
    // The largest message a slot's transfer buffer carries.
    static constexpr uint32_t kTransferLimit = 49152;

    // Joins the factory's chain and takes a stream from it: bound to a matching device that is
    // already known, else (not passive) one that waits for a matching device.
    CPortUSB(USB::CFactory* factory, const USB::USBDeviceFilter& filter, wxEvtHandler* sink,
             bool passive);
    // Tells the protocol objects the port is closed, leaves the factory's chain and closes the
    // stream.
    ~CPortUSB() override;

    // Excludes the current device and searches again; false (and nothing done) when passive.
    virtual bool Reconnect();

    // CPortBase. RegisterProtocol tells an object registered while a device is open at once.
    uint32_t RegisterProtocol(Tarka::Port::CProtocolBase* protocol) override;
    // Both return -1 after reporting a failure (through OnError and EVT_PORT_ERROR), also when
    // there is no device to write to.
    int SendSync(Tarka::Port::CProtocolBase* protocol, Tarka::Port::CBitStream& stream) override;
    int Send(Tarka::Port::CProtocolBase* protocol, Tarka::Port::CBitStream& stream) override;
    // Not used on USB.
    void SetParameter(uint32_t parameter, uint32_t value) override;
    int GetParameter(uint32_t parameter, uint32_t* value) override;
    void Flush() override;
    // The device's message buffer size, never more than a transfer carries; 0 until a device
    // has been opened.
    uint32_t GetMaxMessageSize() const override;
    std::string GetTransportErrorText(const Tarka::Port::PortError& error) const override;

    // The stream's device record; nullptr while the stream is unbound, a default record when
    // there is no stream at all.
    const USB::USBDeviceInfo* GetDeviceInfo() const;
    bool IsConnected() const;
    USB::CStreamDuplex* GetStream() const { return m_stream.get(); }
    // What the reply timers of the protocol objects on this port divide their periods by: the
    // factory's timing (1 in the product).
    uint32_t GetReplyPeriodDivisor() const;

    // USB result code 0 <-> port code 0, 1...32 <-> 13...44; anything else 45 (to the port)
    // or 34 (to the transport). The port's own codes stay below 13.
    static constexpr uint32_t kTransportCodeOffset = 12;
    static constexpr int32_t kLastTransportCode = 32;
    static constexpr uint32_t kUnknownTransportCode = 45;
    static constexpr uint32_t ToPortCode(int32_t transportCode)
    {
        if (transportCode == USB::USBResult::Success)
            return 0;
        if (transportCode >= 1 && transportCode <= kLastTransportCode)
            return static_cast<uint32_t>(transportCode) + kTransportCodeOffset;
        return kUnknownTransportCode;
    }
    static constexpr int32_t ToTransportCode(uint32_t portCode)
    {
        if (portCode == 0)
            return USB::USBResult::Success;
        if (portCode > kTransportCodeOffset && portCode < kUnknownTransportCode)
            return static_cast<int32_t>(portCode - kTransportCodeOffset);
        return USB::USBResult::Unset;
    }

    // OnError on every protocol object with the translated result, then EVT_PORT_ERROR with the
    // result's text.
    void ReportError(const USB::USBResult& result);

private:
    void OpenStream();
    void TakeMaxMessageSize();
    void PostPortEvent(wxEventType type, const wxString& text);

    void OnUSBRead(USB::CIOEvent& event);
    void OnUSBWritten(USB::CIOEvent& event);
    void OnUSBInterrupt(USB::CIOEvent& event);
    void OnUSBError(USB::CResultEvent& event);
    void OnUSBOpened(USB::CEvent& event);
    void OnUSBClosed(USB::CEvent& event);
    void OnDeviceEvent(USB::CEvent& event);

    USB::CFactory* m_factory;
    std::unique_ptr<USB::CStreamDuplex> m_stream;
    USB::USBDeviceFilter m_filter;
    uint32_t m_maxMessageSize = 0;
    bool m_passive;
    // The slot whose open the protocol objects have heard of (-1: none). Frames of any other
    // slot, or from before that, were sent to an earlier session.
    int32_t m_announcedSlot = -1;

    wxDECLARE_EVENT_TABLE();
};
}

#define OlvarPortUSBEventHandler(func)                                                             \
    wxEVENT_HANDLER_CAST(Olvar::Port::CPortUSBEventFunction, func)
// Event-table entry for any id.
#define OLVAR_EVT_PORT_USB_EVENT(type, func) wx__DECLARE_EVT0(type, OlvarPortUSBEventHandler(func))
