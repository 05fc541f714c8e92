/*
 * Implements a USB backend over a Windows kernel driver, from listing device interfaces to
 * opening, controlling and closing them. Start brings up a completion port with its thread, then a
 * window thread, and the destructor takes them down after closing the open handles. Open files a
 * shared handle record in a map under a numeric id; the other calls look the record up by that id,
 * and their driver requests go through Request, which hides whether the handle is overlapped. The
 * map and each record have their own locks, and no driver request is made while either is held.
 * Work the driver will not end keeps its memory, so a late answer never lands in freed storage.
 */
#include "backends/windriver/DriverBackend.h"
#include "backends/windriver/DriverBackendInternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cwchar>

#include "backends/windriver/HardwareIds.h"
#include "platform/UsbAccess.h"
#include "platform/Trace.h"

namespace Backends::WinDriver::Detail
{
namespace
{
// Handles are never reused within the process.
std::atomic<uint64_t> g_nextHandle{1};


// Converts in two passes, first asking for the length and then filling a string of that size. The
// byte count is passed explicitly, so no terminator is counted: the two UTF-8 bytes of "é" give
// one wide character. Empty input and a failed conversion both come back as an empty string.
std::wstring Widen(const std::string& text)
{
    if (text.empty())
        return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// The reverse of Widen, with the same two passes. The caller supplies the length, so the text
// needs no terminator; zero is answered early because the conversion call treats a zero length as
// an error.
std::string Narrow(const wchar_t* text, size_t length)
{
    if (length == 0)
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string narrow(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// System messages usually end in a full stop and sometimes a space, which would sit badly inside a
// longer sentence: "Access is denied. " becomes "Access is denied".
std::string WithoutFullStop(std::string text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}
}

// ---- Lifetime

std::string CDriverBackend::Start()
{
    // Every transfer completes through the port: without it the program has nothing to run on.
    m_port = m_calls.CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    // This call reports failure with a null handle, not with INVALID_HANDLE_VALUE as CreateFile
    // does.
    if (!m_port)
    {
        Platform::TraceSystemError("CUSBMan::Init: CreateIoCompletionPort", LastError());
        ::ExitProcess(static_cast<UINT>(-1));
    }
    // Started only once m_port is set, because the thread works on that port.
    m_completionThread = std::thread([this] { RunCompletions(); });

    m_windowThread = std::thread([this] { RunWindow(); });
    std::unique_lock<std::mutex> guard(m_windowLock);
    // The condition covers a window thread that finished before this wait began as well as a
    // spurious wake-up. m_windowDone says only that the attempt is over; whether it succeeded is
    // read from m_window.
    m_windowReady.wait(guard, [this] { return m_windowDone; });
    if (!m_window)
        return Platform::NotificationsNotStarted(WithoutFullStop(Platform::SystemErrorText(m_windowError)));
    return {};
}

// The order matters. Handles are closed first, while the completion thread still runs, because
// Close waits for transfers whose ends that thread takes from the port. The window thread is
// stopped next, then the completion thread, and the port goes last.
CDriverBackend::~CDriverBackend()
{
    // The ids are copied out first because Close takes m_handlesLock itself and erases from the
    // map: calling it inside the loop would lock a non-recursive mutex twice and invalidate the
    // iterator.
    std::vector<USBHandle> open;
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        for (const auto& [id, handle] : m_handles)
            open.push_back(id);
    }
    for (const USBHandle id : open)
        Close(id);

    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_windowLock);
        window = m_window;
    }
    if (window && !::PostMessageW(window, StopMessage, 0, 0))
        Platform::TraceSystemError("PostMessage (window stop)", LastError());
    if (m_windowThread.joinable())
        m_windowThread.join();

    if (m_completionThread.joinable())
    {
        // The stop packet is queued behind completions already posted to the port, so those are
        // taken off before it.
        if (::PostQueuedCompletionStatus(m_port, 0, StopKey, nullptr))
            m_completionThread.join();
        else
        {
            Platform::TraceSystemError("PostQueuedCompletionStatus (stop)", LastError());
            m_completionThread.detach();
        }
    }
    if (m_port)
        ::CloseHandle(m_port);
}

// Only the plain pointer is kept and the destructor does not delete it, so the listener's lifetime
// remains the caller's business.
void CDriverBackend::SetListener(IUSBBackendListener* listener)
{
    std::lock_guard<std::mutex> guard(m_listenerLock);
    m_listener = listener;
}

// ---- Enumeration

int CDriverBackend::EnumerateInterfaces(const Guid& interfaceClass, std::vector<USBInterfaceEntry>& entries)
{
    // Without the maker's driver the instrument is present as a USB device but publishes no
    // interface of the four classes: once the last class is listed and none had any, a device
    // of the maker's vendor id is reported as one that has no driver.
    const auto& order = Olvar::USB::EnumerationOrder;
    // Listing the first class starts a new round, so counts left by an abandoned round cannot leak
    // into this one.
    if (interfaceClass == order.front())
        m_classesListed = m_interfacesListed = 0;
    // True only when the last class closes a full round. With four classes the count is 3 on entry
    // to the last call, and 3 + 1 equals 4; a last class asked for on its own does not qualify.
    const bool last = interfaceClass == order.back() && m_classesListed + 1 == order.size();
    ++m_classesListed;
    const size_t before = entries.size();
    const int error = ListInterfaces(interfaceClass, entries);
    // Entries that carry an error are counted too, so an interface that exists but could not be
    // read also rules out the missing-driver report.
    m_interfacesListed += entries.size() - before;
    if (last && m_interfacesListed == 0 && MakerDevicePresent())
    {
        Platform::Trace("driver backend: a device of vendor %04X is present, but no driver of the four classes serves it",
                        Olvar::USB::MakerVendorId());
        entries.push_back({std::string(), Platform::Err::NoDriver});
    }
    return error;
}

// Walks every present USB device, whatever its setup class, and compares hardware ids with the
// maker's vendor id. A failure to get the list counts as not present, so the caller adds no entry
// on a guess.
bool CDriverBackend::MakerDevicePresent()
{
    HDEVINFO set = m_calls.SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
    {
        Platform::TraceSystemError("SetupDiGetClassDevs (USB devices)", LastError());
        return false;
    }
    bool found = false;
    std::vector<uint8_t> ids(512);
    for (DWORD member = 0; !found && member < MemberLimit; ++member)
    {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!m_calls.SetupDiEnumDeviceInfo(set, member, &device))
        {
            if (::GetLastError() != ERROR_NO_MORE_ITEMS)
                Platform::TraceSystemError("SetupDiEnumDeviceInfo", LastError());
            break;
        }
        // The second attempt is for a buffer that proved too small. The enlarged buffer is kept
        // for the devices that follow.
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            DWORD type = 0;
            DWORD required = 0;
            // Clears what the previous device left, so its ids cannot be read as part of this
            // one's.
            std::fill(ids.begin(), ids.end(), 0);
            if (m_calls.SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, ids.data(),
                                                          static_cast<DWORD>(ids.size()), &required))
            {
                // The size it reports is not trusted beyond the buffer.
                const size_t size = std::min<size_t>(required ? required : ids.size(), ids.size());
                // Only a REG_MULTI_SZ value is parsed as a list of ids; a value of another type
                // counts as no match.
                found = type == REG_MULTI_SZ &&
                        HardwareIdsNameVendor(ids.data(), size, Olvar::USB::MakerVendorId());
                break;
            }
            // A retry makes sense only if the buffer will really grow and the requested size stays
            // within the limit. Otherwise this device is skipped and the walk goes on with the
            // next.
            if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= ids.size() ||
                required > HardwareIdsLimit)
                break;
            ids.resize(required);
        }
    }
    if (!m_calls.SetupDiDestroyDeviceInfoList(set))
        Platform::TraceSystemError("SetupDiDestroyDeviceInfoList", LastError());
    return found;
}

// Appends one entry for each interface of the class, either a path with error 0 or an empty path
// with the error that prevented reading it. The return value reports only a failure to get the
// list at all, so one bad member does not hide the others.
int CDriverBackend::ListInterfaces(const Guid& interfaceClass, std::vector<USBInterfaceEntry>& entries)
{
    const GUID guid = ToGuid(interfaceClass);
    HDEVINFO set = m_calls.SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
    {
        const int error = LastError();
        Platform::TraceSystemError("SetupDiGetClassDevs", error);
        return error;
    }

    // Zero-initialised, DWORD-aligned, reused across the members of the class.
    std::vector<DWORD> detail(InitialDetailSize / sizeof(DWORD));
    // Bounds consecutive failures, not the number of members: each success sets it back to 0.
    // Without it, an enumeration that kept failing with something other than the end of the list
    // would never stop.
    DWORD failuresInRow = 0;
    for (DWORD member = 0; failuresInRow < MemberLimit; ++member)
    {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!m_calls.SetupDiEnumDeviceInterfaces(set, nullptr, &guid, member, &data))
        {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_ITEMS)
                break;
            Platform::TraceSystemError("SetupDiEnumDeviceInterfaces", static_cast<int>(error));
            // An entry with error 0 means a usable path, so a failure that left no error code is
            // recorded as IoFailed.
            entries.push_back({std::string(), error ? static_cast<int>(error) : Platform::Err::IoFailed});
            ++failuresInRow;
            continue;
        }
        failuresInRow = 0;

        int error = 0;
        std::string path;
        for (;;)
        {
            const auto size = static_cast<DWORD>(detail.size() * sizeof(DWORD));
            // The buffer is shared by all members, so a longer path read earlier must not show
            // through behind a shorter one.
            std::fill(detail.begin(), detail.end(), 0);
            auto* d = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.data());
            // The call expects the size of the fixed structure here, not of the whole buffer; the
            // buffer's size travels as a separate argument.
            d->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            DWORD required = 0;
            if (m_calls.SetupDiGetDeviceInterfaceDetailW(set, &data, d, size, &required, nullptr))
            {
                // The path ends at its terminator or at the end of the buffer, whichever is first.
                const size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
                // Counts the wide characters that fit after the fixed part. With a 1024-byte
                // buffer and the path at offset 4, that is (1024 - 4) / 2 = 510.
                const size_t room = (size - offset) / sizeof(wchar_t);
                path = Narrow(d->DevicePath, ::wcsnlen(d->DevicePath, room));
                if (path.empty())
                    error = Platform::Err::NotFound;
                break;
            }
            const DWORD failure = ::GetLastError();
            // Requiring more than the present size makes the buffer grow on every retry, so the
            // loop ends. The upper limit keeps an absurd reported size from being allocated.
            if (failure == ERROR_INSUFFICIENT_BUFFER && required > size && required <= DetailSizeLimit)
            {
                // Rounds up to whole DWORDs: 1030 bytes need (1030 + 3) / 4 = 258 elements, which
                // is 1032 bytes.
                detail.assign((required + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
                continue;
            }
            error = failure ? static_cast<int>(failure) : Platform::Err::IoFailed;
            break;
        }
        if (error)
        {
            Platform::TraceSystemError("SetupDiGetDeviceInterfaceDetail", error);
            entries.push_back({std::string(), error});
        }
        else
        {
            entries.push_back({path, 0});
        }
    }
    if (!m_calls.SetupDiDestroyDeviceInfoList(set))
        Platform::TraceSystemError("SetupDiDestroyDeviceInfoList", LastError());
    return 0;
}

// ---- Open and close

int CDriverBackend::Open(const std::string& path, USBOpenMode mode, USBHandle& handle)
{
    // An empty result stands for an empty path or one that could not be converted; neither can
    // name a device.
    const std::wstring wide = Widen(path);
    if (wide.empty())
        return Platform::Err::NotFound;
    const bool transfer = mode == USBOpenMode::Transfer;
    // The share mode of 0 asks for exclusive use. The overlapped flag has to agree with the mode
    // stored below, because Request chooses between a plain and an overlapped call by that mode.
    HANDLE file = m_calls.CreateFileW(wide.c_str(), transfer ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, 0,
                                      nullptr, OPEN_EXISTING, transfer ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        // Access denied (Platform::Err::Busy): the driver lets one handle in at a time.
        const int error = LastError();
        Platform::TraceSystemError("CreateFile", error);
        return error;
    }

    auto opened = std::make_shared<CHandle>();
    // The counter belongs to the process, not to one backend, so two backends cannot hand out the
    // same id.
    opened->id = static_cast<USBHandle>(g_nextHandle.fetch_add(1));
    opened->file = file;
    opened->mode = mode;
    opened->path = path;
    // Before the handle is tied to the port (BindCompletions), so that these reads stay ours.
    if (transfer)
        DropStaleFrames(*opened);
    {
        // The record enters the map only when it is complete and drained, so no other call can
        // find it and start a transfer in the middle of the draining reads.
        std::lock_guard<std::mutex> guard(m_handlesLock);
        m_handles[opened->id] = opened;
    }
    handle = opened->id;
    return 0;
}

// What waits on the bulk IN pipe when we open it was sent to an earlier session (a reply the
// device queued just before that program closed or crashed): it is read away before the
// handle is tied to the port, so that it cannot pass for the answer to our first request.
void CDriverBackend::DropStaleFrames(const CHandle& handle)
{
    // Manual-reset, so it remains signalled after a wait; each round resets it before the next
    // read.
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event)
    {
        Platform::TraceSystemError("CreateEvent (stale replies)", LastError());
        return;
    }
    // On the heap: a read the driver never ends keeps its buffer and record for ever.
    auto scratch = std::make_unique<std::vector<uint8_t>>(Olvar::USB::TransferBufferSize);
    auto overlapped = std::make_unique<OVERLAPPED>();
    bool ended = true;
    // The limit keeps a device that sends without pause from holding up Open for ever.
    for (int i = 0; i < StaleReadLimit && ended; ++i)
    {
        *overlapped = OVERLAPPED{};
        overlapped->hEvent = event;
        ::ResetEvent(event);
        DWORD got = 0;
        if (!m_calls.ReadFile(handle.file, scratch->data(), Olvar::USB::TransferBufferSize, nullptr,
                              overlapped.get()))
        {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING)
            {
                Platform::TraceSystemError("ReadFile (stale replies)", static_cast<int>(error));
                break;
            }
            // A timeout is the usual way out: the pipe is empty and the read is still pending. It
            // must be cancelled and seen to end before its buffer may be freed.
            if (::WaitForSingleObject(event, StaleReadWaitMs) != WAIT_OBJECT_0)
            {
                // Nothing came: the read is called back, and what it still brings is dropped.
                if (!m_calls.CancelIoEx(handle.file, overlapped.get()) && ::GetLastError() != ERROR_NOT_FOUND)
                    Platform::TraceSystemError("CancelIoEx (stale replies)", LastError());
                // Cancelling only asks for the end of the read. Until the event is signalled the
                // driver may still write to the buffer, so ended decides below whether the memory
                // is freed or given up.
                ended = ::WaitForSingleObject(event, m_limits.cancelledMs) == WAIT_OBJECT_0;
                // A frame that came just before the cancel is dropped too, and the next read
                // looks for another.
                if (!ended || !m_calls.GetOverlappedResult(handle.file, overlapped.get(), &got, FALSE) || got == 0)
                    break;
                Platform::Trace("driver backend: %s: %lu bytes from an earlier session dropped", handle.path.c_str(),
                                got);
                continue;
            }
        }
        // Reached when the read ended at once or within the wait. The result is already there, so
        // the call is told not to wait.
        if (!m_calls.GetOverlappedResult(handle.file, overlapped.get(), &got, FALSE))
        {
            Platform::TraceSystemError("GetOverlappedResult (stale replies)", LastError());
            break;
        }
        if (got == 0)
            break;
        Platform::Trace("driver backend: %s: %lu bytes from an earlier session dropped", handle.path.c_str(), got);
        if (i + 1 == StaleReadLimit)
            Platform::Trace("driver backend: %s keeps sending; stopped dropping stale replies", handle.path.c_str());
    }
    if (!ended)
    {
        Platform::Trace("driver backend: %s: a read of stale replies did not end", handle.path.c_str());
        (void)scratch.release();
        (void)overlapped.release();
        return; // the event stays with the read
    }
    ::CloseHandle(event);
}

// Runs in stages: mark the record as closing, cancel and await its transfers, take it out of the
// map, unregister the event, and close the file. After TimedOut the id is gone as well, though the
// file remains open.
int CDriverBackend::Close(USBHandle id)
{
    std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;

    bool registered = false;
    Platform::NativeEvent event = Platform::kNoEvent;
    bool ended = true;
    {
        std::unique_lock<std::mutex> guard(handle->lock);
        // Two threads can both have found the record before either erased it. The flag, tested and
        // set under the lock, lets one proceed and gives the other BadHandle.
        if (handle->closing)
            return Platform::Err::BadHandle;
        handle->closing = true;
        registered = handle->eventRegistered;
        event = handle->event;
        // A null record cancels everything this process has pending on the file. ERROR_NOT_FOUND
        // only means that the transfers ended in the meantime.
        if (handle->readBusy || handle->writeBusy)
            if (!m_calls.CancelIoEx(handle->file, nullptr) && ::GetLastError() != ERROR_NOT_FOUND)
                Platform::TraceSystemError("CancelIoEx", LastError());
        // The wait releases the handle's lock while it sleeps, so the thread that records the end
        // of a transfer can take it.
        ended = handle->settled.wait_for(guard, std::chrono::milliseconds(m_limits.cancelledMs),
                                         [&] { return handle->Settled(); });
        if (!ended)
            handle->sink = nullptr; // never heard of again
    }
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        m_handles.erase(id);
        // The orphan list holds a reference, so the record outlives the map entry and the callers'
        // own pointers.
        if (!ended)
            m_orphans.push_back(handle);
    }
    if (!ended)
    {
        // Its transfers still use the handle's records and the caller's buffers: both stay.
        Platform::Trace("driver backend: transfers of %s did not end; the handle is left open", handle->path.c_str());
        return Platform::Err::TimedOut;
    }
    // Must come before CloseHandle because the request travels over this very file. A failure is
    // only traced and does not stop the close.
    if (registered)
        if (const int error = EventRequest(*handle, UnregisterEventRequest, event))
            Platform::TraceSystemError("UnregisterEvent::DeviceIoControl", error);
    if (!m_calls.CloseHandle(handle->file))
    {
        const int error = LastError();
        Platform::TraceSystemError("CloseHandle", error);
        return error;
    }
    return 0;
}

// Hands out a shared pointer, so a record in use survives another thread's Close erasing it from
// the map. An unknown or closed id gives null.
std::shared_ptr<CHandle> CDriverBackend::Find(USBHandle id)
{
    std::lock_guard<std::mutex> guard(m_handlesLock);
    const auto found = m_handles.find(id);
    return found == m_handles.end() ? nullptr : found->second;
}

// ---- The driver's requests

int CDriverBackend::Request(const CHandle& handle, DWORD code, const void* input, DWORD inputSize, void* output,
                            DWORD outputSize, DWORD& returned)
{
    // The driver only reads the input buffer.
    void* in = const_cast<void*>(input);
    // These files were opened without the overlapped flag, so the call itself blocks until the
    // driver answers, and the time limits below do not apply.
    if (handle.mode == USBOpenMode::Identify)
    {
        DWORD got = 0;
        if (!m_calls.DeviceIoControl(handle.file, code, in, inputSize, output, outputSize, &got, nullptr))
            return LastError();
        returned = got;
        return 0;
    }

    // An overlapped handle needs an overlapped request: it gets an event of its own, marked so
    // that its completion stays off the port, and the caller waits for it. The record, the
    // event and the output buffer are the request's own: a request that never ends keeps them
    // (the driver writes its answer into them whenever it ends), not the caller's stack.
    auto record = std::make_unique<CRequestRecord>();
    // Manual-reset, because the event may be waited on twice, once for the answer and once after a
    // cancel.
    record->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!record->event)
        return LastError();
    record->overlapped.hEvent = WithoutPortNotice(record->event);
    record->output.resize(outputSize);
    void* out = outputSize > 0 ? record->output.data() : nullptr;
    DWORD got = 0;
    int error = 0;
    if (!m_calls.DeviceIoControl(handle.file, code, in, inputSize, out, outputSize, &got, &record->overlapped))
    {
        // Any error but ERROR_IO_PENDING means that nothing was started, so the record can be
        // freed at once.
        const DWORD failure = ::GetLastError();
        if (failure != ERROR_IO_PENDING)
            error = failure ? static_cast<int>(failure) : Platform::Err::IoFailed;
        else if (::WaitForSingleObject(record->event, m_limits.requestMs) != WAIT_OBJECT_0)
        {
            if (!m_calls.CancelIoEx(handle.file, &record->overlapped) && ::GetLastError() != ERROR_NOT_FOUND)
                Platform::TraceSystemError("CancelIoEx (request)", LastError());
            // Stays TimedOut even if the request finished just before the cancel reached it; such
            // an answer is dropped. The second wait only settles who keeps the record.
            error = Platform::Err::TimedOut;
            if (::WaitForSingleObject(record->event, m_limits.cancelledMs) != WAIT_OBJECT_0)
            {
                Platform::Trace("driver backend: %s: request 0x%06lX did not end when cancelled; left to the driver",
                                handle.path.c_str(), code);
                (void)record.release(); // its event stays with it
                return error;
            }
        }
    }
    if (!error)
    {
        if (!m_calls.GetOverlappedResult(handle.file, &record->overlapped, &got, FALSE))
            error = LastError();
        else
        {
            // Keeps the copy within the caller's buffer whatever count the driver reports. For
            // requests without output it is 0, and the null output pointer is never touched.
            got = std::min(got, outputSize);
            if (got > 0)
                std::memcpy(output, record->output.data(), got);
            returned = got;
        }
    }
    ::CloseHandle(record->event);
    return error;
}

// The answer goes into a full-sized local array first, so a short caller buffer cuts the text
// instead of failing the request: 40 bytes for a 16-byte buffer gives 16, and returned is 16. No
// terminator is added.
int CDriverBackend::GetIdentificationText(USBHandle id, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    if (!buffer && size > 0)
        return Platform::Err::InvalidArgument;
    uint8_t text[Olvar::USB::IdTextSize];
    DWORD got = 0;
    if (const int error = Request(*handle, GetIdTextRequest, nullptr, 0, text, sizeof text, got))
        return error;
    const uint32_t length = std::min<uint32_t>({got, static_cast<uint32_t>(sizeof text), size});
    if (length > 0)
        std::memcpy(buffer, text, length);
    returned = length;
    return 0;
}

// The enumerator's value is sent as the control code itself, so its values must be the driver's
// codes. The caller's index is written only after a complete one-byte answer.
int CDriverBackend::GetStringIndex(USBHandle id, StringIndexRequest which, uint8_t& index)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    uint8_t answer = 0;
    DWORD got = 0;
    if (const int error = Request(*handle, static_cast<DWORD>(which), nullptr, 0, &answer, sizeof answer, got))
        return error;
    if (got != sizeof answer)
        return Platform::Err::IoFailed;
    index = answer;
    return 0;
}

int CDriverBackend::GetInterfaceNumber(USBHandle id, uint16_t& number)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    uint8_t answer[2] = {};
    DWORD got = 0;
    if (const int error = Request(*handle, GetInterfaceNumberRequest, nullptr, 0, answer, sizeof answer, got))
        return error;
    if (got != sizeof answer)
        return Platform::Err::IoFailed;
    // The low byte comes first: an answer of 02 01 gives 0x0102, which is 258.
    number = static_cast<uint16_t>(answer[0] | answer[1] << 8);
    return 0;
}

int CDriverBackend::ControlTransfer(USBHandle id, const SetupPacket::Bytes& setup, uint8_t* buffer, uint32_t size,
                                    uint32_t& returned)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    if (!buffer && size > 0)
        return Platform::Err::InvalidArgument;
    // The data stage is as long as the output buffer the driver is given.
    DWORD got = 0;
    if (const int error = Request(*handle, ControlTransferRequest, setup.data(), static_cast<DWORD>(setup.size()),
                                  buffer, size, got))
        return error;
    const uint32_t wLength = SetupPacket::Decode(setup).wLength;
    // The driver may count the whole output buffer, but the setup packet asked for only wLength
    // bytes. With 64 bytes reported, a 64-byte buffer and a wLength of 18, returned is 18; buffer
    // contents beyond that count are not part of the answer.
    returned = std::min<uint32_t>({got, size, wLength});
    return 0;
}

int CDriverBackend::FetchInterruptPacket(USBHandle id, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    if (!buffer && size > 0)
        return Platform::Err::InvalidArgument;
    uint8_t packet[Olvar::USB::EventPacketSize];
    DWORD got = 0;
    if (const int error = Request(*handle, GetEventPacketRequest, nullptr, 0, packet, sizeof packet, got))
        return error;
    // A buffer shorter than the packet receives its beginning; the rest is lost, because the
    // packet was held only in the local array.
    const uint32_t length = std::min<uint32_t>({got, static_cast<uint32_t>(sizeof packet), size});
    if (length > 0)
        std::memcpy(buffer, packet, length);
    returned = length;
    return 0;
}

// Shared by registering and unregistering, which differ only in the control code. The event
// handle's value is the whole input, and no output is expected.
int CDriverBackend::EventRequest(CHandle& handle, DWORD code, Platform::NativeEvent event)
{
    const std::vector<uint8_t> input =
        EventHandleInput(static_cast<uint64_t>(static_cast<uintptr_t>(event)), EventHandleTakesEightBytes());
    DWORD got = 0;
    return Request(handle, code, input.data(), static_cast<DWORD>(input.size()), nullptr, 0, got);
}

int CDriverBackend::RegisterPacketEvent(USBHandle id, Platform::NativeEvent event)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    if (event == Platform::kNoEvent || event == 0)
        return Platform::Err::BadHandle;
    // Events belong to transfer handles; one opened for identification is refused before the
    // driver is asked.
    if (handle->mode != USBOpenMode::Transfer)
        return Platform::Err::InvalidArgument;
    if (const int error = EventRequest(*handle, RegisterEventRequest, event))
    {
        Platform::TraceSystemError("  RegisterEvent::DeviceIoControl", error);
        return error;
    }
    // Recorded only after the driver has accepted, so that Close knows there is something to
    // unregister. The lock is not held across the request, which may take up to both time limits.
    std::lock_guard<std::mutex> guard(handle->lock);
    handle->eventRegistered = true;
    handle->event = event;
    return 0;
}

int CDriverBackend::UnregisterPacketEvent(USBHandle id, Platform::NativeEvent event)
{
    const std::shared_ptr<CHandle> handle = Find(id);
    if (!handle)
        return Platform::Err::BadHandle;
    {
        std::lock_guard<std::mutex> guard(handle->lock);
        // Nothing registered, or a different event, counts as success without asking the driver,
        // so a repeated call does no harm.
        if (!handle->eventRegistered || handle->event != event)
            return 0;
    }
    // On failure the registration stays on record, and Close will try to unregister it again.
    if (const int error = EventRequest(*handle, UnregisterEventRequest, event))
    {
        Platform::TraceSystemError("UnregisterEvent::DeviceIoControl", error);
        return error;
    }
    std::lock_guard<std::mutex> guard(handle->lock);
    handle->eventRegistered = false;
    handle->event = Platform::kNoEvent;
    return 0;
}
}

namespace Backends::WinDriver
{
using Detail::CDriverBackend;


CreatedBackend CreateBackend(const Win32Calls& calls, const DriverLimits& limits)
{
    auto backend = std::make_shared<CDriverBackend>(calls, limits);
    // When Start fails, the only reference is the local one, so returning destroys the backend and
    // its destructor stops the threads that Start had launched.
    if (std::string error = backend->Start(); !error.empty())
        return {nullptr, error};
    return {backend, std::string()};
}

bool IsWow64()
{
    using IsWow64Process = BOOL(WINAPI*)(HANDLE, PBOOL);
    // Takes no reference on the module, so there is nothing to free afterwards.
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32");
    if (!kernel32)
        return false;
    const FARPROC entry = ::GetProcAddress(kernel32, "IsWow64Process");
    if (!entry)
        return false;
    // The step through a plain function pointer type avoids compiler warnings about casting
    // between unrelated function types.
    const auto isWow64Process = reinterpret_cast<IsWow64Process>(reinterpret_cast<void (*)()>(entry));
    BOOL wow64 = FALSE;
    // The flag counts only if the call itself succeeded; a failure reads as false.
    return isWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

bool EventHandleTakesEightBytes()
{
    // A 64-bit process: its handles are 64-bit values, and the driver it talks to is 64-bit.
    if constexpr (sizeof(HANDLE) == 8)
        return true;
    else
        return IsWow64();
}

// Builds the bytes by shifting, so the order does not depend on the machine. The value 0x1A4 gives
// A4 01 00 00, or the same followed by four more zero bytes when eight are asked for. The
// four-byte form drops the upper half, so it suits only values that fit in 32 bits.
std::vector<uint8_t> EventHandleInput(uint64_t handleValue, bool eightBytes)
{
    const size_t size = eightBytes ? 8 : 4;
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(handleValue >> (8 * i));
    return bytes;
}
}
