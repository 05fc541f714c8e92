// The bulk transfers and the interrupt packets of an open handle, and how each ends.
#include "backends/libusb/LibusbBackendInternal.h"

#include <algorithm>
#include <cstring>

#include "platform/Trace.h"

namespace Backends::Libusb::Detail
{
namespace
{
constexpr size_t PacketQueueLimit = 1024;
// A halted interrupt endpoint is cleared and read on; one that halts again this often without
// a packet in between is given up.
constexpr int InterruptRecoveryLimit = 3;
}

// ---- The interrupt pipe, and how every transfer ends (on the event thread)

void CHandle::SignalPackets() const
{
    if (packetEvent == Platform::kNoEvent)
        return;
    if (const int error = Platform::SetNativeEvent(packetEvent))
        Platform::TraceSystemError("libusb backend: SetEvent", error);
}

int CHandle::SubmitInterrupt()
{
    libusb_fill_interrupt_transfer(interrupt.transfer, device, itf.interruptIn, interrupt.buffer.data(),
                                   InterruptBufferSize, OnTransfer, this, 0);
    interrupt.busy = true;
    if (const int r = libusb_submit_transfer(interrupt.transfer); r != LIBUSB_SUCCESS)
    {
        interrupt.busy = false;
        TraceLibusb("libusb_submit_transfer (interrupt)", r);
        return ErrorOf(r);
    }
    return 0;
}

void CHandle::Completed(libusb_transfer* transfer)
{
    std::unique_lock<std::mutex> guard(lock);
    const int error = ErrorOfStatus(transfer->status);
    const uint32_t bytes =
        static_cast<uint32_t>(std::clamp(transfer->actual_length, 0, std::max(transfer->length, 0)));
    if (transfer == interrupt.transfer)
    {
        InterruptCompleted(guard, error, bytes);
    }
    else
    {
        const bool isRead = transfer == read.transfer;
        Pipe& pipe = isRead ? read : write;
        if (isRead && pipe.target && bytes > 0)
            std::memcpy(pipe.target, pipe.buffer.data(), bytes);
        pipe.busy = false;
        pipe.target = nullptr;
        if (error && error != Platform::Err::Cancelled)
            Platform::TraceSystemError(isRead ? "libusb backend: bulk IN" : "libusb backend: bulk OUT", error);
        if (sink)
            sink->Post(USBCompletion{key, id, isRead ? USBTransfer::Read : USBTransfer::Write, bytes, error});
    }
    settled.notify_all();
}

void CHandle::InterruptCompleted(std::unique_lock<std::mutex>& guard, int error, uint32_t bytes)
{
    if (!error && bytes > 0)
    {
        interruptRecoveries = 0;
        packets.emplace_back(interrupt.buffer.begin(), interrupt.buffer.begin() + bytes);
        if (packets.size() > PacketQueueLimit)
            packets.pop_front();
        SignalPackets();
    }
    if (error == Platform::Err::Cancelled || error == Platform::Err::NoDevice)
    {
        interrupt.busy = false;
        return; // a close, or the device left: its removal is reported by the refresh
    }
    if (error == Platform::Err::Stalled || error == Platform::Err::Overflow)
    {
        // The host never looks into these packets: losing one fails nothing. The pipe is
        // cleared (the pipe stays busy meanwhile, so that a close waits) and read on.
        Platform::TraceSystemError("libusb backend: interrupt IN, clearing the halt", error);
        if (++interruptRecoveries > InterruptRecoveryLimit)
        {
            Platform::Trace("libusb backend: the interrupt pipe keeps failing; given up");
        }
        else
        {
            guard.unlock();
            const int r = libusb_clear_halt(device, itf.interruptIn);
            guard.lock();
            if (r == LIBUSB_SUCCESS)
                error = 0;
            else
                TraceLibusb("libusb_clear_halt (interrupt)", r);
        }
    }
    interrupt.busy = false;
    const bool listening = packetEvent != Platform::kNoEvent;
    if (error && error != Platform::Err::TimedOut)
    {
        // Reported once through the next fetch, then the pipe stays unread.
        Platform::TraceSystemError("libusb backend: interrupt IN", error);
        interruptError = error;
        SignalPackets();
        return;
    }
    if (listening)
        if (const int failed = SubmitInterrupt(); failed && failed != Platform::Err::NoDevice)
        {
            interruptError = failed;
            SignalPackets();
        }
}

void LIBUSB_CALL OnTransfer(libusb_transfer* transfer)
{
    static_cast<CHandle*>(transfer->user_data)->Completed(transfer);
}

// ---- Bulk transfers

int CLibusbBackend::BindCompletions(USBHandle id, IUSBCompletionSink* sink, uint8_t key)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    if (handle->mode != USBOpenMode::Transfer || !handle->device || !sink)
        return Platform::Err::InvalidArgument;
    std::lock_guard<std::mutex> guard(handle->lock);
    handle->sink = sink;
    handle->key = key;
    return 0;
}

int CLibusbBackend::SubmitBulkRead(USBHandle id, uint8_t* buffer, uint32_t size)
{
    return SubmitBulk(id, USBTransfer::Read, buffer, nullptr, size);
}

int CLibusbBackend::SubmitBulkWrite(USBHandle id, const uint8_t* data, uint32_t length)
{
    return SubmitBulk(id, USBTransfer::Write, nullptr, data, length);
}

// A read's bytes go to target when it completes; a write's are copied from data now, into
// the handle's own buffer.
int CLibusbBackend::SubmitBulk(USBHandle id, USBTransfer which, uint8_t* target, const uint8_t* data,
                               uint32_t length)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    std::lock_guard<std::mutex> guard(handle->lock);
    const bool isRead = which == USBTransfer::Read;
    const bool given = isRead ? target && length > 0 : data || length == 0;
    if (handle->mode != USBOpenMode::Transfer || !handle->sink || !given)
        return Platform::Err::InvalidArgument;
    Pipe& pipe = isRead ? handle->read : handle->write;
    if (pipe.busy)
        return Platform::Err::Busy;
    if (pipe.buffer.size() < length)
        pipe.buffer.resize(length);
    if (!isRead && length > 0)
        std::memcpy(pipe.buffer.data(), data, length);
    libusb_fill_bulk_transfer(pipe.transfer, handle->device, isRead ? handle->itf.bulkIn : handle->itf.bulkOut,
                              pipe.buffer.data(), static_cast<int>(length), OnTransfer, handle.get(), 0);
    // No empty packet after a frame that fills its last packet: every frame carries its
    // length, the largest fill the device's message buffer exactly, and a device that reads
    // until its buffer is full would take an empty packet for a second, empty transfer.
    pipe.transfer->flags = 0;
    pipe.busy = true;
    pipe.target = target;
    if (const int r = libusb_submit_transfer(pipe.transfer); r != LIBUSB_SUCCESS)
    {
        pipe.busy = false;
        pipe.target = nullptr;
        TraceLibusb(isRead ? "libusb_submit_transfer (bulk IN)" : "libusb_submit_transfer (bulk OUT)", r);
        return ErrorOf(r);
    }
    return 0;
}

int CLibusbBackend::CancelTransfer(USBHandle id, USBTransfer which)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    std::lock_guard<std::mutex> guard(handle->lock);
    Pipe& pipe = which == USBTransfer::Read ? handle->read : handle->write;
    if (!pipe.busy)
        return 0;
    const int r = libusb_cancel_transfer(pipe.transfer);
    // Not found: it is ending anyway. No device: it ends with the device's departure.
    if (r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_NOT_FOUND || r == LIBUSB_ERROR_NO_DEVICE)
        return 0;
    TraceLibusb("libusb_cancel_transfer", r);
    return ErrorOf(r);
}

// ---- Interrupt packets

int CLibusbBackend::FetchInterruptPacket(USBHandle id, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    if (!buffer && size > 0)
        return Platform::Err::InvalidArgument;
    std::lock_guard<std::mutex> guard(handle->lock);
    if (!handle->packets.empty())
    {
        const std::vector<uint8_t>& packet = handle->packets.front();
        returned = static_cast<uint32_t>(std::min<size_t>(packet.size(), size));
        if (returned > 0)
            std::memcpy(buffer, packet.data(), returned);
        handle->packets.pop_front();
        return 0;
    }
    if (const int error = handle->interruptError)
    {
        handle->interruptError = 0;
        return error;
    }
    returned = 0;
    return 0;
}

int CLibusbBackend::RegisterPacketEvent(USBHandle id, Platform::NativeEvent event)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    if (event == Platform::kNoEvent)
        return Platform::Err::BadHandle;
    if (handle->mode != USBOpenMode::Transfer || !handle->device)
        return Platform::Err::InvalidArgument;
    std::lock_guard<std::mutex> guard(handle->lock);
    handle->packetEvent = event;
    // A device without an interrupt pipe simply never queues a packet.
    if (handle->itf.interruptIn != 0 && !handle->interrupt.busy)
        if (const int error = handle->SubmitInterrupt())
        {
            handle->packetEvent = Platform::kNoEvent;
            return error;
        }
    if (!handle->packets.empty())
        handle->SignalPackets();
    return 0;
}

int CLibusbBackend::UnregisterPacketEvent(USBHandle id, Platform::NativeEvent event)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    std::lock_guard<std::mutex> guard(handle->lock);
    if (handle->packetEvent != event)
        return 0;
    handle->packetEvent = Platform::kNoEvent;
    if (handle->interrupt.busy)
        if (const int r = libusb_cancel_transfer(handle->interrupt.transfer);
            r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NOT_FOUND && r != LIBUSB_ERROR_NO_DEVICE)
            TraceLibusb("libusb_cancel_transfer (interrupt)", r);
    return 0;
}
}
