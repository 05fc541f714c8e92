// The one object through which a USB message port talks to one device slot: it opens the
// slot, forwards writes, and turns the manager's I/O callbacks into events for its port.
// A stream is bound to a slot, or waits unbound for a device that fits its filter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "olvar/EventHandlerEx.h"
#include "olvar/usb/IStreamCallback.h"
#include "olvar/usb/USBDeviceFilter.h"
#include "olvar/usb/USBDeviceInfo.h"
#include "olvar/usb/USBEvents.h"

namespace Olvar::USB
{
class CFactory;
class CUSBMan;

class CStreamDuplex : public CEventHandlerEx, public IStreamCallback
{
public:
    static constexpr uint8_t Unbound = 255;

    // Bound: opens the slot at once (a failure is posted as EVT_USB_ERROR; the stream keeps
    // the slot). Both constructors make port the head of the stream's chain, so everything the
    // stream posts goes to the port, and join the factory's chain in front.
    CStreamDuplex(CFactory* factory, uint8_t index, wxEvtHandler* port, int32_t id);
    // Unbound: waits for a device that matches filter; nothing is opened.
    CStreamDuplex(CFactory* factory, const USBDeviceFilter& filter, wxEvtHandler* port,
                  int32_t id);
    // Leaves the factory's chain, then closes the slot when bound to one that still holds a
    // device. A failing close is traced, never thrown.
    ~CStreamDuplex() override;

    // Unbound while 255.
    uint8_t GetIndex() const { return m_index; }
    bool IsOpen() const;
    // The slot's record; nullptr while unbound.
    USBDeviceInfo* GetDeviceInfo() const;
    const USBDeviceFilter& GetFilter() const { return m_filter; }

    // Both raise XUSBException on failure.
    uint32_t WriteSync(const uint8_t* data, uint32_t length);
    int32_t WriteAsync(const uint8_t* data, uint32_t length, void* context);

    // IStreamCallback: on the I/O threads (OnClose on the main thread); they only post. Once
    // OnClose has posted EVT_USB_CLOSED, nothing of that session follows it. An event that
    // cannot be posted for want of memory reaches the port as EVT_USB_ERROR {14, NoMemory}
    // instead, made in advance, so that telling of it needs no memory of its own.
    void OnInterrupt(const USBResult* result, const uint8_t* data, uint32_t length) override;
    void OnRead(const USBResult* result, const uint8_t* data, uint32_t length) override;
    void OnWrite(const USBResult* result, uint32_t bytesWritten, void* context,
                 int32_t writeId) override;
    void OnError(const USBResult* result) override;
    void OnClose() override;

    // The factory's EVT_DEVICE_ARRIVED (main thread): an unbound stream takes a matching
    // device; anything else travels on along the factory's chain.
    void OnDeviceArrived(CEvent& event);

private:
    void PostOpened(uint8_t index);
    void PostError(uint8_t index, const USBResult& result);
    // With m_postLock held: post() builds and posts an event of the given type; when memory
    // runs out on the way, the port hears of it instead.
    template <class PostFn> void Deliver(wxEventType type, PostFn&& post);
    void ReportNoMemory();
    // Main thread, with m_postLock held: what ReportNoMemory uses, made again after a use.
    void PrepareNoMemoryReport();

    CFactory* m_factory;
    // Read by the I/O threads, written on the main thread.
    std::atomic<uint8_t> m_index;
    // Held while an I/O callback posts and while OnClose posts and unbinds: a callback already
    // under way when the device is removed (the slot closes only after OnClose) posts before
    // EVT_USB_CLOSED or not at all.
    std::mutex m_postLock;
    CUSBMan* m_manager;
    USBDeviceFilter m_filter;
    // Guarded by m_postLock. The event that tells of an exhausted memory, and memory given
    // back just before it is queued, for the queue's own small bookkeeping.
    std::unique_ptr<CResultEvent> m_noMemoryEvent;
    std::unique_ptr<uint8_t[]> m_memoryReserve;

    wxDECLARE_EVENT_TABLE();
};
}
