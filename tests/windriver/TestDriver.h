// A driver of our own behind the driver backend's table of Win32 calls, answering as the maker's
// driver does, from the devices of a virtual bus (and the virtual instruments on it):
//
// - SetupDi* list the bus's devices of each interface class at driver-style device paths;
// - CreateFile opens one (exclusively: a second open while one is held is access denied);
// - every I/O control request is answered from the virtual device, after its input and output
//   sizes were checked as the driver checks them (a wrong size is ERROR_INVALID_PARAMETER, and
//   noted as a misuse);
// - ReadFile / WriteFile start the virtual bulk transfers; their completions fill the
//   OVERLAPPED (Internal, InternalHigh) and reach the real completion port the handle was tied
//   to with PostQueuedCompletionStatus, as a real completion would;
// - the registered packet event is the real event, signalled by the bus with SetEvent;
// - arrival and removal are real WM_DEVICECHANGE messages (DBT_DEVICEARRIVAL,
//   DBT_DEVICEREMOVECOMPLETE with a DEV_BROADCAST_DEVICEINTERFACE) sent to the windows that
//   registered for the class, and the bus's suspend and resume are real WM_POWERBROADCAST
//   messages to every "USBEventWindow" of the process.
//
// One driver per process at a time (the table holds plain functions).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/virtual/VirtualBus.h"
#include "backends/windriver/Win32Calls.h"

namespace WinDriverTest
{
// One I/O control request as the driver received it.
struct Request
{
    DWORD code = 0;
    std::vector<uint8_t> input;
    DWORD outputSize = 0;
    bool overlapped = false;
    bool transferHandle = false; // on a handle opened for transfers
    std::thread::id thread;      // who asked, at which priority (GetThreadPriority)
    int priority = 0;
};

// A device-change message the driver sent.
struct DeviceMessage
{
    WPARAM event = 0; // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
    GUID interfaceClass{};
    std::string path;
};

class CTestDriver final : private Olvar::USB::IUSBBackendListener, private Olvar::USB::IUSBCompletionSink
{
public:
    explicit CTestDriver(std::shared_ptr<Backends::Virtual::CVirtualBus> bus);
    ~CTestDriver() override;
    CTestDriver(const CTestDriver&) = delete;
    CTestDriver& operator=(const CTestDriver&) = delete;

    // The table to give the backend.
    static const Backends::WinDriver::Win32Calls& Calls();

    // The device path the driver shows a bus device's interface at.
    static std::string InterfacePath(const std::string& busPath, const Olvar::USB::Guid& interfaceClass);

    Backends::Virtual::CVirtualBus& Bus() { return *m_bus; }

    // The top-level windows of class "USBEventWindow" titled "NULL" of this process.
    static std::vector<HWND> EventWindows();

    // What the driver saw.
    std::vector<Request> Requests() const;
    void ForgetRequests();
    std::vector<std::string> Misuses() const;
    void ForgetMisuses();
    std::vector<GUID> ListedClasses() const; // SetupDiGetClassDevs, in call order
    std::vector<DeviceMessage> SentMessages() const;
    int OpenSets() const;         // device information sets not destroyed
    int OpenFiles() const;        // device handles not closed
    int Registrations() const;    // device notifications registered now
    std::vector<GUID> RegisteredClasses() const; // their classes, in the order registered
    std::vector<HWND> RegisteredWindows() const; // the windows they were registered for
    int StrayPortNotices() const; // request completions that reached a completion port
    int PowerMessages() const;    // WM_POWERBROADCAST messages delivered

    // Overlapped requests end inside DeviceIoControl (TRUE) instead of pending first.
    void CompleteRequestsAtOnce(bool atOnce);

    // Overlapped requests with this code pend and stay pending: a cancel is answered TRUE and
    // changes nothing. ReleaseHeldRequests ends them (cancelled, with answer bytes 0xEE written
    // into their output, as a late driver would); the destructor does too.
    void HoldRequests(DWORD code);
    void ReleaseHeldRequests();
    int HeldRequests() const;

    // A read of a handle tied to a port that ends before the handle's first write has started
    // is reported only once that write has started (or the read is cancelled, or the handle
    // closed): the completion thread ran late, and the first frame arrives after the program
    // has asked its first question.
    void HoldFirstReadsUntilAWrite(bool hold);

    // The next cancel of a read first has these frames arrive at the handle's device, so that
    // the read ends with the first of them just before the cancel reaches it.
    void QueueBeforeNextReadCancel(std::vector<std::vector<uint8_t>> frames);

    // CreateIoCompletionPort fails with this error (0: it works): making a port, or tying a
    // device handle to one.
    void FailPortCreation(DWORD error);
    void FailPortTie(DWORD error);

    // A USB device that is present but has no driver of the four classes (the maker's driver
    // not installed): it is listed among the USB devices with these hardware ids, and
    // publishes no interface. The bus's own devices are listed there too, as the maker's.
    void OfferDeviceWithoutDriver(std::vector<std::wstring> hardwareIds);
    void ForgetDevicesWithoutDriver();
    int UsbDeviceListings() const; // SetupDiGetClassDevs over all USB devices

    // Whether a wrong size was used; each such request is answered ERROR_INVALID_PARAMETER.
    bool Strict() const { return Misuses().empty(); }

private:
    struct Set;
    struct File;

    // IUSBBackendListener (the bus): turned into window messages.
    void OnDevicesChanged() override;
    void OnPowerEvent(Olvar::USB::USBPowerEvent event) override;
    // IUSBCompletionSink (the bus's completions of our handles).
    void Post(const Olvar::USB::USBCompletion& completion) override;

    std::set<std::pair<std::string, std::string>> Present(); // (class, bus path)
    void Misuse(std::string what);

    // The table's functions.
    static HDEVINFO WINAPI GetClassDevs(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags);
    static BOOL WINAPI EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* classGuid,
                                            DWORD member, PSP_DEVICE_INTERFACE_DATA data);
    static BOOL WINAPI GetDeviceInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                                PDWORD required, PSP_DEVINFO_DATA device);
    static BOOL WINAPI DestroyDeviceInfoList(HDEVINFO set);
    static BOOL WINAPI EnumDeviceInfo(HDEVINFO set, DWORD member, PSP_DEVINFO_DATA device);
    static BOOL WINAPI GetDeviceRegistryProperty(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property, PDWORD type,
                                                 PBYTE buffer, DWORD size, PDWORD required);
    static HANDLE WINAPI CreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD flags, HANDLE templateFile);
    static BOOL WINAPI CloseFile(HANDLE handle);
    static BOOL WINAPI IoControl(HANDLE handle, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                                 DWORD outputSize, LPDWORD returned, LPOVERLAPPED overlapped);
    static BOOL WINAPI Read(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);
    static BOOL WINAPI Write(HANDLE handle, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped);
    static BOOL WINAPI Cancel(HANDLE handle, LPOVERLAPPED overlapped);
    static HANDLE WINAPI TieToPort(HANDLE handle, HANDLE port, ULONG_PTR key, DWORD threads);
    static HDEVNOTIFY WINAPI RegisterNotification(HANDLE recipient, LPVOID filter, DWORD flags);
    static BOOL WINAPI UnregisterNotification(HDEVNOTIFY notification);

    // Answers one request from the bus; 0 or the system's error.
    DWORD Answer(File& file, DWORD code, const uint8_t* input, DWORD inputSize, uint8_t* output, DWORD outputSize,
                 DWORD& returned);
    std::shared_ptr<File> FindFile(HANDLE handle);
    // Fills the record, sets its event and tells the port, as the system does when a request
    // or transfer of an overlapped handle ends.
    void Finish(const File& file, OVERLAPPED* overlapped, DWORD error, DWORD bytes);

    const std::shared_ptr<Backends::Virtual::CVirtualBus> m_bus;

    mutable std::mutex m_lock; // never held while calling the bus or sending a message
    std::condition_variable m_finished;
    std::map<HDEVINFO, std::unique_ptr<Set>> m_sets;
    std::map<HANDLE, std::shared_ptr<File>> m_files;
    std::map<HDEVNOTIFY, std::pair<HWND, GUID>> m_registrations;
    uintptr_t m_nextFake = 0x40000000;
    std::vector<Request> m_requests;
    std::vector<std::string> m_misuses;
    std::vector<GUID> m_listed;
    std::vector<DeviceMessage> m_sent;
    std::set<std::pair<std::string, std::string>> m_known;
    int m_strayPortNotices = 0;
    int m_powerMessages = 0;
    bool m_requestsAtOnce = false;
    struct Held
    {
        std::shared_ptr<File> file;
        OVERLAPPED* overlapped = nullptr;
        uint8_t* output = nullptr;
        DWORD outputSize = 0;
    };
    DWORD m_heldCode = 0;
    std::vector<Held> m_held;
    bool m_holdFirstReads = false;
    std::vector<std::vector<uint8_t>> m_beforeReadCancel;
    void ReleaseHeldRead(File& file);
    std::vector<std::vector<std::wstring>> m_withoutDriver;
    int m_usbListings = 0;
    DWORD m_portCreationError = 0;
    DWORD m_portTieError = 0;
};

// The NTSTATUS a transfer that ended with a system error leaves in its OVERLAPPED.
LONG NtStatusOf(DWORD error);
}
