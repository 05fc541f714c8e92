/*
 * Connects a USB stream to the protocol objects above it and to an event sink. The factory creates
 * the stream with this port as its handler, so reads, write completions, opens and closes arrive
 * through the event table. The OnUSB handlers pass them on through the base class's calls and post
 * EVT_PORT events to the sink. Frames are accepted only between an announced open and the
 * following close, which m_announcedSlot tracks. Outgoing messages go straight to the stream, and
 * a refused or failed write is reported like any other error.
 */
#include "olvar/port/PortUSB.h"

#include <algorithm>

#include "olvar/usb/Factory.h"
#include "olvar/usb/StreamDuplex.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"
#include "tarka/port/ProtocolBase.h"

namespace Olvar::Port
{
using Tarka::Port::CBitStream;
using Tarka::Port::CProtocolBase;
using Tarka::Port::PortError;
using USB::USBResult;
using USB::XUSBException;

// Allocated at start-up, in this order.
wxDEFINE_EVENT(EVT_PORT_ERROR, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_CLOSED, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_OPENED, CPortUSBEvent);

CPortUSBEvent::CPortUSBEvent(wxEventType type, const wxString& text, wxObject* port)
    : wxEvent(wxID_ANY, type), m_text(text)
{
    SetEventObject(port);
}

// The text is cloned rather than shared because wxString's reference count is not atomic, and a
// queued copy may be read on another thread.
CPortUSBEvent::CPortUSBEvent(const CPortUSBEvent& other)
    : wxEvent(other), m_text(other.m_text.Clone())
{
}

wxEvent* CPortUSBEvent::Clone() const { return new CPortUSBEvent(*this); }

wxBEGIN_EVENT_TABLE(CPortUSB, CEventHandlerEx)
    OLVAR_EVT_USB_IO_EVENT(USB::EVT_USB_READ, CPortUSB::OnUSBRead)
    OLVAR_EVT_USB_IO_EVENT(USB::EVT_USB_WRITTEN, CPortUSB::OnUSBWritten)
    OLVAR_EVT_USB_IO_EVENT(USB::EVT_USB_INTERRUPT, CPortUSB::OnUSBInterrupt)
    OLVAR_EVT_USB_RESULT_EVENT(USB::EVT_USB_ERROR, CPortUSB::OnUSBError)
    OLVAR_EVT_USB_EVENT(USB::EVT_USB_OPENED, CPortUSB::OnUSBOpened)
    OLVAR_EVT_USB_EVENT(USB::EVT_USB_CLOSED, CPortUSB::OnUSBClosed)
    OLVAR_EVT_USB_EVENT(USB::EVT_DEVICE_ARRIVED, CPortUSB::OnDeviceEvent)
    OLVAR_EVT_USB_EVENT(USB::EVT_DEVICE_REMOVED, CPortUSB::OnDeviceEvent)
    OLVAR_EVT_USB_EVENT(USB::EVT_DEVICE_ERROR, CPortUSB::OnDeviceEvent)
wxEND_EVENT_TABLE()

CPortUSB::CPortUSB(USB::CFactory* factory, const USB::USBDeviceFilter& filter,
                   wxEvtHandler* sink, bool passive)
    : CEventHandlerEx(-1), m_factory(factory), m_filter(filter), m_passive(passive)
{
    // Port events go to the sink; with a null sink the chain is empty and Post queues them on the
    // port itself.
    SetChainHead(sink);
    m_factory->PushHandler(this);
    try
    {
        OpenStream();
    }
    catch (...)
    {
        // No destructor runs for a half-built port: it must not stay in the factory's chain.
        m_factory->RemoveHandler(this);
        throw;
    }
    TakeMaxMessageSize();
}

CPortUSB::~CPortUSB()
{
    // Close is notified while the stream still exists; the port then leaves the factory's chain
    // before the stream is destroyed.
    NotifyPortClosed();
    m_factory->RemoveHandler(this);
    m_stream.reset();
}

void CPortUSB::OpenStream()
{
    // The old stream is destroyed before the new one is requested, so the two never exist
    // together. If creation throws, m_stream stays null: IsConnected is then false and Send
    // reports NoDevice.
    m_stream.reset();
    try
    {
        m_stream.reset(m_factory->CreateStream(m_filter, this, -1, m_passive));
    }
    catch (const XUSBException& failure)
    {
        m_stream.reset();
        throw XUSBException(failure);
    }
}

// Caps the device's buffer size at kTransferLimit. Without an open stream the previous value
// stays, and OnUSBOpened sets it when a device arrives.
void CPortUSB::TakeMaxMessageSize()
{
    if (!m_stream || !m_stream->IsOpen())
        return;
    if (const USB::USBDeviceInfo* info = m_stream->GetDeviceInfo())
        m_maxMessageSize = std::min(info->messageBufferSize, kTransferLimit);
}

// True means that a new stream object was made, not that a device is open. A failure to create it
// leaves as an exception, with the old stream already gone.
bool CPortUSB::Reconnect()
{
    if (m_passive)
        return false;
    // The index must be read here, since OpenStream destroys the stream that holds it.
    if (m_stream)
        m_factory->ExcludeDevice(m_stream->GetIndex());
    OpenStream();
    TakeMaxMessageSize();
    return true;
}

uint32_t CPortUSB::RegisterProtocol(CProtocolBase* protocol)
{
    const uint32_t id = CPortUSBBase::RegisterProtocol(protocol);
    // A protocol that registers after the device opened would miss that notification, so it is
    // told at once. A passive port does not do this.
    if (m_stream && m_stream->IsOpen() && !m_passive)
        protocol->OnPortOpened();
    return id;
}

int CPortUSB::Send(CProtocolBase* protocol, CBitStream& stream)
{
    // An unbound stream has no slot to write to; the write is refused before it reaches one.
    if (!m_stream || m_stream->GetIndex() == USB::CStreamDuplex::Unbound)
    {
        ReportError({USBResult::BulkWriteFailed, Platform::Err::NoDevice});
        return -1;
    }
    try
    {
        // The position counts bits, so 80 bits are sent as 10 bytes; bits beyond the last whole
        // byte are left out. The protocol pointer travels as the write's context and comes back in
        // OnUSBWritten.
        return m_stream->WriteAsync(stream.GetData(), stream.GetPos() / 8, protocol);
    }
    catch (const XUSBException& failure)
    {
        ReportError(failure.GetResult());
        return -1;
    }
}

// The protocol is not used: the result comes back directly and no context is passed for a
// completion callback.
int CPortUSB::SendSync(CProtocolBase*, CBitStream& stream)
{
    if (!m_stream || m_stream->GetIndex() == USB::CStreamDuplex::Unbound)
    {
        ReportError({USBResult::BulkWriteFailed, Platform::Err::NoDevice});
        return -1;
    }
    try
    {
        return static_cast<int>(m_stream->WriteSync(stream.GetData(), stream.GetPos() / 8));
    }
    catch (const XUSBException& failure)
    {
        ReportError(failure.GetResult());
        return -1;
    }
}

void CPortUSB::SetParameter(uint32_t, uint32_t) {}

// No parameters are supported; the output value is left untouched.
int CPortUSB::GetParameter(uint32_t, uint32_t*) { return -1; }

void CPortUSB::Flush() {}

uint32_t CPortUSB::GetMaxMessageSize() const { return m_maxMessageSize; }

// Reverses the mapping made in ReportError: the port code becomes a transport code again, and
// detail carries the system error.
std::string CPortUSB::GetTransportErrorText(const PortError& error) const
{
    const USBResult result{ToTransportCode(error.code), error.detail};
    return std::string(USB::GetResultText(result).utf8_str());
}

// Without a stream the result is an empty static record, but a stream that has no device may still
// return null, so callers must check.
const USB::USBDeviceInfo* CPortUSB::GetDeviceInfo() const
{
    static const USB::USBDeviceInfo noDevice;
    return m_stream ? m_stream->GetDeviceInfo() : &noDevice;
}

uint32_t CPortUSB::GetReplyPeriodDivisor() const
{
    return m_factory ? m_factory->GetTiming().replyPeriodDivisor : 1;
}

bool CPortUSB::IsConnected() const
{
    return m_stream && m_stream->IsOpen();
}

// Calls NotifyError directly with the mapped code first, then queues the readable text for the
// sink.
void CPortUSB::ReportError(const USBResult& result)
{
    NotifyError({ToPortCode(result.code), result.systemError});
    PostPortEvent(EVT_PORT_ERROR, USB::GetResultText(result));
}

void CPortUSB::PostPortEvent(wxEventType type, const wxString& text)
{
    // A local event is enough, because Post queues a clone of it.
    CPortUSBEvent event(type, text, this);
    Post(event);
}

void CPortUSB::OnUSBRead(USB::CIOEvent& event)
{
    const USBResult& result = event.GetResult();
    if (result.code != USBResult::Success)
    {
        ReportError(result);
        return;
    }
    // A frame queued before the device's open reached the protocol objects is no answer to
    // anything they asked.
    if (event.GetValue() != m_announcedSlot)
    {
        Platform::Trace("CPortUSB: %u bytes from slot %d before its open was announced: dropped",
                        static_cast<unsigned>(event.GetLength()), static_cast<int>(event.GetValue()));
        return;
    }
    // This error stands unless the frame is handed on: one above kTransferLimit, or with a length
    // but no data, keeps it. A zero-length frame is valid and goes on as an empty stream.
    uint32_t error = Tarka::Port::kPortBufferSizeError;
    if (event.GetLength() <= kTransferLimit && (event.GetData() || event.GetLength() == 0))
    {
        CBitStream stream(event.GetData(), event.GetLength() * 8);
        error = ReceiveMessage(stream);
    }
    if (error != Tarka::Port::kPortSuccess)
    {
        // This is already a port code, so it bypasses ReportError, which expects a transport
        // result to map.
        const PortError portError{error, 0};
        NotifyError(portError);
        PostPortEvent(EVT_PORT_ERROR, wxString::FromUTF8(GetErrorText(portError)));
    }
}

void CPortUSB::OnUSBWritten(USB::CIOEvent& event)
{
    const USBResult& result = event.GetResult();
    if (result.code != USBResult::Success)
    {
        ReportError(result);
        return;
    }
    // Only compared, never followed: the sender may be gone (it unregistered then).
    auto* sender = static_cast<CProtocolBase*>(event.GetContext());
    if (sender && IsRegistered(sender))
        sender->OnSendComplete(event.GetWriteId());
}

// Only failures matter here; the data of a successful interrupt transfer is ignored.
void CPortUSB::OnUSBInterrupt(USB::CIOEvent& event)
{
    if (event.GetResult().code != USBResult::Success)
        ReportError(event.GetResult());
}

void CPortUSB::OnUSBError(USB::CResultEvent& event)
{
    ReportError(event.GetResult());
}

void CPortUSB::OnUSBOpened(USB::CEvent& event)
{
    // The device may have left again before this event was delivered; its EVT_USB_CLOSED
    // follows.
    const USB::USBDeviceInfo* info = m_stream ? m_stream->GetDeviceInfo() : nullptr;
    if (!info)
    {
        Platform::Trace("CPortUSB: device opened and gone before it could be announced");
        return;
    }
    // Size and slot are set before NotifyPortOpened, so a protocol that starts talking from that
    // call finds the limit ready and its replies are accepted. The name is copied first too, as
    // info points into data the stream provides.
    m_maxMessageSize = std::min(info->messageBufferSize, kTransferLimit);
    const wxString productName = info->productName;
    m_announcedSlot = event.GetValue();
    NotifyPortOpened();
    PostPortEvent(EVT_PORT_OPENED, productName);
}

void CPortUSB::OnUSBClosed(USB::CEvent&)
{
    // Cleared before the notification so that frames still queued from the departed device are
    // dropped. m_maxMessageSize keeps its last value.
    m_announcedSlot = -1;
    NotifyPortClosed();
    PostPortEvent(EVT_PORT_CLOSED, wxString());
}

void CPortUSB::OnDeviceEvent(USB::CEvent& event)
{
    // Skipping lets the event travel on to the next handler in the chain; otherwise it would end
    // at this port.
    event.Skip();
}
}
