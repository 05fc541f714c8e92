/*
 * Fills the call table with the system's own functions, so that callers reach Windows through
 * pointers.
 */
#include "backends/windriver/Win32Calls.h"

namespace Backends::WinDriver
{
const Win32Calls& SystemCalls()
{
    // Filled by position: the order must match the members of Win32Calls. Being static, the table
    // outlives the call.
    static const Win32Calls calls{
        ::SetupDiGetClassDevsW,
        ::SetupDiEnumDeviceInterfaces,
        ::SetupDiGetDeviceInterfaceDetailW,
        ::SetupDiDestroyDeviceInfoList,
        ::SetupDiEnumDeviceInfo,
        ::SetupDiGetDeviceRegistryPropertyW,
        ::CreateFileW,
        ::CloseHandle,
        ::DeviceIoControl,
        ::ReadFile,
        ::WriteFile,
        ::CancelIoEx,
        ::GetOverlappedResult,
        ::CreateIoCompletionPort,
        ::RegisterDeviceNotificationW,
        ::UnregisterDeviceNotification,
    };
    return calls;
}
}
