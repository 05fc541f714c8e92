// A slot's I/O: open and close, the one bulk read and the one bulk write, the synchronous
// write, the completion thread, the interrupt listener, suspend and resume.
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <wx/app.h>

#include "olvar/usb/PostingProbe.h"
#include "olvar/usb/USBMan.h"
#include "platform/SystemError.h"
#include "platform/ThreadPriority.h"
#include "platform/Trace.h"

namespace Olvar::USB
{
namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int StaleEventPacketLimit = 1024;
constexpr int PreviousWriteChecks = 100;   // x 1 ms, before a synchronous write
constexpr std::chrono::microseconds PreviousWriteSpin{500};
constexpr int ReadEndChecks = 100;         // x 5 ms
constexpr milliseconds OpeningGrace{50};
constexpr milliseconds WriteSyncTimeout{5000};

[[noreturn]] void Raise(int32_t code, int error)
{
    throw XUSBException({code, static_cast<uint32_t>(error)});
}

// Holds a slot's callback for one call from an I/O thread; a close waits for it to be let go.
class CCallbackUse
{
public:
    explicit CCallbackUse(USBDeviceSlot& slot) : m_slot(slot)
    {
        m_slot.callbackUsers.fetch_add(1);
        m_callback = m_slot.callback.load();
    }
    ~CCallbackUse() { m_slot.callbackUsers.fetch_sub(1); }
    CCallbackUse(const CCallbackUse&) = delete;
    CCallbackUse& operator=(const CCallbackUse&) = delete;
    IStreamCallback* operator->() const { return m_callback; }
    explicit operator bool() const { return m_callback != nullptr; }

private:
    USBDeviceSlot& m_slot;
    IStreamCallback* m_callback = nullptr;
};

enum class PreviousWrite
{
    // An asynchronous write waits for its predecessor's completion, which is certain to come
    // (the device takes the data, fails it, or the close cancels it). On a busy computer the
    // completion thread may not run for well over 100 ms although the instrument took the data
    // long ago; a short limit failed working updates mid-flash with "Device or resource busy".
    // The limit only keeps a device that accepts nothing from holding the main thread for good.
    Async,
    Sync, // at most 100 looks, 1 ms apart
};

bool WaitWhileWritePending(const USBDeviceSlot& slot, PreviousWrite kind)
{
    // A previous write usually ends within microseconds (a display message just before the next
    // data block): look again at once for a short while before sleeping in whole milliseconds,
    // which would cost every such pair of writes a millisecond.
    const auto spinEnd = Clock::now() + PreviousWriteSpin;
    while (slot.writePending && Clock::now() < spinEnd)
        std::this_thread::yield();
    if (kind == PreviousWrite::Sync)
    {
        for (int i = 0; i < PreviousWriteChecks && slot.writePending; ++i)
            std::this_thread::sleep_for(milliseconds(1));
        return !slot.writePending;
    }
    const auto end = Clock::now() + WriteSyncTimeout;
    while (slot.writePending && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(1));
    return !slot.writePending;
}

// What both writes check first, then the wait for a previous write, which owns the slot's
// write buffer until its completion arrives. Returns the handle to write on.
USBHandle PrepareWrite(USBDeviceSlot* slot, const uint8_t* data, uint32_t length, PreviousWrite kind)
{
    if (!slot)
        Raise(USBResult::BulkWriteFailed, Platform::Err::NoDevice);
    if (length > TransferBufferSize)
        Raise(USBResult::BulkWriteFailed, Platform::Err::TooLong);
    if (!data && length > 0)
        Raise(USBResult::BulkWriteFailed, Platform::Err::InvalidArgument);
    const USBHandle handle = slot->handle;
    if (handle == USBHandle::Invalid)
        Raise(USBResult::BulkWriteFailed, Platform::Err::BadHandle);
    if (!WaitWhileWritePending(*slot, kind))
    {
        Platform::TraceSystemError("WriteAsync: WriteFile already pending", Platform::Err::Busy);
        Raise(USBResult::BulkWriteFailed, Platform::Err::Busy);
    }
    return handle;
}
}

int32_t CUSBMan::NextWriteId()
{
    static std::mutex lock;
    static int32_t next = 0;
    std::lock_guard<std::mutex> guard(lock);
    const int32_t id = next;
    if (next < 0x7FFFFFFE)
    {
        ++next;
        return id;
    }
    return 0;
}

void CUSBMan::WaitForCallbackUsers(USBDeviceSlot& slot)
{
    while (slot.callbackUsers.load() > 0)
        std::this_thread::sleep_for(milliseconds(1));
}

void CUSBMan::CloseHandleOf(USBDeviceSlot& slot)
{
    ++slot.handleGeneration;
    const USBHandle handle = slot.handle.exchange(USBHandle::Invalid);
    if (handle == USBHandle::Invalid)
        return;
    if (const int error = m_backend->Close(handle))
        Platform::TraceSystemError("CloseHandle", error);
}

void CUSBMan::OpenPort(int index, IStreamCallback* callback, bool startReading)
{
    USBDeviceSlot* slot = Slot(index);
    if (!slot || slot->path.empty())
        Raise(USBResult::OpenFailed, Platform::Err::NoDevice);
    // Our own handle holds the device exclusively; a second open would lose it.
    if (IsPortOpen(index))
        Raise(USBResult::AlreadyOpened, 0);

    // The stream is in place before anything can complete: the first read, started below,
    // may complete on the completion thread before OpenPort returns.
    slot->callback = callback;

    // A failure before the slot counts as open leaves it closed, its device free again, and its
    // stream forgotten.
    const auto undo = [&] {
        CloseHandleOf(*slot);
        slot->callback = nullptr;
        WaitForCallbackUsers(*slot);
    };

    // Held exclusively until ClosePort; a device that another program holds answers Busy.
    USBHandle handle = USBHandle::Invalid;
    if (const int error = m_backend->Open(slot->path, USBOpenMode::Transfer, handle))
    {
        Platform::TraceSystemError("CreateFile", error);
        undo();
        if (error == Platform::Err::Busy)
            Raise(USBResult::AlreadyOpened, 0);
        Raise(USBResult::OpenFailed, error);
    }
    slot->handle = handle;
    ++slot->handleGeneration;
    slot->readOverlapped.Reset();
    slot->writeOverlapped.Reset();

    // Packets queued before anyone listened are stale.
    if (slot->registersEvents)
    {
        try
        {
            uint8_t packet[EventPacketSize];
            for (int i = 0; i < StaleEventPacketLimit; ++i)
                if (ReadEventPacket(index, packet, sizeof packet) == 0)
                    break;
            const USBResult registered = RegisterEvent(index, SlotEvent(index));
            if (registered.code != USBResult::Success)
                throw XUSBException(registered);
        }
        catch (const XUSBException&)
        {
            undo();
            throw;
        }
    }

    // From here the slot counts as open: a failure below leaves it to ClosePort, unlike the
    // failures above, which undo the open. The flags of the last session are cleared.
    slot->open = true;
    slot->closing = false;
    slot->writePending = false;
    slot->readPending = false;

    // Writes complete through the queue too, so the handle is tied to it in any case.
    if (const int error = m_backend->BindCompletions(handle, m_completionPort.get(), slot->index))
    {
        Platform::TraceSystemError("OpenPort: CreateIoCompletionPort", error);
        Raise(USBResult::CreateIoCompletionPortFailed, error);
    }
    if (startReading)
    {
        // A device that was just opened may fail its first read; that read is re-armed.
        slot->opening = true;
        try
        {
            ReadAsync(index, slot->readBuffer.get(), TransferBufferSize);
        }
        catch (const XUSBException&)
        {
            slot->opening = false;
            throw;
        }
        std::this_thread::sleep_for(std::max(milliseconds(1), OpeningGrace / m_timing.delayDivisor));
        slot->opening = false;
    }
}

bool CUSBMan::ReadAsync(int index, uint8_t* buffer, uint32_t size)
{
    USBDeviceSlot* slot = Slot(index);
    if (!slot)
        Raise(USBResult::BulkReadFailed, Platform::Err::NoDevice);
    if (slot->readPending)
        Raise(USBResult::ReadAlreadyPending, 0);
    // Completions report the slot's own buffer, so a read may go nowhere else.
    if (buffer != slot->readBuffer.get() || size > TransferBufferSize)
        Raise(USBResult::BulkReadFailed, Platform::Err::InvalidArgument);
    const USBHandle handle = slot->handle;
    if (handle == USBHandle::Invalid)
        Raise(USBResult::BulkReadFailed, Platform::Err::BadHandle);

    slot->readPending = true;
    slot->readOverlapped.Reset();
    if (const int error = m_backend->SubmitBulkRead(handle, buffer, size))
    {
        Platform::TraceSystemError("ReadAsync: ReadFile", error);
        slot->readPending = false;
        Raise(USBResult::BulkReadFailed, error);
    }
    return true;
}

int32_t CUSBMan::WriteAsync(int index, const uint8_t* data, uint32_t length, void* context)
{
    USBDeviceSlot* slot = Slot(index);
    // The previous write owns the write buffer until its completion arrives.
    const USBHandle handle = PrepareWrite(slot, data, length, PreviousWrite::Async);

    // The id and context go back to the stream with this write's completion.
    slot->writePending = true;
    slot->context = context;
    const int32_t writeId = NextWriteId();
    slot->writeId = writeId;

    // A copy: the transfer outlives this call, and the caller may reuse its buffer at once.
    if (length > 0)
        std::memcpy(slot->writeBuffer.get(), data, length);
    slot->writeOverlapped.Reset();
    if (const int error = m_backend->SubmitBulkWrite(handle, slot->writeBuffer.get(), length))
    {
        // Not started: no completion will come to clear the mark.
        slot->writePending = false;
        Platform::TraceSystemError("WriteAsync: WriteFile", error);
        Raise(USBResult::BulkWriteFailed, error);
    }
    return writeId;
}

uint32_t CUSBMan::WriteSync(int index, const uint8_t* data, uint32_t length)
{
    USBDeviceSlot* slot = Slot(index);
    // The previous write owns the write buffer until its completion arrives.
    const USBHandle handle = PrepareWrite(slot, data, length, PreviousWrite::Sync);

    // From the slot's buffer, marked busy: after a timeout the backend still owns the
    // transfer and the caller's data may be gone; the mark goes with its completion.
    slot->writePending = true;
    slot->context = nullptr;
    if (length > 0)
        std::memcpy(slot->writeBuffer.get(), data, length);
    slot->writeOverlapped.Reset();
    if (const int error = m_backend->SubmitBulkWrite(handle, slot->writeBuffer.get(), length))
    {
        // Not started: no completion will come to clear the mark.
        slot->writePending = false;
        Platform::TraceSystemError("WriteSync: WriteFile", error);
        Raise(USBResult::BulkWriteFailed, error);
    }

    // Poll for the completion (the completion thread fills the record); the main thread never
    // blocks on the completion thread.
    const auto start = Clock::now();
    int error = Platform::Err::IoIncomplete;
    uint32_t written = 0;
    while (Clock::now() - start < WriteSyncTimeout)
    {
        if (slot->writeOverlapped.done.load(std::memory_order_acquire))
        {
            error = slot->writeOverlapped.error;
            written = slot->writeOverlapped.bytes;
            if (error)
                Platform::TraceSystemError("WriteSync: GetOverlappedResult", error);
            else
                std::this_thread::sleep_for(milliseconds(10));
            break;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    if (error == Platform::Err::IoIncomplete)
        Platform::Trace("WriteSync: WriteFile Timeout");
    if (error)
    {
        Platform::TraceSystemError("WriteSync", error);
        Raise(USBResult::BulkWriteFailed, error);
    }
    return written;
}

void CUSBMan::CancelPendingIo(int index)
{
    USBDeviceSlot* slot = Slot(index);
    if (!slot)
        return;
    const USBHandle handle = slot->handle;

    // An unanswered write would hold the slot's write buffer past the close.
    if (slot->writePending)
        if (const int error = m_backend->CancelTransfer(handle, USBTransfer::Write))
            Platform::TraceSystemError("CancelIo", error);

    // A rebooting device answers nothing, so the read is cancelled where the backend can;
    // otherwise the device is woken with a frame it answers.
    if (slot->readPending)
    {
        bool ending = true;
        if (const int error = m_backend->CancelTransfer(handle, USBTransfer::Read))
        {
            Platform::TraceSystemError("CancelIo", error);
            const auto frame = WakeUpFrame();
            uint32_t written = 0;
            try
            {
                written = WriteSync(index, frame.data(), static_cast<uint32_t>(frame.size()));
            }
            catch (const XUSBException& failure)
            {
                Platform::Trace("CancelPendingIo: %s",
                                GetResultTraceText(failure.GetResult()).c_str());
            }
            ending = written == frame.size();
        }
        for (int i = 0; ending && i < ReadEndChecks && slot->readPending; ++i)
            std::this_thread::sleep_for(milliseconds(5));
    }
}

void CUSBMan::ClosePort(int index)
{
    USBDeviceSlot* slot = Slot(index);
    // Closing twice, or a slot that never opened, is harmless.
    if (!slot || !slot->open || slot->handle == USBHandle::Invalid)
        return;
    // Completions that arrive from here on belong to a session that is ending: not reported.
    slot->closing = true;
    std::optional<XUSBException> failure;

    // The transfers must end before the handle goes: they use the slot's buffers.
    if (slot->readPending || slot->writePending)
        CancelPendingIo(index);

    // A refusal is raised only after the handle is closed, so the device is never left open.
    if (slot->registersEvents)
    {
        const USBResult unregistered = UnregisterEvent(index, SlotEvent(index));
        if (unregistered.code != USBResult::Success)
            failure = XUSBException(unregistered);
    }

    // The backend ends every transfer of the handle before it returns.
    CloseHandleOf(*slot);

    // Nothing reaches the stream from here on.
    slot->open = false;
    slot->opening = false;
    slot->readPending = false;
    slot->writePending = false;
    slot->suspended = false;
    slot->callback = nullptr;
    WaitForCallbackUsers(*slot);

    // After a refused unregistration the driver's view of the slot is unknown: the slot is
    // given up as a removed device's is, and the next scan finds the device afresh.
    if (failure)
    {
        if (!slot->path.empty())
            m_knownDevices.Remove(slot->path);
        ResetSlot(*slot);
        throw *failure;
    }
}

void CUSBMan::IOCompletionThread()
{
    Platform::RaiseCurrentThreadPriority("IOCompletionThread");
    USBCompletion completion;
    while (m_completionPort->Take(completion))
    {
        if (completion.error)
            Platform::TraceSystemError("IOCompletionThread", completion.error);
        DispatchCompletion(completion);
    }
}

void CUSBMan::DispatchCompletion(const USBCompletion& completion)
{
    USBDeviceSlot* slot = Slot(completion.key);
    if (!slot)
    {
        Platform::Trace("DispatchCompletion: no slot %u", static_cast<unsigned>(completion.key));
        return;
    }
    // A transfer of a handle closed since: its slot has moved on.
    if (completion.handle != slot->handle.load())
        return;
    switch (completion.transfer)
    {
    case USBTransfer::Read: OnReadComplete(*slot, completion); return;
    case USBTransfer::Write: OnWriteComplete(*slot, completion); return;
    }
    const USBResult result{USBResult::NoMatchingOverlapped, 0};
    CCallbackUse callback(*slot);
    if (callback)
        callback->OnError(&result);
}

void CUSBMan::OnReadComplete(USBDeviceSlot& slot, const USBCompletion& completion)
{
    int error = completion.error;
    uint32_t bytes = completion.bytes;
    if (bytes > TransferBufferSize)
    {
        bytes = TransferBufferSize;
        error = error ? error : Platform::Err::Overflow;
    }
    slot.readOverlapped.bytes = bytes;
    slot.readOverlapped.error = error;
    slot.readOverlapped.done.store(true, std::memory_order_release);

    // The read is over whatever its result; a new one may start.
    slot.readPending = false;

    // A device just opened may fail its first read: within the opening grace the failure
    // counts as a success, so the read is started again. While the system sleeps a failure is
    // no fault of the device.
    USBResult result{USBResult::Success, 0};
    if (error)
    {
        Platform::TraceSystemError("GetOverlappedResult: ReadAsync", error);
        result.code = slot.opening ? USBResult::Success
                                   : (!slot.suspended ? USBResult::BulkReadFailed : USBResult::Unset);
        result.systemError = static_cast<uint32_t>(error);
    }

    // A closing slot's stream is going, and a suspended one's reads resume on wake-up.
    if (slot.closing || slot.suspended)
        return;
    CCallbackUse callback(slot);
    if (callback && bytes > 0)
        callback->OnRead(&result, slot.readBuffer.get(), bytes);
    if (result.code != USBResult::Success)
        return;
    // The next read starts on the main thread.
    if (!wxTheApp)
    {
        Platform::TraceSystemError("PostMessage", Platform::Err::ShutDown);
        const USBResult failed{USBResult::PostMessageFailed, Platform::Err::ShutDown};
        if (callback)
            callback->OnError(&failed);
        return;
    }
    const int index = slot.index;
    try
    {
        ProbePosting(PostingSite::ReadRearm, wxEVT_NULL);
        CallAfter([this, index] { RearmRead(index); });
    }
    catch (const std::bad_alloc&)
    {
        // No read follows: the stream tells its port, or the update would wait for a reply
        // that can never arrive.
        const USBResult failed{USBResult::PostMessageFailed, Platform::Err::NoMemory};
        if (callback)
            callback->OnError(&failed);
        try
        {
            Platform::TraceSystemError("PostMessage", Platform::Err::NoMemory);
        }
        catch (const std::bad_alloc&)
        {
        }
    }
}

void CUSBMan::RearmRead(int index)
{
    USBDeviceSlot* slot = Slot(index);
    if (!slot || slot->closing || !slot->open || slot->handle == USBHandle::Invalid)
        return;
    // A resume handled since the completion has started the read already: it goes on.
    if (slot->readPending)
        return;
    try
    {
        ReadAsync(index, slot->readBuffer.get(), TransferBufferSize);
    }
    catch (const XUSBException& failure)
    {
        ReportReadStartFailure(*slot, failure);
    }
}

void CUSBMan::ReportReadStartFailure(USBDeviceSlot& slot, const XUSBException& failure)
{
    Platform::Trace("slot %u: the next read could not start: %s", static_cast<unsigned>(slot.index),
                    GetResultTraceText(failure.GetResult()).c_str());
    if (IStreamCallback* callback = slot.callback)
        callback->OnError(&failure.GetResult());
}

void CUSBMan::OnWriteComplete(USBDeviceSlot& slot, const USBCompletion& completion)
{
    int error = completion.error;
    uint32_t bytes = completion.bytes;
    if (bytes > TransferBufferSize)
    {
        bytes = TransferBufferSize;
        error = error ? error : Platform::Err::Overflow;
    }
    USBResult result{USBResult::Success, 0};
    if (error)
    {
        Platform::TraceSystemError("GetOverlappedResult: WriteAsync", error);
        result = {USBResult::BulkWriteFailed, static_cast<uint32_t>(error)};
    }
    slot.writeOverlapped.bytes = bytes;
    slot.writeOverlapped.error = error;
    slot.writeOverlapped.done.store(true, std::memory_order_release);

    // The write's record and buffer are free once its values are taken, so the slot is free
    // before the stream hears of it: a write the stream starts in turn need not wait.
    void* const context = slot.context;
    const int32_t writeId = slot.writeId;
    const bool report = !slot.closing;
    slot.writePending = false;
    if (report)
    {
        CCallbackUse callback(slot);
        if (callback)
            callback->OnWrite(&result, bytes, context, writeId);
    }
}

Platform::NativeEvent CUSBMan::SlotEvent(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_slotEvents.size())
        return Platform::kNoEvent;
    return m_slotEvents[static_cast<size_t>(index)]->Native();
}

void CUSBMan::EventListenerThread(int slotCount)
{
    Platform::RaiseCurrentThreadPriority("EventListenerThread");
    // The stop event first, so that the wait index of a slot is its index plus one.
    std::vector<Platform::NativeEvent> waits;
    waits.push_back(m_stopEvent->Native());
    for (int i = 0; i < slotCount && static_cast<size_t>(i) < m_slotEvents.size(); ++i)
        waits.push_back(SlotEvent(i));

    // Sleeps until a slot has packets or the manager ends the thread; a failed wait stops
    // the packets of every slot, and the factory is told.
    for (;;)
    {
        size_t ready = 0;
        if (const int error = Platform::WaitForAnyEvent(waits, ready))
        {
            Platform::TraceSystemError("EventListenerThread: Invalid wait result", error);
            const USBResult result{USBResult::WaitFailed, static_cast<uint32_t>(error)};
            if (m_callback)
                m_callback->Error(&result);
            return;
        }
        if (ready == 0)
            return;
        DrainEvents(static_cast<int>(ready) - 1);
    }
}

void CUSBMan::DrainEvents(int index)
{
    USBDeviceSlot* slot = Slot(index);
    if (!slot)
        return;
    for (;;)
    {
        // What a fetch returns belongs to the session whose handle it used. A close, and a
        // reopen for a new stream, may come while the fetch runs: its failure (the old handle
        // is gone) or its packet must not reach the new stream. The generation is read before
        // the handle and compared once the callback is held, since a close lets go of the
        // callback only after the handle has changed.
        const uint64_t generation = slot->handleGeneration.load();
        // No handle: the session this wake-up was for is over. A fetch now could only fail,
        // and an open under way has already handed the slot its new stream, which would hear
        // of that failure before the open counts as a new session.
        if (slot->handle.load() == USBHandle::Invalid)
            return;
        uint8_t packet[EventPacketSize] = {};
        uint32_t bytes = 0;
        std::optional<USBResult> failed;
        try
        {
            bytes = ReadEventPacket(index, packet, sizeof packet);
        }
        catch (const XUSBException& failure)
        {
            failed = USBResult{USBResult::InterruptReadFailed, failure.GetResult().systemError};
        }
        if (!failed && bytes == 0)
            return;
        CCallbackUse callback(*slot);
        if (slot->closing || slot->handleGeneration.load() != generation)
            return;
        if (failed)
        {
            if (callback)
                callback->OnInterrupt(&*failed, nullptr, 0);
            return;
        }
        const USBResult result{USBResult::Success, 0};
        if (callback)
            callback->OnInterrupt(&result, packet, bytes);
    }
}

void CUSBMan::OnPowerBroadcast(int event)
{
    for (int i = 0; i < static_cast<int>(m_slots.size()); ++i)
    {
        USBDeviceSlot& slot = *m_slots[static_cast<size_t>(i)];
        if (!IsPortOpen(i))
            continue;
        if (event == static_cast<int>(USBPowerEvent::Suspending))
        {
            slot.suspended = true;
        }
        else if (event == static_cast<int>(USBPowerEvent::ResumeAutomatic) && slot.suspended)
        {
            slot.suspended = false;
            // A read still outstanding from before the suspension just goes on.
            if (slot.closing || slot.readPending)
                continue;
            try
            {
                ReadAsync(i, slot.readBuffer.get(), TransferBufferSize);
            }
            catch (const XUSBException& failure)
            {
                ReportReadStartFailure(slot, failure);
            }
        }
    }
}
}
