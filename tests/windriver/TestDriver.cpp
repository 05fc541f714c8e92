/*
 * Stands in for the Windows device calls the driver backend makes and answers them from a virtual
 * bus, so the backend runs unchanged with no driver installed. Calls hands out a table of static
 * functions that reach the one live instance through g_driver. Handles are invented numbers that
 * map to bus handles, while completion ports, events and windows are the system's own, so
 * transfers that end on the bus come back through Post and Finish as a real record, event and port
 * notice. Wrong arguments are collected as misuses for the tests to read. m_lock guards the shared
 * state and is not held across calls into the bus, because the bus reports back through functions
 * that take it.
 */
#include "TestDriver.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>

#include "backends/windriver/DriverBackend.h"
#include "platform/SystemError.h"

namespace WinDriverTest
{
using Backends::Virtual::CVirtualBus;
using Backends::WinDriver::Win32Calls;
using Olvar::USB::Guid;
using Olvar::USB::StringIndexRequest;
using Olvar::USB::USBCompletion;
using Olvar::USB::USBHandle;
using Olvar::USB::USBInterfaceEntry;
using Olvar::USB::USBOpenMode;
using Olvar::USB::USBPowerEvent;
using Olvar::USB::USBTransfer;
namespace Driver = Backends::WinDriver;

namespace
{
// The Win32 calls carry no context pointer, so the static functions find their object here. The
// constructor sets it and the destructor clears it: one driver lives at a time, and no call may
// come before or after it.
CTestDriver* g_driver = nullptr;

// What a record's Internal field holds while its transfer is under way. GetOverlappedResult tests
// for it, and Read below waits for it to change.
constexpr LONG StatusPending = 0x103;
// Shared by InterfacePath, which writes it, and BusPathOf, which demands it. It is in lower case
// like the rest of the path, and the comparison is exact.
constexpr const char* PathPrefix = "\\\\?\\usb#vid_";

GUID ToGuid(const Guid& guid)
{
    GUID out{};
    out.Data1 = guid.data1;
    out.Data2 = guid.data2;
    out.Data3 = guid.data3;
    std::memcpy(out.Data4, guid.data4.data(), sizeof out.Data4);
    return out;
}

Guid FromGuid(const GUID& guid)
{
    Guid out;
    out.data1 = guid.Data1;
    out.data2 = guid.Data2;
    out.data3 = guid.Data3;
    std::memcpy(out.data4.data(), guid.Data4, sizeof guid.Data4);
    return out;
}

std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end()); // the driver's paths are ASCII
}

// Keeps the low byte of each character, which is enough for the ASCII paths InterfacePath builds.
// The text must not be null; CreateFile checks that first.
std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (; *text; ++text)
        out.push_back(static_cast<char>(*text));
    return out;
}

// The bus path inside a driver path: between the vendor part and the class.
std::string BusPathOf(const std::string& path)
{
    // Only a match at position 0 counts. The empty result means "not one of our paths", and
    // CreateFile turns it into file not found.
    if (path.rfind(PathPrefix, 0) != 0)
        return {};
    // The first # after the prefix ends the vendor digits and the last one starts the class, so a
    // bus path may itself contain #. For vendor 1234, "...vid_1234#a#b#{class}" gives "a#b".
    const size_t first = path.find('#', std::strlen(PathPrefix));
    const size_t last = path.rfind('#');
    // With a single # after the vendor digits both searches land on it, so last equals first and
    // there is no bus path between them.
    if (first == std::string::npos || last == std::string::npos || last <= first)
        return {};
    return path.substr(first + 1, last - first - 1);
}

// Returns FALSE so that a call can set its error and end in one statement.
BOOL Fail(DWORD error)
{
    ::SetLastError(error);
    return FALSE;
}

// Turns the text that Present stores for a class back into its GUID. The text must be exactly what
// ToString gives for a row of the class table; anything else yields an empty GUID.
GUID ClassOf(const std::string& text)
{
    for (const Olvar::USB::DeviceClass& row : Olvar::USB::DeviceClassTable)
        if (row.guid.ToString() == text)
            return ToGuid(row.guid);
    return GUID{};
}

// The low limit belongs to the stack and the high one is the first address past it, hence the
// half-open test. Only the calling thread's stack is known here, so this must run on the thread
// that made the request.
bool OnThisStack(const void* address)
{
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    const auto at = reinterpret_cast<uintptr_t>(address);
    return at >= low && at < high;
}

// The driver's view of the event handle's size: a 64-bit caller sends its 8-byte handle, a
// 32-bit one under 64-bit emulation zero-extends it to 8, a 32-bit one on a 32-bit system
// sends 4.
DWORD EventHandleSize()
{
    return sizeof(void*) == 8 || Driver::IsWow64() ? 8 : 4;
}
}

// A device information set. Its handle is its own address and m_sets owns it until
// DestroyDeviceInfoList. It is one of two kinds: the interfaces of a class, listed in members, or
// all USB devices, listed in hardwareIds.
struct CTestDriver::Set
{
    GUID interfaceClass{};
    std::vector<USBInterfaceEntry> members; // bus paths
    bool devices = false;                   // all USB devices, not the interfaces of a class
    std::vector<std::vector<std::wstring>> hardwareIds; // of each device
};

// One open handle, shared so that a call still working on it keeps it alive while CloseFile takes
// it out of m_files. The records it points to belong to the caller and must last until Finish has
// filled them.
struct CTestDriver::File
{
    HANDLE fake = nullptr;
    USBHandle bus = USBHandle::Invalid;
    std::string busPath;
    USBOpenMode mode = USBOpenMode::Identify;
    // Guarded by the driver's lock.
    HANDLE port = nullptr;
    // Given to TieToPort and sent back with each notice posted for this handle, which is how the
    // receiver of the port tells its handles apart.
    ULONG_PTR key = 0;
    // The record of the read under way, null when there is none. One read and one write may be
    // outstanding at a time.
    OVERLAPPED* read = nullptr;
    OVERLAPPED* write = nullptr;
    // Set by the first write the bus accepts and not cleared again: from then on reads on this
    // handle are no longer held.
    bool wrote = false;
    // A read that ended but is not reported yet (HoldFirstReadsUntilAWrite).
    OVERLAPPED* heldRead = nullptr;
    // The outcome the held read ended with, kept so that ReleaseHeldRead can report it unchanged
    // later.
    DWORD heldError = 0;
    DWORD heldBytes = 0;
};

// The system's GetOverlappedResult expects an NT status in the record and turns it back into a
// Win32 error, so errors from the bus must be translated before they are stored. An error without
// a row becomes the general failure status, and the caller then no longer sees its own number: a
// new error the tests rely on needs a row here.
LONG NtStatusOf(DWORD error)
{
    switch (error)
    {
    case 0: return 0;
    case ERROR_OPERATION_ABORTED: return static_cast<LONG>(0xC0000120);    // STATUS_CANCELLED
    case ERROR_DEVICE_NOT_CONNECTED: return static_cast<LONG>(0xC000009D); // STATUS_DEVICE_NOT_CONNECTED
    case ERROR_SEM_TIMEOUT: return static_cast<LONG>(0xC00000B5);          // STATUS_IO_TIMEOUT
    case ERROR_MORE_DATA: return static_cast<LONG>(0x80000005);            // STATUS_BUFFER_OVERFLOW
    case ERROR_IO_DEVICE: return static_cast<LONG>(0xC0000185);            // STATUS_IO_DEVICE_ERROR
    case ERROR_INVALID_HANDLE: return static_cast<LONG>(0xC0000008);       // STATUS_INVALID_HANDLE
    case ERROR_INVALID_PARAMETER: return static_cast<LONG>(0xC000000D);    // STATUS_INVALID_PARAMETER
    case ERROR_NOT_SUPPORTED: return static_cast<LONG>(0xC00000BB);        // STATUS_NOT_SUPPORTED
    case ERROR_ACCESS_DENIED: return static_cast<LONG>(0xC0000022);        // STATUS_ACCESS_DENIED
    default: return static_cast<LONG>(0xC0000001);                         // STATUS_UNSUCCESSFUL
    }
}

// ---- Life

CTestDriver::CTestDriver(std::shared_ptr<CVirtualBus> bus) : m_bus(std::move(bus))
{
    // The backend above drops what a device queued before it opened it, and must find it there.
    m_bus->KeepStaleFramesAtOpen(true);
    // The devices already plugged in are the starting point for OnDevicesChanged, so they raise no
    // arrival. This and g_driver must be in place before the bus gets its listener, as a change
    // may be reported from then on.
    m_known = Present();
    g_driver = this;
    m_bus->SetListener(this);
}

CTestDriver::~CTestDriver()
{
    // Requests still held are ended first, since whoever waits on their records would otherwise
    // wait for good. The listener goes next, so the bus no longer reports to an object that is
    // going away.
    ReleaseHeldRequests();
    m_bus->SetListener(nullptr);
    g_driver = nullptr;
}

const Win32Calls& CTestDriver::Calls()
{
    // Filled by position: the entries must stand in the order of the fields of Win32Calls. One
    // table serves every instance, because the functions look up g_driver when they are called.
    static const Win32Calls calls{
        &CTestDriver::GetClassDevs, &CTestDriver::EnumDeviceInterfaces, &CTestDriver::GetDeviceInterfaceDetail,
        &CTestDriver::DestroyDeviceInfoList, &CTestDriver::EnumDeviceInfo, &CTestDriver::GetDeviceRegistryProperty,
        &CTestDriver::CreateFile, &CTestDriver::CloseFile,
        &CTestDriver::IoControl, &CTestDriver::Read, &CTestDriver::Write, &CTestDriver::Cancel,
        // The record's outcome is read by the system's own function, as for a real transfer.
        &::GetOverlappedResult, &CTestDriver::TieToPort, &CTestDriver::RegisterNotification,
        &CTestDriver::UnregisterNotification,
    };
    return calls;
}

// Builds the path the backend sees from a bus path and a class; BusPathOf undoes it. For vendor
// 0x1234 and bus path "a" the part after the prefix is "1234#a#" and the class in lower case.
std::string CTestDriver::InterfacePath(const std::string& busPath, const Guid& interfaceClass)
{
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04x", static_cast<unsigned>(Olvar::USB::MakerVendorId()));
    std::string guid = interfaceClass.ToString();
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    std::transform(guid.begin(), guid.end(), guid.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return std::string(PathPrefix) + vendor + "#" + busPath + "#" + guid;
}

// ---- What the driver saw

std::vector<Request> CTestDriver::Requests() const
{
    // A copy made under the lock, since the backend's threads may add requests while a test looks
    // through the list. The other getters below work the same way.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

void CTestDriver::ForgetRequests()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_requests.clear();
}

std::vector<std::string> CTestDriver::Misuses() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_misuses;
}

std::vector<GUID> CTestDriver::ListedClasses() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_listed;
}

std::vector<DeviceMessage> CTestDriver::SentMessages() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sent;
}

// Sets that were handed out and not yet destroyed, so a count left over after a listing shows a
// set the caller did not give back.
int CTestDriver::OpenSets() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_sets.size());
}

int CTestDriver::OpenFiles() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_files.size());
}

int CTestDriver::Registrations() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_registrations.size());
}

std::vector<GUID> CTestDriver::RegisteredClasses() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<GUID> classes;
    for (const auto& [key, registration] : m_registrations) // keys grow with each registration
        classes.push_back(registration.second);
    return classes;
}

std::vector<HWND> CTestDriver::RegisteredWindows() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<HWND> windows;
    for (const auto& [key, registration] : m_registrations)
        windows.push_back(registration.first);
    return windows;
}

// Counts requests whose event lacked the low bit on a handle tied to a port, so that their end was
// posted to the port among the transfers. IoControl does the counting.
int CTestDriver::StrayPortNotices() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strayPortNotices;
}

int CTestDriver::PowerMessages() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_powerMessages;
}

// From now on an overlapped request with this code is left pending by IoControl instead of being
// answered. One code is held at a time, and naming another does not release requests already held.
void CTestDriver::HoldRequests(DWORD code)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_heldCode = code;
}

// Ends each held request as cancelled with no bytes. The records and output buffers are written
// here, possibly long after the caller cancelled, so they must still exist at this point.
void CTestDriver::ReleaseHeldRequests()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Cleared under the same lock as the list is emptied, so a request that arrives afterwards is
    // answered normally.
    m_heldCode = 0;
    for (const Held& held : m_held)
    {
        // The whole buffer is overwritten although the request ends as cancelled, so a caller that
        // reused the memory too early finds its data changed.
        if (held.output)
            std::memset(held.output, 0xEE, held.outputSize);
        Finish(*held.file, held.overlapped, ERROR_OPERATION_ABORTED, 0);
    }
    m_held.clear();
}

int CTestDriver::HeldRequests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_held.size());
}

// While this is on, a read on a handle that is tied to a port and has not written yet may end on
// the bus but is not reported. Turning it off does not release a read already held; a write, a
// cancel or closing the handle does.
void CTestDriver::HoldFirstReadsUntilAWrite(bool hold)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_holdFirstReads = hold;
}

// Does nothing when no read is held. The pointer is cleared before the report, so the same record
// cannot be finished twice.
void CTestDriver::ReleaseHeldRead(File& file)
{
    // With m_lock held.
    if (OVERLAPPED* held = std::exchange(file.heldRead, nullptr))
        Finish(file, held, file.heldError, file.heldBytes);
}

// The frames wait for the next cancel that covers an outstanding read, and Cancel queues them on
// the device just before it acts. That plays data arriving while the cancel is on its way. They
// are used once, and a second call replaces those not yet used.
void CTestDriver::QueueBeforeNextReadCancel(std::vector<std::vector<uint8_t>> frames)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_beforeReadCancel = std::move(frames);
}

// Stays in force until it is called again with 0. It concerns making a new port; FailPortTie below
// concerns tying a handle to an existing one.
void CTestDriver::FailPortCreation(DWORD error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_portCreationError = error;
}

void CTestDriver::FailPortTie(DWORD error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_portTieError = error;
}

// Chooses how a successful overlapped request returns: TRUE with its size, or FALSE with
// ERROR_IO_PENDING. The record is finished before the return in both cases.
void CTestDriver::CompleteRequestsAtOnce(bool atOnce)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_requestsAtOnce = atOnce;
}

void CTestDriver::ForgetMisuses()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_misuses.clear();
}

// Takes m_lock itself, and the mutex is not recursive, so code that already holds the lock adds to
// m_misuses directly instead of calling this.
void CTestDriver::Misuse(std::string what)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_misuses.push_back(std::move(what));
}

// ---- Enumeration

std::set<std::pair<std::string, std::string>> CTestDriver::Present()
{
    // Pairs of class text and bus path, so a device published under two classes appears twice. A
    // class the bus cannot list is skipped like an empty one, and so is an entry without a path.
    // Call this without m_lock, as it asks the bus.
    std::set<std::pair<std::string, std::string>> present;
    for (const Olvar::USB::DeviceClass& row : Olvar::USB::DeviceClassTable)
    {
        std::vector<USBInterfaceEntry> entries;
        if (m_bus->EnumerateInterfaces(row.guid, entries) != 0)
            continue;
        for (const USBInterfaceEntry& entry : entries)
            if (!entry.path.empty())
                present.insert({row.guid.ToString(), entry.path});
    }
    return present;
}

HDEVINFO WINAPI CTestDriver::GetClassDevs(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags)
{
    CTestDriver& self = *g_driver;
    // First of the two accepted forms: every present USB device whatever its class, which is how a
    // device that no driver publishes can be found.
    if (!classGuid && enumerator && std::wcscmp(enumerator, L"USB") == 0 && !parent &&
        flags == (DIGCF_ALLCLASSES | DIGCF_PRESENT))
    {
        auto set = std::make_unique<Set>();
        set->devices = true;
        // A set of bus paths, so a device that Present reports under several classes is counted as
        // one USB device.
        std::set<std::string> busDevices;
        for (const auto& [interfaceClass, busPath] : self.Present())
            busDevices.insert(busPath);
        wchar_t id[64];
        std::swprintf(id, 64, L"USB\\VID_%04X&PID_0007", Olvar::USB::MakerVendorId());
        for (size_t i = 0; i < busDevices.size(); ++i)
            set->hardwareIds.push_back({id});
        std::lock_guard<std::mutex> guard(self.m_lock);
        ++self.m_usbListings;
        // Devices offered without a driver follow those on the bus. They exist in this listing
        // only: class listings and arrival messages come from the bus and know nothing of them.
        for (const auto& ids : self.m_withoutDriver)
            set->hardwareIds.push_back(ids);
        // The address is taken before the move; moving the unique_ptr leaves the object where it
        // is, so the key stays valid.
        auto* key = reinterpret_cast<HDEVINFO>(set.get());
        self.m_sets[key] = std::move(set);
        return key;
    }
    // The second form asks for the present interfaces of exactly one class. Any other mix of
    // arguments is noted as a misuse and refused.
    if (!classGuid || enumerator || parent || flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE))
    {
        self.Misuse("SetupDiGetClassDevs: not the present interfaces of one class");
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<Set>();
    set->interfaceClass = *classGuid;
    if (const int error = self.m_bus->EnumerateInterfaces(FromGuid(*classGuid), set->members))
    {
        {
            // A class whose listing fails is noted too: ListedClasses tells what was asked for,
            // not what was found.
            std::lock_guard<std::mutex> guard(self.m_lock);
            self.m_listed.push_back(*classGuid);
        }
        ::SetLastError(static_cast<DWORD>(error));
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(self.m_lock);
    self.m_listed.push_back(*classGuid);
    auto* key = reinterpret_cast<HDEVINFO>(set.get());
    self.m_sets[key] = std::move(set);
    return key;
}

BOOL WINAPI CTestDriver::EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* classGuid,
                                              DWORD member, PSP_DEVICE_INTERFACE_DATA data)
{
    CTestDriver& self = *g_driver;
    std::lock_guard<std::mutex> guard(self.m_lock);
    const auto found = self.m_sets.find(set);
    if (found == self.m_sets.end())
        return Fail(ERROR_INVALID_HANDLE);
    // The caller must have filled in cbSize and must name the same class the set was made for, as
    // the set holds no other.
    if (device || !classGuid || !data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        !IsEqualGUID(*classGuid, found->second->interfaceClass))
    {
        self.m_misuses.push_back("SetupDiEnumDeviceInterfaces: wrong arguments");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The ordinary end of a listing, which callers reach by counting up, so it is no misuse.
    if (member >= found->second->members.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = *classGuid;
    data->Flags = SPINT_ACTIVE;
    // Carries the position to GetDeviceInterfaceDetail, plus one so that a zeroed structure is
    // recognised as never filled: member 0 is stored as 1 and read back as members[0].
    data->Reserved = member + 1;
    return TRUE;
}

BOOL WINAPI CTestDriver::GetDeviceInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                  PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                                  PDWORD required, PSP_DEVINFO_DATA device)
{
    CTestDriver& self = *g_driver;
    std::lock_guard<std::mutex> guard(self.m_lock);
    const auto found = self.m_sets.find(set);
    if (found == self.m_sets.end())
        return Fail(ERROR_INVALID_HANDLE);
    const Set& s = *found->second;
    if (!data || data->Reserved == 0 || data->Reserved > s.members.size() || device)
    {
        self.m_misuses.push_back("SetupDiGetDeviceInterfaceDetail: no interface of the set");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const USBInterfaceEntry& entry = s.members[data->Reserved - 1];
    // An interface may be listed and still carry an error of its own. It is counted by the
    // enumeration and fails only here, so a caller can skip it and go on to the next.
    if (entry.error)
        return Fail(static_cast<DWORD>(entry.error));
    const std::wstring path = Widen(InterfacePath(entry.path, FromGuid(s.interfaceClass)));
    // The bytes up to DevicePath plus the path with its closing null. With the path at offset 4
    // and 60 characters of two bytes each, that is 4 + 61 * 2 = 126.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                            (path.size() + 1) * sizeof(wchar_t));
    // Set before the buffer is looked at, because callers ask twice: first without a buffer to
    // learn the size, then with one that large.
    if (required)
        *required = needed;
    // The size question. It fails with ERROR_INSUFFICIENT_BUFFER by design, with the answer
    // already in required, and is a misuse only if a size was given as well.
    if (!detail)
    {
        if (size != 0)
        {
            self.m_misuses.push_back("SetupDiGetDeviceInterfaceDetail: a size without a buffer");
            return Fail(ERROR_INVALID_USER_BUFFER);
        }
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // cbSize must be the size of the fixed structure, not of the buffer allocated for it; the
    // buffer's length comes in size and is checked next.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
    {
        self.m_misuses.push_back("SetupDiGetDeviceInterfaceDetail: cbSize is not the structure's");
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (size < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    return TRUE;
}

BOOL WINAPI CTestDriver::EnumDeviceInfo(HDEVINFO set, DWORD member, PSP_DEVINFO_DATA device)
{
    CTestDriver& self = *g_driver;
    std::lock_guard<std::mutex> guard(self.m_lock);
    const auto found = self.m_sets.find(set);
    if (found == self.m_sets.end())
        return Fail(ERROR_INVALID_HANDLE);
    if (!found->second->devices || !device || device->cbSize != sizeof(SP_DEVINFO_DATA))
    {
        self.m_misuses.push_back("SetupDiEnumDeviceInfo: wrong arguments");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (member >= found->second->hardwareIds.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    // As with interfaces, the position plus one, so that GetDeviceRegistryProperty can refuse a
    // structure that was never filled.
    device->DevInst = member + 1;
    return TRUE;
}

BOOL WINAPI CTestDriver::GetDeviceRegistryProperty(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                                   PDWORD type, PBYTE buffer, DWORD size, PDWORD required)
{
    CTestDriver& self = *g_driver;
    std::lock_guard<std::mutex> guard(self.m_lock);
    const auto found = self.m_sets.find(set);
    if (found == self.m_sets.end())
        return Fail(ERROR_INVALID_HANDLE);
    const Set& s = *found->second;
    if (!s.devices || !device || device->DevInst == 0 || device->DevInst > s.hardwareIds.size())
    {
        self.m_misuses.push_back("SetupDiGetDeviceRegistryProperty: no device of the set");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Hardware ids are the one property kept here; any other is answered as a property the device
    // does not have.
    if (property != SPDRP_HARDWAREID)
        return Fail(ERROR_INVALID_DATA);
    // Builds a multi-string: each id with its own null, then one more null to end the list. The
    // ids "AB" and "C" take 3 + 2 + 1 = 6 characters, 12 bytes.
    std::wstring list;
    for (const std::wstring& id : s.hardwareIds[device->DevInst - 1])
        list += id + L'\0';
    list += L'\0';
    const auto needed = static_cast<DWORD>(list.size() * sizeof(wchar_t));
    if (required)
        *required = needed;
    if (type)
        *type = REG_MULTI_SZ;
    // Type and needed size have been given by now, so a caller with too small a buffer can
    // allocate and ask again.
    if (!buffer || size < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, list.data(), needed);
    return TRUE;
}

// The ids are those of one device, so each call adds one more. No message is sent: the device is
// seen when the USB devices are next listed.
void CTestDriver::OfferDeviceWithoutDriver(std::vector<std::wstring> hardwareIds)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_withoutDriver.push_back(std::move(hardwareIds));
}

void CTestDriver::ForgetDevicesWithoutDriver()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_withoutDriver.clear();
}

int CTestDriver::UsbDeviceListings() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_usbListings;
}

BOOL WINAPI CTestDriver::DestroyDeviceInfoList(HDEVINFO set)
{
    CTestDriver& self = *g_driver;
    std::lock_guard<std::mutex> guard(self.m_lock);
    // Erasing the entry also frees the set, and destroying the same handle again then fails as
    // invalid.
    if (self.m_sets.erase(set) == 0)
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// ---- Handles

std::shared_ptr<CTestDriver::File> CTestDriver::FindFile(HANDLE handle)
{
    // Returns a share in the file, so the caller can work on it after the lock is released even if
    // another thread closes the handle. A handle that is unknown or already closed gives null.
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_files.find(handle);
    return found == m_files.end() ? nullptr : found->second;
}

HANDLE WINAPI CTestDriver::CreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                      DWORD disposition, DWORD flags, HANDLE templateFile)
{
    CTestDriver& self = *g_driver;
    // The access and flags decide the kind of handle: read-only without overlapped I/O for
    // identifying a device, read-write with it for transfers. Other combinations are misuses.
    USBOpenMode mode = USBOpenMode::Identify;
    if (access == GENERIC_READ && flags == 0)
        mode = USBOpenMode::Identify;
    else if (access == (GENERIC_READ | GENERIC_WRITE) && flags == FILE_FLAG_OVERLAPPED)
        mode = USBOpenMode::Transfer;
    else
    {
        self.Misuse("CreateFile: neither read-only nor read-write overlapped");
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (share != 0 || security || disposition != OPEN_EXISTING || templateFile || !path)
    {
        self.Misuse("CreateFile: not an exclusive open of an existing device");
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string busPath = BusPathOf(Narrow(path));
    if (busPath.empty())
    {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    USBHandle bus = USBHandle::Invalid;
    if (const int error = self.m_bus->Open(busPath, mode, bus))
    {
        // The bus speaks the platform's numbers: held is access denied, gone is not found.
        ::SetLastError(error == Platform::Err::NoDevice ? ERROR_FILE_NOT_FOUND : static_cast<DWORD>(error));
        return INVALID_HANDLE_VALUE;
    }
    // Only a transfer handle needs the bus to report ended transfers, which it does by calling
    // Post. If that cannot be arranged the bus handle is closed again, since no File owns it yet.
    if (mode == USBOpenMode::Transfer)
        if (const int error = self.m_bus->BindCompletions(bus, &self, 0))
        {
            self.m_bus->Close(bus);
            ::SetLastError(static_cast<DWORD>(error));
            return INVALID_HANDLE_VALUE;
        }
    auto file = std::make_shared<File>();
    file->bus = bus;
    file->busPath = busPath;
    file->mode = mode;
    std::lock_guard<std::mutex> guard(self.m_lock);
    // Handles and notification registrations draw their numbers from the same counter, so a number
    // is not given out twice.
    file->fake = reinterpret_cast<HANDLE>(self.m_nextFake);
    self.m_nextFake += 4;
    self.m_files[file->fake] = file;
    return file->fake;
}

BOOL WINAPI CTestDriver::CloseFile(HANDLE handle)
{
    CTestDriver& self = *g_driver;
    const std::shared_ptr<File> file = self.FindFile(handle);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    // What is still outstanding ends as cancelled, and its completion still reaches the port.
    self.m_bus->Close(file->bus);
    // The file may leave m_files only after the bus handle is closed: Post looks for it there, and
    // a cancelled transfer that found no file would be dropped with its record still pending. A
    // read being held is reported now with the result it really had.
    std::lock_guard<std::mutex> guard(self.m_lock);
    self.ReleaseHeldRead(*file);
    self.m_files.erase(handle);
    return TRUE;
}

HANDLE WINAPI CTestDriver::TieToPort(HANDLE handle, HANDLE port, ULONG_PTR key, DWORD threads)
{
    CTestDriver& self = *g_driver;
    // Without a handle the call asks for a new port. That is a real one from the system, so the
    // backend can wait on it and Finish can post to it.
    if (handle == INVALID_HANDLE_VALUE)
    {
        // The error is copied out and the lock released before SetLastError, so nothing comes
        // between setting the error and returning.
        if (const DWORD error = [&] {
                std::lock_guard<std::mutex> guard(self.m_lock);
                return self.m_portCreationError;
            }())
        {
            ::SetLastError(error);
            return nullptr;
        }
        return ::CreateIoCompletionPort(handle, port, key, threads);
    }
    const std::shared_ptr<File> file = self.FindFile(handle);
    if (!file)
    {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(self.m_lock);
    if (self.m_portTieError)
    {
        ::SetLastError(self.m_portTieError);
        return nullptr;
    }
    // A handle can be tied once and must be open for transfers. The tie error above is tested
    // first, so a failed tie leaves the file untied and free to be tried again.
    if (file->mode != USBOpenMode::Transfer || !port || file->port)
    {
        self.m_misuses.push_back("CreateIoCompletionPort: not a fresh overlapped handle");
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The system does not know the invented handle, so the tie is only remembered here and Finish
    // posts the notices itself. The port is returned, as the real call does on success.
    file->port = port;
    file->key = key;
    return port;
}

// Ends a transfer or request as the system would: first the record, then its event, then the
// notice on the port. The record must be complete before the event is set, as a waiter reads it at
// once. The status goes through ULONG so that a value such as 0xC0000120 is not sign-extended to
// 64 bits.
void CTestDriver::Finish(const File& file, OVERLAPPED* overlapped, DWORD error, DWORD bytes)
{
    // With m_lock held.
    overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(NtStatusOf(error)));
    overlapped->InternalHigh = bytes;
    // The low bit of the event handle is a flag and must be masked off before use. With hEvent
    // 0x1F5 the event 0x1F4 is set and nothing is posted; with 0x1F4 the event is set and a tied
    // port hears of it too.
    const auto event = reinterpret_cast<uintptr_t>(overlapped->hEvent);
    if (event & ~uintptr_t{1})
        ::SetEvent(reinterpret_cast<HANDLE>(event & ~uintptr_t{1}));
    // The low bit of the event keeps the completion off the port.
    if (file.port && !(event & 1))
        ::PostQueuedCompletionStatus(file.port, bytes, file.key, overlapped);
    // Wakes a Read that is waiting for its own record to leave the pending state.
    m_finished.notify_all();
}

// Called by the bus when a bulk transfer ends, from whatever thread that happens on. It finds the
// file by its bus handle and reports to the record that started the transfer. A completion for a
// handle no longer in m_files is dropped.
void CTestDriver::Post(const USBCompletion& completion)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& [fake, file] : m_files)
    {
        if (file->bus != completion.handle)
            continue;
        OVERLAPPED*& overlapped = completion.transfer == USBTransfer::Read ? file->read : file->write;
        if (!overlapped)
        {
            m_misuses.push_back("a transfer ended that nobody started");
            return;
        }
        // The slot is emptied before the caller is told, because the caller may start its next
        // transfer as soon as it hears.
        OVERLAPPED* done = std::exchange(overlapped, nullptr);
        // The read has ended on the bus, but its record stays pending and its result is put aside.
        // A handle without a port is not held, so a caller that only waits on the record is not
        // affected.
        if (completion.transfer == USBTransfer::Read && m_holdFirstReads && file->port && !file->wrote)
        {
            file->heldRead = done;
            file->heldError = static_cast<DWORD>(completion.error);
            file->heldBytes = completion.bytes;
            return;
        }
        Finish(*file, done, static_cast<DWORD>(completion.error), completion.bytes);
        return;
    }
}

// ---- Requests

BOOL WINAPI CTestDriver::IoControl(HANDLE handle, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                                   DWORD outputSize, LPDWORD returned, LPOVERLAPPED overlapped)
{
    CTestDriver& self = *g_driver;
    const std::shared_ptr<File> file = self.FindFile(handle);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    const bool transfer = file->mode == USBOpenMode::Transfer;
    {
        // Noted before the arguments are checked, so refused requests show in Requests as well;
        // only those on an unknown handle are missing. Thread and priority are the caller's, as
        // this runs inside its call.
        Request request;
        request.code = code;
        if (input && inputSize > 0)
            request.input.assign(static_cast<const uint8_t*>(input), static_cast<const uint8_t*>(input) + inputSize);
        request.outputSize = outputSize;
        request.overlapped = overlapped != nullptr;
        request.transferHandle = transfer;
        request.thread = std::this_thread::get_id();
        request.priority = ::GetThreadPriority(::GetCurrentThread());
        std::lock_guard<std::mutex> guard(self.m_lock);
        self.m_requests.push_back(std::move(request));
    }
    // A handle opened for overlapped I/O takes requests with a record only; the other without.
    if (transfer != (overlapped != nullptr))
    {
        self.Misuse("DeviceIoControl: an overlapped record on the wrong kind of handle");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((inputSize > 0 && !input) || (outputSize > 0 && !output))
    {
        self.Misuse("DeviceIoControl: a size without a buffer");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The driver may write the answer of an overlapped request whenever it ends it, even after
    // a cancel: into a buffer on the caller's stack, that would be into whatever lives there by
    // then.
    if (overlapped && output && OnThisStack(output))
        self.Misuse("DeviceIoControl: an overlapped request answers into the caller's stack");
    {
        std::lock_guard<std::mutex> guard(self.m_lock);
        // The request is not passed to the bus. Its record is marked pending and kept with its
        // buffer until ReleaseHeldRequests; cancelling it does not end it, as Cancel shows.
        if (overlapped && code == self.m_heldCode)
        {
            overlapped->Internal = StatusPending;
            overlapped->InternalHigh = 0;
            self.m_held.push_back({file, overlapped, static_cast<uint8_t*>(output), outputSize});
            return Fail(ERROR_IO_PENDING);
        }
    }
    DWORD got = 0;
    // The answer is worked out on the calling thread, straight into the caller's buffer, even for
    // an overlapped request. Misuse and the bus are both reached from there, so m_lock must be
    // free.
    const DWORD error = self.Answer(*file, code, static_cast<const uint8_t*>(input), inputSize,
                                    static_cast<uint8_t*>(output), outputSize, got);
    // A request that fails does so inside the call: its record and event stay untouched and
    // nothing is posted, so the caller must not wait for it.
    if (error)
        return Fail(error);
    if (!overlapped)
    {
        if (returned)
            *returned = got;
        return TRUE;
    }
    // Overlapped: the driver pends the request and ends it at once, and the caller waits; or
    // it ends it inside the call. Either way the record and its event say so, and the port
    // hears of it unless the event's low bit is set.
    std::lock_guard<std::mutex> guard(self.m_lock);
    if (file->port && !(reinterpret_cast<uintptr_t>(overlapped->hEvent) & 1))
        ++self.m_strayPortNotices;
    self.Finish(*file, overlapped, 0, got);
    // The record is finished already and its event set, so a caller that takes this as pending and
    // waits is let through at once.
    if (!self.m_requestsAtOnce)
        return Fail(ERROR_IO_PENDING);
    if (returned)
        *returned = got;
    return TRUE;
}

DWORD CTestDriver::Answer(File& file, DWORD code, const uint8_t* input, DWORD inputSize, uint8_t* output,
                          DWORD outputSize, DWORD& returned)
{
    // Both sizes must match exactly. A difference is noted with the actual and the wanted numbers,
    // and the request is refused before the bus sees it. Because IoControl has refused sizes
    // without a buffer, a passed check also means that input and output can be used where their
    // size is not 0.
    const auto sizes = [&](DWORD in, DWORD out) {
        if (inputSize == in && outputSize == out)
            return true;
        char text[96];
        std::snprintf(text, sizeof text, "request 0x%06lX: input %lu (wants %lu), output %lu (wants %lu)", code,
                      inputSize, in, outputSize, out);
        Misuse(text);
        return false;
    };
    uint32_t got = 0;
    int error = 0;
    switch (code)
    {
    case Driver::RegisterEventRequest:
    case Driver::UnregisterEventRequest:
    {
        if (!sizes(EventHandleSize(), 0))
            return ERROR_INVALID_PARAMETER;
        // Packet events belong to a handle open for transfers; one opened to identify a device is
        // told the function does not exist there.
        if (file.mode != USBOpenMode::Transfer)
            return ERROR_INVALID_FUNCTION;
        // The event handle arrives as bytes with the lowest first: F4 01 00 00 gives 0x1F4.
        // Building it byte by byte serves the 4-byte and the 8-byte form alike.
        uint64_t value = 0;
        for (DWORD i = 0; i < inputSize; ++i)
            value |= uint64_t{input[i]} << (8 * i);
        const auto event = static_cast<Platform::NativeEvent>(value);
        error = code == Driver::RegisterEventRequest ? m_bus->RegisterPacketEvent(file.bus, event)
                                                     : m_bus->UnregisterPacketEvent(file.bus, event);
        break;
    }
    case Driver::GetEventPacketRequest:
        if (!sizes(0, Olvar::USB::EventPacketSize))
            return ERROR_INVALID_PARAMETER;
        error = m_bus->FetchInterruptPacket(file.bus, output, outputSize, got);
        break;
    case Driver::GetIdTextRequest:
        if (!sizes(0, Olvar::USB::IdTextSize))
            return ERROR_INVALID_PARAMETER;
        error = m_bus->GetIdentificationText(file.bus, output, outputSize, got);
        break;
    case Driver::GetManufacturerIndexRequest:
    case Driver::GetProductIndexRequest:
    case Driver::GetSerialIndexRequest:
    case Driver::GetInterfaceStringIndexRequest:
    {
        if (!sizes(0, 1))
            return ERROR_INVALID_PARAMETER;
        uint8_t index = 0;
        // The request code itself is converted to the enumeration, so the values of
        // StringIndexRequest must stay equal to these four codes.
        error = m_bus->GetStringIndex(file.bus, static_cast<StringIndexRequest>(code), index);
        if (!error)
        {
            output[0] = index;
            got = 1;
        }
        break;
    }
    case Driver::GetInterfaceNumberRequest:
    {
        if (!sizes(0, 2))
            return ERROR_INVALID_PARAMETER;
        uint16_t number = 0;
        error = m_bus->GetInterfaceNumber(file.bus, number);
        if (!error)
        {
            // The low byte goes first: 0x0102 is answered as 02 01.
            output[0] = static_cast<uint8_t>(number & 0xFF);
            output[1] = static_cast<uint8_t>(number >> 8);
            got = 2;
        }
        break;
    }
    case Driver::ControlTransferRequest:
    {
        // The data stage is as long as the output buffer.
        if (!sizes(8, outputSize))
            return ERROR_INVALID_PARAMETER;
        Olvar::USB::SetupPacket::Bytes setup{};
        // The copy needs exactly the 8 setup bytes that the size check above has made sure of.
        std::memcpy(setup.data(), input, setup.size());
        error = m_bus->ControlTransfer(file.bus, setup, output, outputSize, got);
        break;
    }
    default:
    {
        char text[48];
        std::snprintf(text, sizeof text, "request 0x%06lX is none of the driver's", code);
        Misuse(text);
        return ERROR_INVALID_FUNCTION;
    }
    }
    // On an error the returned size is left alone; the caller set it to 0 beforehand.
    if (error)
        return static_cast<DWORD>(error);
    returned = got;
    return 0;
}

// ---- Bulk pipes

BOOL WINAPI CTestDriver::Read(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped)
{
    CTestDriver& self = *g_driver;
    const std::shared_ptr<File> file = self.FindFile(handle);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    if (file->mode != USBOpenMode::Transfer || !overlapped || !buffer)
    {
        self.Misuse("ReadFile: not an overlapped read of a handle opened for transfers");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A frame the device has queued already ends the read at once.
    bool queued = false;
    // Asked before the read is submitted, because submitting may take the frame out of the queue
    // and the answer would then be no.
    for (const auto& device : self.m_bus->Devices())
        if (device->Path() == file->busPath)
            queued = device->QueuedBulkIn() > 0;
    {
        std::lock_guard<std::mutex> guard(self.m_lock);
        // A held read still counts as outstanding, since its caller has not been told of its end.
        if (file->read || file->heldRead)
            return Fail(ERROR_INVALID_PARAMETER);
        // The record and the slot must be ready before the bus gets the read, as its completion
        // may reach Post before SubmitBulkRead returns.
        overlapped->Internal = StatusPending;
        overlapped->InternalHigh = 0;
        file->read = overlapped;
        // Post will hold this read until a write, so it must be reported as pending even with a
        // frame queued. Waiting for it below would block the caller that has yet to make that
        // write.
        if (self.m_holdFirstReads && file->port && !file->wrote)
            queued = false;
    }
    if (const int error = self.m_bus->SubmitBulkRead(file->bus, static_cast<uint8_t*>(buffer), size))
    {
        // The bus did not take the read, so no completion will come for it; the slot is freed for
        // another try.
        std::lock_guard<std::mutex> guard(self.m_lock);
        file->read = nullptr;
        return Fail(static_cast<DWORD>(error));
    }
    if (!queued)
        return Fail(ERROR_IO_PENDING);
    std::unique_lock<std::mutex> guard(self.m_lock);
    // Post finishes the read and wakes this wait. Returning TRUE does not replace the port's
    // notice: on a tied handle that has been posted as well, and the caller must expect it.
    self.m_finished.wait(guard, [&] { return overlapped->Internal != static_cast<ULONG_PTR>(StatusPending); });
    guard.unlock();
    DWORD bytes = 0;
    // The system's function turns the status in the record back into an error code, so a read that
    // ended badly fails here with that error set.
    if (!::GetOverlappedResult(handle, overlapped, &bytes, FALSE))
        return FALSE;
    if (read)
        *read = bytes;
    return TRUE;
}

BOOL WINAPI CTestDriver::Write(HANDLE handle, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped)
{
    (void)written;
    CTestDriver& self = *g_driver;
    const std::shared_ptr<File> file = self.FindFile(handle);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    // A write of length 0 may come without data; with any other length the buffer is required.
    if (file->mode != USBOpenMode::Transfer || !overlapped || (!data && length > 0))
    {
        self.Misuse("WriteFile: not an overlapped write of a handle opened for transfers");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    {
        std::lock_guard<std::mutex> guard(self.m_lock);
        if (file->write)
            return Fail(ERROR_INVALID_PARAMETER);
        // Prepared before submitting for the same reason as in Read: the write may end before
        // SubmitBulkWrite returns.
        overlapped->Internal = StatusPending;
        overlapped->InternalHigh = 0;
        file->write = overlapped;
    }
    if (const int error = self.m_bus->SubmitBulkWrite(file->bus, static_cast<const uint8_t*>(data), length))
    {
        std::lock_guard<std::mutex> guard(self.m_lock);
        file->write = nullptr;
        return Fail(static_cast<DWORD>(error));
    }
    std::lock_guard<std::mutex> guard(self.m_lock);
    // The first accepted write ends the holding of reads, and a read kept back until now is
    // reported here. The write itself is always answered as pending, even if it has ended
    // meanwhile; its size comes with the completion.
    file->wrote = true;
    self.ReleaseHeldRead(*file);
    return Fail(ERROR_IO_PENDING);
}

// A null record means everything outstanding on the handle, otherwise only the transfer that uses
// that record. Held requests and held reads are looked at as well as the transfers on the bus.
BOOL WINAPI CTestDriver::Cancel(HANDLE handle, LPOVERLAPPED overlapped)
{
    CTestDriver& self = *g_driver;
    const std::shared_ptr<File> file = self.FindFile(handle);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    bool read = false;
    bool write = false;
    bool heldOne = false;
    std::vector<std::vector<uint8_t>> arriving;
    {
        std::lock_guard<std::mutex> guard(self.m_lock);
        // The frames are taken only when this cancel covers a read, and exchanging them for an
        // empty list makes sure they arrive once. They are queued after the lock is released,
        // because a frame may end the read and bring the bus into Post.
        if (file->read && (!overlapped || overlapped == file->read))
            arriving = std::exchange(self.m_beforeReadCancel, {});
    }
    for (const auto& device : self.m_bus->Devices())
        if (device->Path() == file->busPath)
            for (const auto& frame : arriving)
                device->QueueBulkIn(frame);
    {
        std::lock_guard<std::mutex> guard(self.m_lock);
        // A held request takes the cancel and goes on.
        for (const Held& held : self.m_held)
            if (held.file == file && (!overlapped || overlapped == held.overlapped))
                heldOne = true;
        // This read has already ended, so there is nothing to cancel on the bus. It is reported
        // now with its own result and data, not as cancelled.
        if (file->heldRead && (!overlapped || overlapped == file->heldRead))
        {
            self.ReleaseHeldRead(*file);
            heldOne = true;
        }
        // Looked up again, because a frame queued above may have ended the read in the meantime.
        // If nothing is left, the cancel fails with ERROR_NOT_FOUND, as it does when a transfer
        // finishes first.
        read = file->read && (!overlapped || overlapped == file->read);
        write = file->write && (!overlapped || overlapped == file->write);
    }
    if (!read && !write)
        return heldOne ? TRUE : Fail(ERROR_NOT_FOUND);
    for (const auto& [wanted, which] : {std::pair{read, USBTransfer::Read}, std::pair{write, USBTransfer::Write}})
        if (wanted)
            if (const int error = self.m_bus->CancelTransfer(file->bus, which))
                return Fail(static_cast<DWORD>(error));
    return TRUE;
}

// ---- Notifications

HDEVNOTIFY WINAPI CTestDriver::RegisterNotification(HANDLE recipient, LPVOID filter, DWORD flags)
{
    CTestDriver& self = *g_driver;
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
    // Accepted is a window as recipient and a filter for one interface class, with a size that
    // covers the whole structure, as the class is read from it next.
    if (!recipient || !header || flags != DEVICE_NOTIFY_WINDOW_HANDLE ||
        header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W))
    {
        self.Misuse("RegisterDeviceNotification: not one interface class for a window");
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto* interfaceFilter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    std::lock_guard<std::mutex> guard(self.m_lock);
    auto key = reinterpret_cast<HDEVNOTIFY>(self.m_nextFake);
    self.m_nextFake += 4;
    self.m_registrations[key] = {static_cast<HWND>(recipient), interfaceFilter->dbcc_classguid};
    return key;
}

BOOL WINAPI CTestDriver::UnregisterNotification(HDEVNOTIFY notification)
{
    CTestDriver& self = *g_driver;
    std::lock_guard<std::mutex> guard(self.m_lock);
    if (self.m_registrations.erase(notification) == 0)
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// The bus says only that something changed. The difference between the devices present now and
// those known before tells which arrived and which left, and each becomes a message to the windows
// registered for its class. A change that leaves both sets equal sends nothing.
void CTestDriver::OnDevicesChanged()
{
    const std::set<std::pair<std::string, std::string>> present = Present();
    std::vector<DeviceMessage> messages;
    std::vector<std::pair<HWND, GUID>> windows;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Removals are gathered before arrivals, so when one device replaces another in a single
        // change the windows hear of the loss first.
        for (const auto& [cls, path] : m_known)
            if (!present.count({cls, path}))
                messages.push_back({DBT_DEVICEREMOVECOMPLETE, ClassOf(cls), path});
        for (const auto& [cls, path] : present)
            if (!m_known.count({cls, path}))
                messages.push_back({DBT_DEVICEARRIVAL, ClassOf(cls), path});
        m_known = present;
        // The registrations are copied so that messages go out without the lock: a window
        // procedure may call back into the driver, which would then wait for itself.
        for (const auto& [key, registration] : m_registrations)
            windows.push_back(registration);
    }
    for (const DeviceMessage& message : messages)
    {
        const std::wstring name =
            Widen(InterfacePath(message.path, FromGuid(message.interfaceClass)));
        // Fixed part plus the name with its closing null: with the name at offset 28 and 60
        // characters of two bytes, 28 + 61 * 2 = 150 bytes.
        const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(wchar_t);
        DEV_BROADCAST_DEVICEINTERFACE_W head{};
        head.dbcc_size = static_cast<DWORD>(size);
        head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        head.dbcc_classguid = message.interfaceClass;
        // Allocated memory is aligned for any structure.
        std::vector<uint8_t> bytes(size, 0);
        const size_t offset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
        // Only the bytes before dbcc_name are copied from the head; the name follows at exactly
        // that offset, so the two parts join without a gap.
        std::memcpy(bytes.data(), &head, offset);
        std::memcpy(bytes.data() + offset, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
        const auto* broadcast = bytes.data();
        // SendMessage returns after the window has handled the message, so the buffer has to last
        // only for this loop. A message is noted once for each registration it went to, after it
        // was handled.
        for (const auto& [window, cls] : windows)
        {
            if (!IsEqualGUID(cls, message.interfaceClass))
                continue;
            ::SendMessageW(window, WM_DEVICECHANGE, message.event, reinterpret_cast<LPARAM>(broadcast));
            std::lock_guard<std::mutex> guard(m_lock);
            m_sent.push_back(message);
        }
    }
}

void CTestDriver::OnPowerEvent(USBPowerEvent event)
{
    // The two values the system sends as wParam when it goes to sleep and when it wakes by itself.
    const WPARAM kind = event == USBPowerEvent::Suspending ? 4 /* PBT_APMSUSPEND */ : 18 /* PBT_APMRESUMEAUTOMATIC */;
    // The system broadcasts to every top-level window; ours are found by class and title.
    for (HWND window : EventWindows())
        if (::SendMessageW(window, WM_POWERBROADCAST, kind, 0) == TRUE)
        {
            // Only windows that answered TRUE are counted, so PowerMessages tells how many
            // messages were accepted and not how many were sent.
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_powerMessages;
        }
}

std::vector<HWND> CTestDriver::EventWindows()
{
    // Other programs under the same Wine server have theirs: only this process's count.
    std::vector<HWND> windows;
    // Each search starts behind the window found last, and null ends it. Title and class must both
    // match those of the backend's hidden window.
    for (HWND window = nullptr;
         (window = ::FindWindowExW(nullptr, window, Driver::EventWindowClass, Driver::EventWindowTitle)) != nullptr;)
    {
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        if (process == ::GetCurrentProcessId())
            windows.push_back(window);
    }
    return windows;
}
}
