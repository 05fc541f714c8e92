/*
 * Ties one port to one device slot and turns the manager's callbacks into events posted to that
 * port. A stream either opens a given slot in its constructor or stays unbound until a matching
 * arrival event comes down the factory's chain. Callbacks from the I/O threads and the closing of
 * a session share m_postLock and m_index, so a session's late callbacks are dropped once the slot
 * is gone. Memory for reporting an allocation failure is set aside at each open, while there is
 * still some to be had.
 */
#include "olvar/usb/StreamDuplex.h"

#include <new>

#include "olvar/usb/Factory.h"
#include "olvar/usb/PostingProbe.h"
#include "olvar/usb/USBMan.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"

namespace Olvar::USB
{
wxBEGIN_EVENT_TABLE(CStreamDuplex, CEventHandlerEx)
    OLVAR_EVT_USB_EVENT(EVT_DEVICE_ARRIVED, CStreamDuplex::OnDeviceArrived)
wxEND_EVENT_TABLE()

namespace
{
// The trace is for debugging: with memory gone it is left out rather than end the thread.
void TraceResult(const char* what, const USBResult& result)
{
    try
    {
        Platform::Trace("%s: %s", what, GetResultTraceText(result).c_str());
    }
    catch (const std::bad_alloc&)
    {
    }
}

void TraceText(const char* text)
{
    try
    {
        Platform::Trace("%s", text);
    }
    catch (const std::bad_alloc&)
    {
    }
}

// The manager always passes a result; a missing one reads as "nothing set".
USBResult ResultOf(const USBResult* result)
{
    return result ? *result : USBResult{};
}

// Enough for the queue's node and the main loop's wake-up once the event itself exists.
constexpr size_t kMemoryReserveSize = 256 * 1024;
}

CStreamDuplex::CStreamDuplex(CFactory* factory, uint8_t index, wxEvtHandler* port, int32_t id)
    : CEventHandlerEx(id), m_factory(factory), m_index(index),
      m_manager(factory ? factory->GetManager() : nullptr), m_filter{{-1}, 0}
{
    SetChainHead(port);
    try
    {
        // A missing manager takes the same path as a refused open: the constructor does not throw
        // for it, and the port hears of it as EVT_USB_ERROR.
        if (!m_manager)
            throw XUSBException({USBResult::OpenFailed, 0});
        m_manager->OpenPort(index, this, true);
        // The filter is narrowed to this device's product id and mode, so after a close the stream
        // binds again only to a device of the same kind.
        if (const USBDeviceInfo* info = m_manager->GetDeviceInfo(index))
            m_filter = {{info->productId}, info->mode};
        PostOpened(index);
    }
    catch (const XUSBException& failure)
    {
        TraceResult("CStreamDuplex: OpenPort", failure.GetResult());
        PostError(index, failure.GetResult());
    }
    if (m_factory)
        m_factory->PushHandler(this);
}

CStreamDuplex::CStreamDuplex(CFactory* factory, const USBDeviceFilter& filter,
                             wxEvtHandler* port, int32_t id)
    : CEventHandlerEx(id), m_factory(factory), m_index(Unbound),
      m_manager(factory ? factory->GetManager() : nullptr), m_filter(filter)
{
    SetChainHead(port);
    if (m_factory)
        m_factory->PushHandler(this);
}

CStreamDuplex::~CStreamDuplex()
{
    // Leaves the chain first, so no arrival event can reach a stream that is being destroyed.
    if (m_factory)
        m_factory->RemoveHandler(this);
    const uint8_t index = m_index;
    if (index == Unbound || !m_manager || !m_manager->SlotInUse(index))
        return;
    // An exception must not leave a destructor, so a failed close is only traced.
    try
    {
        m_manager->ClosePort(index);
    }
    catch (const XUSBException& failure)
    {
        TraceResult("~CStreamDuplex: ClosePort", failure.GetResult());
    }
}

bool CStreamDuplex::IsOpen() const
{
    // Read once, so the test and the call use the same slot even if the stream is unbound in
    // between.
    const uint8_t index = m_index;
    return index != Unbound && m_manager && m_manager->IsPortOpen(index);
}

USBDeviceInfo* CStreamDuplex::GetDeviceInfo() const
{
    const uint8_t index = m_index;
    if (index == Unbound || !m_manager)
        return nullptr;
    return m_manager->GetDeviceInfo(index);
}

uint32_t CStreamDuplex::WriteSync(const uint8_t* data, uint32_t length)
{
    if (!m_manager)
        throw XUSBException({USBResult::BulkWriteFailed, 0});
    return m_manager->WriteSync(m_index, data, length);
}

int32_t CStreamDuplex::WriteAsync(const uint8_t* data, uint32_t length, void* context)
{
    if (!m_manager)
        throw XUSBException({USBResult::BulkWriteFailed, 0});
    return m_manager->WriteAsync(m_index, data, length, context);
}

void CStreamDuplex::OnInterrupt(const USBResult* result, const uint8_t* data, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_postLock);
    if (m_index == Unbound)
        return;
    // The event is built inside the function passed to Deliver, because copying the data may run
    // out of memory as well as posting it.
    Deliver(EVT_USB_INTERRUPT, [&] {
        CIOEvent event(EVT_USB_INTERRUPT, m_index);
        event.SetResult(ResultOf(result));
        event.SetData(data, length);
        Post(event);
    });
}

void CStreamDuplex::OnRead(const USBResult* result, const uint8_t* data, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_postLock);
    if (m_index == Unbound)
        return;
    Deliver(EVT_USB_READ, [&] {
        CIOEvent event(EVT_USB_READ, m_index);
        event.SetResult(ResultOf(result));
        event.SetData(data, length);
        Post(event);
    });
}

void CStreamDuplex::OnWrite(const USBResult* result, uint32_t bytesWritten, void* context,
                            int32_t writeId)
{
    std::lock_guard<std::mutex> lock(m_postLock);
    if (m_index == Unbound)
        return;
    Deliver(EVT_USB_WRITTEN, [&] {
        CIOEvent event(EVT_USB_WRITTEN, m_index);
        event.SetResult(ResultOf(result));
        // No data goes back for a write, only the number of bytes written.
        event.SetData(nullptr, bytesWritten);
        event.SetContext(context);
        event.SetWriteId(writeId);
        Post(event);
    });
}

void CStreamDuplex::OnError(const USBResult* result)
{
    const USBResult failure = ResultOf(result);
    TraceResult("CStreamDuplex::OnError", failure);
    std::lock_guard<std::mutex> lock(m_postLock);
    if (m_index == Unbound)
        return;
    Deliver(EVT_USB_ERROR, [&] { PostError(m_index, failure); });
}

// Runs post and turns an allocation failure into a report to the port, since an exception leaving
// the callback would end the I/O thread. The caller holds m_postLock, which ReportNoMemory relies
// on for the reserve and the prepared event.
template <class PostFn> void CStreamDuplex::Deliver(wxEventType type, PostFn&& post)
{
    try
    {
        ProbePosting(PostingSite::StreamEvent, type);
        post();
    }
    catch (const std::bad_alloc&)
    {
        ReportNoMemory();
    }
}

void CStreamDuplex::ReportNoMemory()
{
    const USBResult failure{USBResult::PostMessageFailed, Platform::Err::NoMemory};
    // Given back before queueing: these 262144 bytes let Queue allocate although memory has just
    // run out.
    m_memoryReserve.reset();
    if (!m_noMemoryEvent)
    {
        // Told once already in this session: the port has failed over it; whatever is lost
        // since adds nothing it needs to know.
        TraceText("CStreamDuplex: out of memory again; event dropped");
        return;
    }
    // The event may have been prepared in an earlier session on another slot, so it gets the
    // current one here.
    m_noMemoryEvent->SetValue(m_index);
    try
    {
        // Releasing leaves the pointer empty, which marks this session as told until the next open
        // prepares a new event.
        Queue(m_noMemoryEvent.release());
    }
    catch (const std::bad_alloc&)
    {
        TraceText("CStreamDuplex: out of memory; the failure could not be queued");
        return;
    }
    TraceResult("CStreamDuplex: event lost", failure);
}

void CStreamDuplex::PrepareNoMemoryReport()
{
    // Only what an earlier failure used up is made again. If this fails the open still goes on,
    // and a later loss may then be traced without reaching the port.
    try
    {
        if (!m_noMemoryEvent)
        {
            m_noMemoryEvent = std::make_unique<CResultEvent>(EVT_USB_ERROR, m_index);
            m_noMemoryEvent->SetResult({USBResult::PostMessageFailed, Platform::Err::NoMemory});
        }
        if (!m_memoryReserve)
            m_memoryReserve = std::make_unique_for_overwrite<uint8_t[]>(kMemoryReserveSize);
    }
    catch (const std::bad_alloc&)
    {
        TraceText("CStreamDuplex: no memory in reserve for a later failure");
    }
}

void CStreamDuplex::OnClose()
{
    // The closed event is posted before the slot is given up, both under the lock: a callback
    // already posting finishes first, and one that comes later finds Unbound and drops its data.
    std::lock_guard<std::mutex> lock(m_postLock);
    CEvent event(EVT_USB_CLOSED, m_index);
    Post(event);
    m_index = Unbound;
}

void CStreamDuplex::OnDeviceArrived(CEvent& event)
{
    const int32_t slot = event.GetValue();
    const USBDeviceInfo* info = m_manager ? m_manager->GetDeviceInfo(slot) : nullptr;
    // Gone again before the event got here: nobody else needs to hear of it.
    if (!info)
        return;
    if (m_index != Unbound || !m_filter.Matches(*info))
    {
        // Passes the arrival on to older streams. Without Skip the event ends here, so a device
        // this stream tries to open is offered to no other.
        event.Skip();
        return;
    }

    const auto index = static_cast<uint8_t>(slot);
    // Set before OpenPort, because callbacks may come as soon as the slot is open and would be
    // dropped while the stream is unbound.
    m_index = index;
    // Open already: another stream holds the slot (OpenPort refuses with code 2), and only
    // that stream may close it.
    const bool openedByAnother = m_manager->IsPortOpen(index);
    try
    {
        m_manager->OpenPort(index, this, true);
        PostOpened(index);
    }
    catch (const XUSBException& failure)
    {
        // A failure after this stream opened the handle leaves the slot open with this stream
        // as its callback; an unbound stream would never close it, so it is closed here.
        if (!openedByAnother && m_manager->IsPortOpen(index))
        {
            try
            {
                m_manager->ClosePort(index);
            }
            catch (const XUSBException& closeFailure)
            {
                TraceResult("CStreamDuplex: ClosePort", closeFailure.GetResult());
            }
        }
        // Unbound again, the stream can take a later arrival; the error event therefore uses the
        // local index.
        m_index = Unbound;
        TraceResult("CStreamDuplex: OpenPort", failure.GetResult());
        PostError(index, failure.GetResult());
    }
}

void CStreamDuplex::PostOpened(uint8_t index)
{
    {
        // The lock covers only the preparation, whose members the I/O threads use in
        // ReportNoMemory.
        std::lock_guard<std::mutex> lock(m_postLock);
        PrepareNoMemoryReport();
    }
    CEvent event(EVT_USB_OPENED, index);
    Post(event);
}

void CStreamDuplex::PostError(uint8_t index, const USBResult& result)
{
    CResultEvent event(EVT_USB_ERROR, index);
    event.SetResult(result);
    Post(event);
}
}
