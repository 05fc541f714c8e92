// The bulk transfers of the driver backend and their completions through its port.
#include "backends/windriver/DriverBackendInternal.h"

#include <chrono>

#include "platform/ThreadPriority.h"
#include "platform/Trace.h"

namespace Backends::WinDriver::Detail
{
// ---- Bulk transfers and their completions

int CDriverBackend::BindCompletions(USBHandle id, IUSBCompletionSink* sink, uint8_t key)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    if (handle->mode != USBOpenMode::Transfer || !sink)
        return Platform::Err::InvalidArgument;
    std::lock_guard<std::mutex> guard(handle->lock);
    if (handle->closing)
        return Platform::Err::BadHandle;
    // The port knows a handle by its id; the sink and key may change, the tie cannot.
    if (!handle->tied)
    {
        if (!m_calls.CreateIoCompletionPort(handle->file, m_port, static_cast<ULONG_PTR>(handle->id), 0))
        {
            const int error = LastError();
            Platform::TraceSystemError("CreateIoCompletionPort", error);
            return error;
        }
        handle->tied = true;
    }
    handle->sink = sink;
    handle->key = key;
    return 0;
}

int CDriverBackend::SubmitBulkRead(USBHandle id, uint8_t* buffer, uint32_t size)
{
    return SubmitBulk(id, USBTransfer::Read, buffer, nullptr, size);
}

int CDriverBackend::SubmitBulkWrite(USBHandle id, const uint8_t* data, uint32_t length)
{
    return SubmitBulk(id, USBTransfer::Write, nullptr, data, length);
}

int CDriverBackend::SubmitBulk(USBHandle id, USBTransfer which, uint8_t* target, const uint8_t* data,
                               uint32_t length)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    std::lock_guard<std::mutex> guard(handle->lock);
    if (handle->closing)
        return Platform::Err::BadHandle;
    const bool reading = which == USBTransfer::Read;
    const bool argumentsOk = reading ? target && length > 0 : data || length == 0;
    if (handle->mode != USBOpenMode::Transfer || !handle->sink || !argumentsOk)
        return Platform::Err::InvalidArgument;
    bool& busy = reading ? handle->readBusy : handle->writeBusy;
    if (busy)
        return Platform::Err::Busy;
    OVERLAPPED& overlapped = reading ? handle->read : handle->write;
    overlapped = OVERLAPPED{};
    busy = true;
    // Pending or done at once: either way the completion comes through the port.
    const BOOL started = reading ? m_calls.ReadFile(handle->file, target, length, nullptr, &overlapped)
                                 : m_calls.WriteFile(handle->file, data, length, nullptr, &overlapped);
    if (!started)
    {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING)
        {
            busy = false;
            Platform::TraceSystemError(reading ? "ReadFile" : "WriteFile", static_cast<int>(error));
            return error ? static_cast<int>(error) : Platform::Err::IoFailed;
        }
    }
    return 0;
}

int CDriverBackend::CancelTransfer(USBHandle id, USBTransfer which)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    std::lock_guard<std::mutex> guard(handle->lock);
    const bool busy = which == USBTransfer::Read ? handle->readBusy : handle->writeBusy;
    if (!busy)
        return 0;
    OVERLAPPED* overlapped = which == USBTransfer::Read ? &handle->read : &handle->write;
    if (!m_calls.CancelIoEx(handle->file, overlapped))
    {
        const DWORD error = ::GetLastError();
        // Not found: it has ended and its completion is on its way.
        if (error == ERROR_NOT_FOUND)
            return 0;
        Platform::TraceSystemError("CancelIoEx", static_cast<int>(error));
        return error ? static_cast<int>(error) : Platform::Err::IoFailed;
    }
    return 0;
}

void CDriverBackend::RunCompletions()
{
    // As the manager's own I/O threads: one step above normal.
    Platform::RaiseCurrentThreadPriority("completion thread");
    for (;;)
    {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = ::GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, INFINITE);
        if (!overlapped)
        {
            if (ok && key == StopKey)
                return;
            const int error = LastError();
            Platform::TraceSystemError("GetQueuedCompletionStatus", error);
            if (error == ERROR_ABANDONED_WAIT_0 || error == ERROR_INVALID_HANDLE)
                return; // the port is gone
            continue;
        }

        const std::shared_ptr<CHandle> handle = Find(static_cast<USBHandle>(key));
        if (!handle)
        {
            Platform::Trace("driver backend: a completion for no open handle (key %llu)",
                            static_cast<unsigned long long>(key));
            continue;
        }
        std::unique_lock<std::mutex> guard(handle->lock);
        USBTransfer which = USBTransfer::Read;
        if (overlapped == &handle->read && handle->readBusy)
            which = USBTransfer::Read;
        else if (overlapped == &handle->write && handle->writeBusy)
            which = USBTransfer::Write;
        else
        {
            Platform::Trace("driver backend: %s: a completion of no transfer of ours", handle->path.c_str());
            continue;
        }
        // The port says how it went for a real transfer; the record says it in every case.
        DWORD transferred = bytes;
        int error = 0;
        if (!m_calls.GetOverlappedResult(handle->file, overlapped, &transferred, FALSE))
            error = LastError();
        if (!ok && !error)
            error = Platform::Err::IoFailed;
        if (which == USBTransfer::Read)
            handle->readBusy = false;
        else
            handle->writeBusy = false;
        // Cleared before the sink hears of it, so that the next transfer can start from there;
        // Close waits for the posting all the same.
        IUSBCompletionSink* sink = handle->sink;
        ++handle->posting;
        const USBCompletion completion{handle->key, handle->id, which, static_cast<uint32_t>(transferred), error};
        guard.unlock();
        if (sink)
            sink->Post(completion);
        guard.lock();
        --handle->posting;
        handle->settled.notify_all();
    }
}
}
