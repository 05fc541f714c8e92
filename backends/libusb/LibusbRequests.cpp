// Open and close, what an open handle tells, and the control transfers of identification.
#include "backends/libusb/LibusbBackendInternal.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/Trace.h"

namespace Backends::Libusb::Detail
{
namespace
{
// Identification sends its control requests from the main thread, one after the other: a
// device that leaves one unanswered must not hold the window for long. A device has 500 ms to
// start its answer to any request that has one.
constexpr unsigned ControlTimeoutMs = 500;
// Cancelled transfers end within milliseconds; this only keeps a broken stack from hanging us.
constexpr auto TransfersEndLimit = std::chrono::seconds(5);
// A reply the device queued for an earlier session is in its endpoint already and comes at
// the first IN token: a short read finds it.
constexpr unsigned StaleReadTimeoutMs = 20;
constexpr int StaleReadLimit = 64;

// Handles are never reused within the process, whichever backend made them.
std::atomic<uint64_t> g_nextHandle{1};
}

// ---- Open and close, and what an open handle tells

int CLibusbBackend::Open(const std::string& path, USBOpenMode mode, USBHandle& handle)
{
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        for (const auto& [id, open] : m_handles)
            if (open->path == path)
                return Platform::Err::Busy;
    }
    CDeviceList list(m_context);
    if (list.Error())
        return list.Error();
    const Device* device = nullptr;
    const Interface* itf = nullptr;
    for (const Device& candidate : list.Devices())
        for (const Interface& candidateInterface : candidate.interfaces)
            if (candidateInterface.path == path)
            {
                device = &candidate;
                itf = &candidateInterface;
            }
    if (!device || !itf)
        return Platform::Err::NoDevice;

    auto opened = std::make_shared<CHandle>();
    opened->path = path;
    opened->mode = mode;
    opened->descriptor = device->descriptor;
    opened->itf = *itf;

    libusb_device_handle* deviceHandle = nullptr;
    if (const int r = libusb_open(device->device, &deviceHandle); r != LIBUSB_SUCCESS)
    {
        TraceLibusb("libusb_open", r);
        // Without access rights the device is still described from what the system knows
        // of it, so that it is found and opening it for transfers can say why it fails.
        if (r != LIBUSB_ERROR_ACCESS || mode != USBOpenMode::Identify)
            return ErrorOf(r);
    }
    else if (const int claimed = libusb_claim_interface(deviceHandle, itf->number); claimed != LIBUSB_SUCCESS)
    {
        TraceLibusb("libusb_claim_interface", claimed);
        libusb_close(deviceHandle);
        return ErrorOf(claimed);
    }
    opened->device = deviceHandle;

    if (mode == USBOpenMode::Transfer)
    {
        for (Pipe* pipe : {&opened->read, &opened->write, &opened->interrupt})
        {
            pipe->transfer = libusb_alloc_transfer(0);
            if (!pipe->transfer)
            {
                ReleaseAndClose(*opened);
                return Platform::Err::NoMemory;
            }
        }
        opened->read.buffer.resize(Olvar::USB::TransferBufferSize);
        opened->write.buffer.resize(Olvar::USB::TransferBufferSize);
        opened->interrupt.buffer.resize(InterruptBufferSize);
        DrainStaleReplies(*opened);
    }

    opened->id = static_cast<USBHandle>(g_nextHandle.fetch_add(1));
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        m_handles[opened->id] = opened;
    }
    handle = opened->id;
    return 0;
}

int CLibusbBackend::Close(USBHandle id)
{
    std::shared_ptr<CHandle> handle;
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        const auto found = m_handles.find(id);
        if (found == m_handles.end())
            return Platform::Err::BadHandle;
        handle = found->second;
        m_handles.erase(found);
    }

    bool ended = true;
    {
        std::unique_lock<std::mutex> guard(handle->lock);
        handle->packetEvent = Platform::kNoEvent;
        for (Pipe* pipe : {&handle->read, &handle->write, &handle->interrupt})
            if (pipe->busy)
                if (const int r = libusb_cancel_transfer(pipe->transfer);
                    r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NOT_FOUND && r != LIBUSB_ERROR_NO_DEVICE)
                    TraceLibusb("libusb_cancel_transfer", r);
        ended = handle->settled.wait_for(guard, TransfersEndLimit, [&] { return !handle->AnyBusy(); });
        if (!ended)
        {
            // Never heard of again: its transfers keep the handle's own memory.
            handle->sink = nullptr;
            handle->read.target = nullptr;
        }
    }
    if (!ended)
    {
        Platform::Trace("libusb backend: transfers of %s did not end; the handle is left open", handle->path.c_str());
        std::lock_guard<std::mutex> guard(m_handlesLock);
        m_orphans.push_back(handle);
        return Platform::Err::TimedOut;
    }
    ReleaseAndClose(*handle);
    return 0;
}

std::shared_ptr<CHandle> CLibusbBackend::Find(USBHandle id)
{
    std::lock_guard<std::mutex> guard(m_handlesLock);
    const auto found = m_handles.find(id);
    return found == m_handles.end() ? nullptr : found->second;
}

// What waits on the bulk IN pipe when we open it was sent to an earlier session (a reply
// the device queued just before that program closed or crashed): it is read away before
// the first real read, so that it cannot pass for the answer to our first request.
void CLibusbBackend::DrainStaleReplies(CHandle& handle)
{
    if (!handle.device || handle.itf.bulkIn == 0)
        return;
    for (int i = 0; i < StaleReadLimit; ++i)
    {
        int got = 0;
        const int r = libusb_bulk_transfer(handle.device, handle.itf.bulkIn, handle.read.buffer.data(),
                                           static_cast<int>(handle.read.buffer.size()), &got, StaleReadTimeoutMs);
        if (r == LIBUSB_ERROR_TIMEOUT && got == 0)
            return;
        if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_TIMEOUT)
        {
            TraceLibusb("libusb_bulk_transfer (stale replies)", r);
            return;
        }
        Platform::Trace("libusb backend: %s: %d bytes from an earlier session dropped", handle.path.c_str(), got);
    }
    Platform::Trace("libusb backend: %s keeps sending; stopped dropping stale replies", handle.path.c_str());
}

void CLibusbBackend::ReleaseAndClose(CHandle& handle)
{
    if (!handle.device)
        return;
    if (const int r = libusb_release_interface(handle.device, handle.itf.number);
        r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NO_DEVICE)
        TraceLibusb("libusb_release_interface", r);
    libusb_close(handle.device);
    handle.device = nullptr;
}

int CLibusbBackend::GetIdentificationText(USBHandle id, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    if (!Find(id))
        return Platform::Err::BadHandle;
    if (!buffer && size > 0)
        return Platform::Err::InvalidArgument;
    const std::string text = IdentificationText();
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(text.size()), size);
    if (length > 0)
        std::memcpy(buffer, text.data(), length);
    returned = length;
    return 0;
}

int CLibusbBackend::GetStringIndex(USBHandle id, StringIndexRequest which, uint8_t& index)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    switch (which)
    {
    case StringIndexRequest::Manufacturer: index = handle->descriptor.iManufacturer; return 0;
    case StringIndexRequest::Product: index = handle->descriptor.iProduct; return 0;
    case StringIndexRequest::Serial: index = handle->descriptor.iSerialNumber; return 0;
    case StringIndexRequest::Interface: index = handle->itf.stringIndex; return 0;
    }
    return Platform::Err::InvalidArgument;
}

int CLibusbBackend::GetInterfaceNumber(USBHandle id, uint16_t& number)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    number = handle->itf.number;
    return 0;
}

// ---- Control transfers

int CLibusbBackend::ControlTransfer(USBHandle id, const SetupPacket::Bytes& bytes, uint8_t* buffer,
                                    uint32_t size, uint32_t& returned)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    const SetupPacket setup = SetupPacket::Decode(bytes);
    if ((setup.bmRequestType & LIBUSB_ENDPOINT_DIR_MASK) != LIBUSB_ENDPOINT_IN || (!buffer && size > 0))
        return Platform::Err::InvalidArgument;
    std::vector<uint8_t> data;
    if (!handle->device)
    {
        if (const int error = DescribedAnswer(*handle, setup, data))
            return error;
    }
    else
    {
        data.resize(setup.wLength);
        const int r = libusb_control_transfer(handle->device, setup.bmRequestType, setup.bRequest, setup.wValue,
                                              setup.wIndex, data.data(), setup.wLength, ControlTimeoutMs);
        if (r < 0)
        {
            if (r != LIBUSB_ERROR_PIPE)
                TraceLibusb("libusb_control_transfer", r);
            return ErrorOf(r);
        }
        data.resize(std::min<size_t>(static_cast<size_t>(r), setup.wLength));
    }
    returned = static_cast<uint32_t>(std::min<size_t>(data.size(), size));
    if (returned > 0)
        std::memcpy(buffer, data.data(), returned);
    return 0;
}

// The answers a device we may not open gives from its descriptors: its device descriptor,
// and its interface's mode (the subclass). Everything else needs access rights.
int CLibusbBackend::DescribedAnswer(const CHandle& handle, const SetupPacket& setup, std::vector<uint8_t>& data)
{
    const libusb_device_descriptor& d = handle.descriptor;
    if (setup.bmRequestType == 0x80 && setup.bRequest == LIBUSB_REQUEST_GET_DESCRIPTOR &&
        setup.wValue == LIBUSB_DT_DEVICE << 8)
    {
        data = {d.bLength,
                d.bDescriptorType,
                static_cast<uint8_t>(d.bcdUSB & 0xFF),
                static_cast<uint8_t>(d.bcdUSB >> 8),
                d.bDeviceClass,
                d.bDeviceSubClass,
                d.bDeviceProtocol,
                d.bMaxPacketSize0,
                static_cast<uint8_t>(d.idVendor & 0xFF),
                static_cast<uint8_t>(d.idVendor >> 8),
                static_cast<uint8_t>(d.idProduct & 0xFF),
                static_cast<uint8_t>(d.idProduct >> 8),
                static_cast<uint8_t>(d.bcdDevice & 0xFF),
                static_cast<uint8_t>(d.bcdDevice >> 8),
                d.iManufacturer,
                d.iProduct,
                d.iSerialNumber,
                d.bNumConfigurations};
    }
    else if (setup.bmRequestType == 0xC1 && setup.bRequest == Olvar::USB::ModeRequest &&
             setup.wIndex == handle.itf.number)
    {
        data = {handle.itf.subClass, 0};
    }
    else
    {
        return Platform::Err::NoPermission;
    }
    data.resize(std::min<size_t>(data.size(), setup.wLength));
    return 0;
}
}
