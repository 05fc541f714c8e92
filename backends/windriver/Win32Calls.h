// The Win32 calls through which the driver backend reaches the maker's driver: device
// enumeration (SetupAPI), the device handles and their requests and pipes, the completion port
// and the tie of a handle to it, and the device-interface notifications of the hidden window.
// Nothing else the backend calls touches a device: its events, threads and window are the
// system's own, called directly.
//
// The real program uses SystemCalls(); the tests put a driver of their own behind the same
// table, which answers from the virtual instrument as the maker's driver does.
#pragma once

// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <dbt.h>
// clang-format on

namespace Backends::WinDriver
{
struct Win32Calls
{
    // SetupAPI: the present interfaces of one class.
    HDEVINFO(WINAPI* SetupDiGetClassDevsW)(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags);
    BOOL(WINAPI* SetupDiEnumDeviceInterfaces)(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* classGuid,
                                              DWORD member, PSP_DEVICE_INTERFACE_DATA data);
    BOOL(WINAPI* SetupDiGetDeviceInterfaceDetailW)(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                                   PDWORD required, PSP_DEVINFO_DATA device);
    BOOL(WINAPI* SetupDiDestroyDeviceInfoList)(HDEVINFO set);
    // SetupAPI: the present USB devices whatever their driver (a null class, the "USB"
    // enumerator, DIGCF_ALLCLASSES | DIGCF_PRESENT through SetupDiGetClassDevsW), and their
    // hardware ids ("USB\VID_xxxx&PID_yyyy...").
    BOOL(WINAPI* SetupDiEnumDeviceInfo)(HDEVINFO set, DWORD member, PSP_DEVINFO_DATA device);
    BOOL(WINAPI* SetupDiGetDeviceRegistryPropertyW)(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                                    PDWORD type, PBYTE buffer, DWORD size, PDWORD required);

    // The device handle: open, close, the driver's requests, the bulk pipes.
    HANDLE(WINAPI* CreateFileW)(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile);
    BOOL(WINAPI* CloseHandle)(HANDLE handle);
    BOOL(WINAPI* DeviceIoControl)(HANDLE handle, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                                  DWORD outputSize, LPDWORD returned, LPOVERLAPPED overlapped);
    BOOL(WINAPI* ReadFile)(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);
    BOOL(WINAPI* WriteFile)(HANDLE handle, LPCVOID data, DWORD length, LPDWORD written,
                            LPOVERLAPPED overlapped);
    BOOL(WINAPI* CancelIoEx)(HANDLE handle, LPOVERLAPPED overlapped);
    BOOL(WINAPI* GetOverlappedResult)(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
    // Makes the backend's port (handle INVALID_HANDLE_VALUE) and ties a device handle to it.
    HANDLE(WINAPI* CreateIoCompletionPort)(HANDLE handle, HANDLE port, ULONG_PTR key, DWORD threads);

    // Device-interface arrival and removal for the hidden window.
    HDEVNOTIFY(WINAPI* RegisterDeviceNotificationW)(HANDLE recipient, LPVOID filter, DWORD flags);
    BOOL(WINAPI* UnregisterDeviceNotification)(HDEVNOTIFY notification);
};

// The system's own functions.
const Win32Calls& SystemCalls();
}
