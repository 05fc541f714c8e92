// What the driver backend's files share: the limits, one open handle's record and the
// backend class, whose members are defined by concern in DriverBackend.cpp (lifetime,
// enumeration, open and close, the driver's requests), DriverTransfers.cpp (bulk transfers
// and their completions) and DriverWindow.cpp (the hidden window). Not for use outside them.
#pragma once

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/windriver/DriverBackend.h"
#include "platform/SystemError.h"

namespace Backends::WinDriver::Detail
{
using Olvar::USB::Guid;
using Olvar::USB::IUSBBackendListener;
using Olvar::USB::IUSBCompletionSink;
using Olvar::USB::SetupPacket;
using Olvar::USB::StringIndexRequest;
using Olvar::USB::USBCompletion;
using Olvar::USB::USBHandle;
using Olvar::USB::USBInterfaceEntry;
using Olvar::USB::USBOpenMode;
using Olvar::USB::USBPowerEvent;
using Olvar::USB::USBTransfer;

// Cancelled requests and transfers end within milliseconds; DriverLimits::cancelledMs only
// keeps a broken driver from hanging the program for ever.
// A reply the device queued for an earlier session waits in its bulk IN endpoint and comes
// with the first read: a read that brings nothing this soon finds nothing stale.
inline constexpr DWORD StaleReadWaitMs = 20;
inline constexpr int StaleReadLimit = 64;
// The detail buffer starts at this size and grows when the driver's paths are longer.
inline constexpr DWORD InitialDetailSize = 512;
inline constexpr DWORD DetailSizeLimit = 64 * 1024;
// Members of one class that fail one after the other this often end its enumeration.
inline constexpr DWORD MemberLimit = 4096;
// Hardware ids longer than this are no USB device's.
inline constexpr DWORD HardwareIdsLimit = 4096;
// The completion key that stops the completion thread (handles start at 1).
inline constexpr ULONG_PTR StopKey = 0;
// Posted to the hidden window to end it.
inline constexpr UINT StopMessage = WM_APP + 1;
inline constexpr UINT PowerSuspend = 4;          // PBT_APMSUSPEND
inline constexpr UINT PowerResumeAutomatic = 18; // PBT_APMRESUMEAUTOMATIC

inline int LastError()
{
    const DWORD error = ::GetLastError();
    return error ? static_cast<int>(error) : Platform::Err::IoFailed;
}

inline GUID ToGuid(const Guid& guid)
{
    GUID out{};
    out.Data1 = guid.data1;
    out.Data2 = guid.data2;
    out.Data3 = guid.data3;
    std::memcpy(out.Data4, guid.data4.data(), sizeof out.Data4);
    return out;
}

// An event whose low bit is set keeps a request's completion off the port the handle is tied
// to: the request is the caller's own business.
inline HANDLE WithoutPortNotice(HANDLE event)
{
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
}

// One driver request on an overlapped handle: what the driver may still write into when the
// request ends.
struct CRequestRecord
{
    OVERLAPPED overlapped{};
    HANDLE event = nullptr;
    std::vector<uint8_t> output;
};

// One open device handle.
struct CHandle
{
    USBHandle id = USBHandle::Invalid;
    HANDLE file = INVALID_HANDLE_VALUE;
    USBOpenMode mode = USBOpenMode::Identify;
    std::string path;

    // Guarded by lock.
    std::mutex lock;
    std::condition_variable settled;
    IUSBCompletionSink* sink = nullptr;
    uint8_t key = 0;
    OVERLAPPED read{};
    OVERLAPPED write{};
    bool readBusy = false;  // a read is in the driver (its completion not yet taken)
    bool writeBusy = false;
    int posting = 0;        // completions being posted to the sink just now
    bool closing = false;
    bool tied = false; // to the completion port (once: a handle cannot be tied again)
    bool eventRegistered = false;
    Platform::NativeEvent event = Platform::kNoEvent;

    bool Settled() const { return !readBusy && !writeBusy && posting == 0; }
};

class CDriverBackend final : public Olvar::USB::IUSBBackend
{
public:
    CDriverBackend(const Win32Calls& calls, const DriverLimits& limits) : m_calls(calls), m_limits(limits) {}
    ~CDriverBackend() override;
    CDriverBackend(const CDriverBackend&) = delete;
    CDriverBackend& operator=(const CDriverBackend&) = delete;

    // The port, the completion thread and the window thread; the user's text when one fails.
    std::string Start();

    void SetListener(IUSBBackendListener* listener) override;
    int EnumerateInterfaces(const Guid& interfaceClass, std::vector<USBInterfaceEntry>& entries) override;
    int Open(const std::string& path, USBOpenMode mode, USBHandle& handle) override;
    int Close(USBHandle id) override;
    int GetIdentificationText(USBHandle id, uint8_t* buffer, uint32_t size, uint32_t& returned) override;
    int GetStringIndex(USBHandle id, StringIndexRequest which, uint8_t& index) override;
    int GetInterfaceNumber(USBHandle id, uint16_t& number) override;
    int ControlTransfer(USBHandle id, const SetupPacket::Bytes& setup, uint8_t* buffer, uint32_t size,
                        uint32_t& returned) override;
    int BindCompletions(USBHandle id, IUSBCompletionSink* sink, uint8_t key) override;
    int SubmitBulkRead(USBHandle id, uint8_t* buffer, uint32_t size) override;
    int SubmitBulkWrite(USBHandle id, const uint8_t* data, uint32_t length) override;
    int CancelTransfer(USBHandle id, USBTransfer which) override;
    int FetchInterruptPacket(USBHandle id, uint8_t* buffer, uint32_t size, uint32_t& returned) override;
    int RegisterPacketEvent(USBHandle id, Platform::NativeEvent event) override;
    int UnregisterPacketEvent(USBHandle id, Platform::NativeEvent event) override;

private:
    std::shared_ptr<CHandle> Find(USBHandle id);
    // One driver request, synchronous for the caller. 0 or the system's error.
    int Request(const CHandle& handle, DWORD code, const void* input, DWORD inputSize, void* output,
                DWORD outputSize, DWORD& returned);
    int EventRequest(CHandle& handle, DWORD code, Platform::NativeEvent event);
    void DropStaleFrames(const CHandle& handle);
    // Starts one overlapped bulk read (into target) or write (of data); both end through the
    // completion port.
    int SubmitBulk(USBHandle id, USBTransfer which, uint8_t* target, const uint8_t* data, uint32_t length);
    // The present interfaces of one class.
    int ListInterfaces(const Guid& interfaceClass, std::vector<USBInterfaceEntry>& entries);
    // A present USB device of the maker's vendor id, whatever its driver.
    bool MakerDevicePresent();
    void RunCompletions();
    void RunWindow();
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void RegisterNotifications(HWND window);
    void UnregisterNotifications();
    void TellDevicesChanged();
    void TellPower(USBPowerEvent event);

    const Win32Calls& m_calls;
    const DriverLimits m_limits;
    HANDLE m_port = nullptr;
    std::thread m_completionThread;

    std::thread m_windowThread;
    std::mutex m_windowLock;
    std::condition_variable m_windowReady;
    bool m_windowDone = false; // the window thread has its window (or failed to make it)
    HWND m_window = nullptr;
    int m_windowError = 0;
    std::vector<HDEVNOTIFY> m_notifications; // window thread only

    // One listing of the four classes, in their order (main thread): the classes listed so
    // far and the interfaces they had.
    size_t m_classesListed = 0;
    size_t m_interfacesListed = 0;

    std::mutex m_listenerLock; // held while the listener is called
    IUSBBackendListener* m_listener = nullptr;

    std::mutex m_handlesLock;
    std::map<USBHandle, std::shared_ptr<CHandle>> m_handles;
    std::vector<std::shared_ptr<CHandle>> m_orphans; // transfers that never ended keep these
};
}
