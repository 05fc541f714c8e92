// The driver backend's hidden window: device-interface arrival and removal, suspend and resume.
#include "backends/windriver/DriverBackendInternal.h"

#include "platform/Trace.h"

namespace Backends::WinDriver::Detail
{
// ---- The hidden window: device arrival and removal, suspend and resume

void CDriverBackend::RunWindow()
{
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &CDriverBackend::WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = EventWindowClass;
    // One class for every backend of the process.
    HWND window = nullptr;
    int error = 0;
    // A class already registered in this process serves as well as a new one; any other failure
    // skips the window and keeps its error.
    if (!::RegisterClassExW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        error = LastError();
    else
    {
        // The last argument carries this backend to WindowProc. The window is top-level rather
        // than message-only, since message-only windows get no broadcasts such as
        // WM_POWERBROADCAST; without WS_VISIBLE it stays hidden.
        window = ::CreateWindowExW(0, EventWindowClass, EventWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                   CW_USEDEFAULT, 200, 150, nullptr, nullptr, instance, this);
        if (!window)
            error = LastError();
    }
    if (window)
        RegisterNotifications(window);
    else
        Platform::TraceSystemError("CreateWindow (USBEventWindow)", error);
    {
        // Published after a failure too, with a null window and the error: a thread waiting on
        // m_windowReady for m_windowDone would otherwise sleep for ever.
        std::lock_guard<std::mutex> guard(m_windowLock);
        m_window = window;
        m_windowError = error;
        m_windowDone = true;
    }
    m_windowReady.notify_all();
    if (!window)
        return;

    MSG message;
    // GetMessageW gives 0 for the WM_QUIT posted under WM_DESTROY and -1 on an error; the
    // comparison ends the loop on both.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0)
    {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    std::lock_guard<std::mutex> guard(m_windowLock);
    m_window = nullptr;
}

void CDriverBackend::RegisterNotifications(HWND window)
{
    // One registration per class: a class that fails is traced and left out, and the others still
    // report.
    for (const Guid& interfaceClass : Olvar::USB::EnumerationOrder)
    {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = ToGuid(interfaceClass);
        HDEVNOTIFY notification = m_calls.RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (notification)
            m_notifications.push_back(notification);
        else
            Platform::TraceSystemError("RegisterDeviceNotification", LastError());
    }
}

void CDriverBackend::UnregisterNotifications()
{
    for (HDEVNOTIFY notification : m_notifications)
        if (!m_calls.UnregisterDeviceNotification(notification))
            Platform::TraceSystemError("UnregisterDeviceNotification", LastError());
    m_notifications.clear();
}

LRESULT CALLBACK CDriverBackend::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE)
    {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    // Still null for messages that come ahead of WM_NCCREATE, such as WM_GETMINMAXINFO; those get
    // the default handling.
    auto* self = reinterpret_cast<CDriverBackend*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self)
        return ::DefWindowProcW(window, message, wParam, lParam);
    switch (message)
    {
    // wParam is not looked at: whatever the kind of change, the listener gets the same call
    // without details.
    case WM_DEVICECHANGE:
        self->TellDevicesChanged();
        return TRUE;
    case WM_POWERBROADCAST:
        if (wParam == PowerSuspend)
            self->TellPower(USBPowerEvent::Suspending);
        else if (wParam == PowerResumeAutomatic)
            self->TellPower(USBPowerEvent::ResumeAutomatic);
        return TRUE;
    // Only the thread that made a window can destroy it, so stopping goes through a posted
    // message. DestroyWindow then sends WM_DESTROY, which drops the registrations and ends the
    // loop.
    case StopMessage:
        ::DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        self->UnregisterNotifications();
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

void CDriverBackend::TellDevicesChanged()
{
    // The listener runs on the window thread with this lock held. The mutex is not recursive, so a
    // callback must not enter code that takes it again.
    std::lock_guard<std::mutex> guard(m_listenerLock);
    if (m_listener)
        m_listener->OnDevicesChanged();
}

void CDriverBackend::TellPower(USBPowerEvent event)
{
    std::lock_guard<std::mutex> guard(m_listenerLock);
    if (m_listener)
        m_listener->OnPowerEvent(event);
}
}
