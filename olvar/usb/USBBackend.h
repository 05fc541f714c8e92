// The one seam between the portable USB manager and a platform's USB stack. Every backend is
// held to the clauses below by one suite, tests/contract.
//
// Threading contract
// - The manager calls every operation from the main thread, except FetchInterruptPacket, which
//   the interrupt listener thread also calls (concurrently with main-thread calls on the same
//   handle). A backend must be safe for that and nothing more.
// - Results reach the manager only through the completion sink bound to a handle and through
//   the listener's two notifications. Completions are posted from a thread the backend owns
//   (an event thread, a bus thread) or from inside Close, never from inside a Submit call;
//   the listener is never called from inside an operation.
// - Operations that "may block" do so for a bounded time (a control transfer's timeout, the
//   end of a handle's transfers in Close); all others return at once.
// - Every operation returns 0 on success or one of the platform's error numbers
//   (Platform::Err, platform/SystemError.h: errno values on Linux, the system's error codes on
//   Windows), so that the number a USBResult keeps is one the system has a message text for.
//   Busy from Open means "the device is held by another program" and only that; BadHandle
//   means the handle is not (or no longer) open. Output parameters are left alone on failure.
// - A device that leaves ends its handles' outstanding transfers with NoDevice; later
//   submits and requests on such a handle fail with NoDevice, and closing it still succeeds.
// - Handles are never reused within a process, so a late completion of a closed handle can
//   always be told from one of a newer handle.
// - Lengths a backend reports (returned, bytes) come from a device; the manager checks each
//   against the buffer it offered before using it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "olvar/usb/USBDriver.h"
#include "platform/WaitableEvent.h"

namespace Olvar::USB
{
enum class USBHandle : uint64_t
{
    Invalid = 0
};

enum class USBOpenMode
{
    Identify, // read-only, for synchronous identification requests; no bulk transfers
    Transfer, // read and write, with asynchronous bulk transfers and interrupt packets
};

enum class USBTransfer : uint8_t
{
    Read = 1,  // the handle's bulk IN transfer
    Write = 2, // the handle's bulk OUT transfer
};

// One finished bulk transfer.
struct USBCompletion
{
    uint8_t key = 0;                      // as given to BindCompletions (the slot index)
    USBHandle handle = USBHandle::Invalid; // the handle the transfer was started on
    USBTransfer transfer = USBTransfer::Read;
    uint32_t bytes = 0; // bytes transferred (also on failure: a read may fail with data)
    int error = 0;      // 0, Cancelled after CancelTransfer, NoDevice when the device left, ...
};

// Where a backend puts completions. Post may be called from any thread, never blocks for long
// and never calls back into the backend.
class IUSBCompletionSink
{
public:
    virtual ~IUSBCompletionSink() = default;
    virtual void Post(const USBCompletion& completion) = 0;
};

enum class USBPowerEvent
{
    Suspending = 4,       // the system is about to sleep
    ResumeAutomatic = 18, // the system woke up
};

// Notifications that used to reach a window: the set of devices changed, the system suspends
// or resumes. Called from any thread; the listener only queues work for the main thread and
// returns.
class IUSBBackendListener
{
public:
    virtual ~IUSBBackendListener() = default;
    virtual void OnDevicesChanged() = 0;
    virtual void OnPowerEvent(USBPowerEvent event) = 0;
};

// One present device interface of a class. A non-zero error means the interface was seen but
// could not be described (its path is then empty).
struct USBInterfaceEntry
{
    std::string path; // opaque and stable while the device stays plugged in
    int error = 0;
};

class IUSBBackend
{
public:
    virtual ~IUSBBackend() = default;

    // Sets (or with nullptr clears) the listener. Main thread; may block until a notification
    // already running has returned: after SetListener(nullptr) the old listener is never
    // called again.
    virtual void SetListener(IUSBBackendListener* listener) = 0;

    // The present interfaces of one class, appended to entries. Main thread; may block.
    // A failure here means the class could not be listed at all.
    virtual int EnumerateInterfaces(const Guid& interfaceClass,
                                    std::vector<USBInterfaceEntry>& entries) = 0;

    // Opens (and claims) the interface at path exclusively. Busy: held by another program
    // (or by another of our handles); NoPermission: no permission; NoDevice/NotFound: gone. Main thread;
    // may block. Opened for transfers, the bulk IN frames the device queued before (replies
    // to a program that has closed or crashed) are dropped: the first read returns a frame
    // sent for this session, never one that could pass for the answer to its first request.
    virtual int Open(const std::string& path, USBOpenMode mode, USBHandle& handle) = 0;

    // Cancels what is still outstanding, waits until every transfer of the handle has ended and
    // its completion has been posted, forgets the packet event, then closes. After it returns
    // the sink never hears of this handle again. The handle is gone even when it fails.
    // Main thread; may block.
    virtual int Close(USBHandle handle) = 0;

    // The driver's identification text (8-bit characters, not terminated), at most size
    // bytes. Main thread; may block.
    virtual int GetIdentificationText(USBHandle handle, uint8_t* buffer, uint32_t size,
                                      uint32_t& returned) = 0;

    // One of the four string-descriptor indices. Main thread; may block.
    virtual int GetStringIndex(USBHandle handle, StringIndexRequest which, uint8_t& index) = 0;

    // The number of the interface that interface-directed requests go to. Main thread.
    virtual int GetInterfaceNumber(USBHandle handle, uint16_t& number) = 0;

    // A control transfer on the default pipe (device-to-host requests only): the data stage
    // lands in buffer, at most min(wLength, size) bytes, returned says how many. A stall is
    // Stalled. Main thread; may block (bounded by the backend's timeout).
    virtual int ControlTransfer(USBHandle handle, const SetupPacket::Bytes& setup,
                                uint8_t* buffer, uint32_t size, uint32_t& returned) = 0;

    // Ties a Transfer handle's completions to sink with key. Main thread; once per open.
    virtual int BindCompletions(USBHandle handle, IUSBCompletionSink* sink, uint8_t key) = 0;

    // Starts one bulk IN transfer of up to size bytes into buffer; exactly one completion is
    // posted later (on success of this call only), possibly before this call returns, from
    // another thread. buffer belongs to the backend until that completion has been posted.
    // One frame per transfer. Main thread; never blocks.
    virtual int SubmitBulkRead(USBHandle handle, uint8_t* buffer, uint32_t size) = 0;

    // Starts one bulk OUT transfer of length bytes from data; as SubmitBulkRead, data must stay
    // valid and unchanged until the completion has been posted. Main thread; never blocks.
    virtual int SubmitBulkWrite(USBHandle handle, const uint8_t* data, uint32_t length) = 0;

    // Asks the outstanding transfer of that kind to end; its completion follows with
    // Cancelled (or with its real outcome if it finished first). Nothing outstanding: 0.
    // NotSupported when the backend cannot cancel. Main thread; never blocks.
    virtual int CancelTransfer(USBHandle handle, USBTransfer which) = 0;

    // Takes one queued interrupt packet (at most size bytes; 0 returned = the queue is empty).
    // Listener thread or main thread; never blocks.
    virtual int FetchInterruptPacket(USBHandle handle, uint8_t* buffer, uint32_t size,
                                     uint32_t& returned) = 0;

    // While registered, the backend signals the event (Platform::SetNativeEvent, any thread)
    // whenever packets are queued for the handle; the listener's wait takes it back to unset.
    // Main thread; never blocks.
    virtual int RegisterPacketEvent(USBHandle handle, Platform::NativeEvent event) = 0;
    virtual int UnregisterPacketEvent(USBHandle handle, Platform::NativeEvent event) = 0;

    // The file the system shows the device at path as (the node other programs open), so that
    // the user can be told which program holds it; empty when there is none. Main thread.
    virtual std::string DeviceNode(const std::string& path)
    {
        (void)path;
        return {};
    }
};

// A backend that passes everything to another one: derive and override what you watch (a
// wire tap wraps BindCompletions' sink and the submits).
class CForwardingUSBBackend : public IUSBBackend
{
public:
    explicit CForwardingUSBBackend(std::shared_ptr<IUSBBackend> inner) : m_inner(std::move(inner)) {}

    void SetListener(IUSBBackendListener* listener) override { m_inner->SetListener(listener); }
    int EnumerateInterfaces(const Guid& interfaceClass,
                            std::vector<USBInterfaceEntry>& entries) override
    {
        return m_inner->EnumerateInterfaces(interfaceClass, entries);
    }
    int Open(const std::string& path, USBOpenMode mode, USBHandle& handle) override
    {
        return m_inner->Open(path, mode, handle);
    }
    int Close(USBHandle handle) override { return m_inner->Close(handle); }
    int GetIdentificationText(USBHandle handle, uint8_t* buffer, uint32_t size,
                              uint32_t& returned) override
    {
        return m_inner->GetIdentificationText(handle, buffer, size, returned);
    }
    int GetStringIndex(USBHandle handle, StringIndexRequest which, uint8_t& index) override
    {
        return m_inner->GetStringIndex(handle, which, index);
    }
    int GetInterfaceNumber(USBHandle handle, uint16_t& number) override
    {
        return m_inner->GetInterfaceNumber(handle, number);
    }
    int ControlTransfer(USBHandle handle, const SetupPacket::Bytes& setup, uint8_t* buffer,
                        uint32_t size, uint32_t& returned) override
    {
        return m_inner->ControlTransfer(handle, setup, buffer, size, returned);
    }
    int BindCompletions(USBHandle handle, IUSBCompletionSink* sink, uint8_t key) override
    {
        return m_inner->BindCompletions(handle, sink, key);
    }
    int SubmitBulkRead(USBHandle handle, uint8_t* buffer, uint32_t size) override
    {
        return m_inner->SubmitBulkRead(handle, buffer, size);
    }
    int SubmitBulkWrite(USBHandle handle, const uint8_t* data, uint32_t length) override
    {
        return m_inner->SubmitBulkWrite(handle, data, length);
    }
    int CancelTransfer(USBHandle handle, USBTransfer which) override
    {
        return m_inner->CancelTransfer(handle, which);
    }
    int FetchInterruptPacket(USBHandle handle, uint8_t* buffer, uint32_t size,
                             uint32_t& returned) override
    {
        return m_inner->FetchInterruptPacket(handle, buffer, size, returned);
    }
    int RegisterPacketEvent(USBHandle handle, Platform::NativeEvent event) override
    {
        return m_inner->RegisterPacketEvent(handle, event);
    }
    int UnregisterPacketEvent(USBHandle handle, Platform::NativeEvent event) override
    {
        return m_inner->UnregisterPacketEvent(handle, event);
    }
    std::string DeviceNode(const std::string& path) override { return m_inner->DeviceNode(path); }

protected:
    IUSBBackend& Inner() { return *m_inner; }

private:
    std::shared_ptr<IUSBBackend> m_inner;
};

// The backend the next manager will use; the program sets it before creating the factory.
// With none set, a manager sees no devices. Safe on any thread.
void SetBackend(std::shared_ptr<IUSBBackend> backend);
std::shared_ptr<IUSBBackend> GetBackend();
}
