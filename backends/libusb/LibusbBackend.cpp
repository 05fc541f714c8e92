// The backend's life and its event thread, enumeration and hotplug, and the entry points.
#include "backends/libusb/LibusbBackendInternal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "platform/Trace.h"

namespace Backends::Libusb::Detail
{
namespace
{
// libusb wants a bound for every sleep: it is woken for every transfer, device change,
// open, close and for the backend's end, so the bound only keeps its counter in range.
constexpr std::chrono::hours IdleSleep{1};
constexpr std::chrono::seconds LookInterval{1}; // without hotplug events
}

// ---- Lifetime and the event thread

CLibusbBackend::CLibusbBackend(libusb_context* context, BackendHooks hooks)
    : m_context(context), m_hooks(std::move(hooks))
{
    if (m_hooks.hotplug && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
    {
        const int r = libusb_hotplug_register_callback(
            m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
            LIBUSB_HOTPLUG_NO_FLAGS, Olvar::USB::MakerVendorId(), LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &CLibusbBackend::OnHotplug, this, &m_hotplug);
        m_hasHotplug = r == LIBUSB_SUCCESS;
        if (!m_hasHotplug)
            TraceLibusb("libusb_hotplug_register_callback", r);
    }
    if (!m_hasHotplug)
        Platform::Trace("libusb backend: no hotplug events; looking for changes every second");
    m_eventThread = std::thread([this] { RunEvents(); });
}

CLibusbBackend::~CLibusbBackend()
{
    if (m_hasHotplug)
        libusb_hotplug_deregister_callback(m_context, m_hotplug);
    // Handles still open end while the event thread still runs, so that their transfers do.
    std::vector<USBHandle> open;
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        for (const auto& [id, handle] : m_handles)
            open.push_back(id);
    }
    for (USBHandle id : open)
        Close(id);
    if (m_hooks.beforeStopRequest)
        m_hooks.beforeStopRequest();
    // libusb keeps the interruption until the event thread next looks for events, so that it
    // is not lost when the thread is between its look at m_stopping and its sleep.
    m_stopping = true;
    libusb_interrupt_event_handler(m_context);
    if (m_hooks.afterStopRequest)
        m_hooks.afterStopRequest();
    m_eventThread.join();
    for (const auto& orphan : m_orphans)
        if (orphan->device)
            libusb_close(orphan->device);
    m_orphans.clear();
    libusb_exit(m_context);
}

void CLibusbBackend::RunEvents()
{
    using Clock = std::chrono::steady_clock;
    std::set<std::pair<uint8_t, uint8_t>> known;
    auto nextLook = Clock::now();
    while (!m_stopping)
    {
        using std::chrono::microseconds;
        microseconds sleep = IdleSleep;
        if (!m_hasHotplug)
            sleep = std::clamp(std::chrono::duration_cast<microseconds>(nextLook - Clock::now()), microseconds(0),
                               microseconds(LookInterval));
        timeval timeout{static_cast<time_t>(sleep.count() / 1000000),
                        static_cast<suseconds_t>(sleep.count() % 1000000)};
        if (m_hooks.beforeEventWait)
            m_hooks.beforeEventWait();
        const int r = libusb_handle_events_timeout_completed(m_context, &timeout, nullptr);
        if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_INTERRUPTED)
        {
            TraceLibusb("libusb_handle_events", r);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!m_hasHotplug && Clock::now() >= nextLook)
        {
            LookForChanges(known);
            nextLook = Clock::now() + LookInterval;
        }
    }
}

// ---- Enumeration and hotplug

void CLibusbBackend::SetListener(IUSBBackendListener* listener)
{
    std::lock_guard<std::mutex> guard(m_listenerLock);
    m_listener = listener;
}

int CLibusbBackend::EnumerateInterfaces(const Guid& interfaceClass, std::vector<USBInterfaceEntry>& entries)
{
    CDeviceList list(m_context);
    if (list.Error())
        return list.Error();
    std::vector<const Interface*> found;
    for (const Device& device : list.Devices())
    {
        // A device of ours whose configuration cannot be read is reported once per scan.
        if (device.error && interfaceClass == Olvar::USB::GenericClassGuid)
            entries.push_back({std::string(), device.error});
        for (const Interface& itf : device.interfaces)
            if (itf.interfaceClass == interfaceClass)
                found.push_back(&itf);
    }
    std::sort(found.begin(), found.end(), [](const Interface* a, const Interface* b) { return a->order < b->order; });
    for (const Interface* itf : found)
        entries.push_back({itf->path, 0});
    return 0;
}

void CLibusbBackend::NotifyDevicesChanged()
{
    std::lock_guard<std::mutex> guard(m_listenerLock);
    if (m_listener)
        m_listener->OnDevicesChanged();
}

int LIBUSB_CALL CLibusbBackend::OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* self)
{
    static_cast<CLibusbBackend*>(self)->NotifyDevicesChanged();
    return 0;
}

// Without hotplug events: compares the maker's devices once a second.
void CLibusbBackend::LookForChanges(std::set<std::pair<uint8_t, uint8_t>>& known)
{
    std::set<std::pair<uint8_t, uint8_t>> present;
    CDeviceList list(m_context);
    for (const Device& device : list.Devices())
        present.insert({libusb_get_bus_number(device.device), libusb_get_device_address(device.device)});
    if (present != known)
    {
        known = std::move(present);
        NotifyDevicesChanged();
    }
}

// usbfs: what libusb opens, and what another program holding the device has open.
std::string CLibusbBackend::DeviceNode(const std::string& path)
{
    CDeviceList list(m_context);
    for (const Device& device : list.Devices())
        for (const Interface& itf : device.interfaces)
            if (itf.path == path)
            {
                char node[32];
                std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u",
                              static_cast<unsigned>(libusb_get_bus_number(device.device)),
                              static_cast<unsigned>(libusb_get_device_address(device.device)));
                return node;
            }
    return {};
}
}

namespace Backends::Libusb
{
std::string IdentificationText()
{
    const libusb_version* version = libusb_get_version();
    return "ostrel3-update libusb backend (libusb " + std::to_string(version->major) + "." +
           std::to_string(version->minor) + "." + std::to_string(version->micro) + ")";
}

std::string NoUsbOnThisSystem()
{
    // usbfs lists every device, root hubs included, here; the directory exists as long as one
    // host controller does.
    constexpr const char* kUsbfs = "/dev/bus/usb";
    if (::access(kUsbfs, F_OK) == 0 || errno != ENOENT)
        return {};
    return std::string("this computer shows no USB devices at all (") + kUsbfs + " does not exist)";
}

CreatedBackend CreateBackend(BackendHooks hooks)
{
    libusb_context* context = nullptr;
    if (const int r = libusb_init(&context); r != LIBUSB_SUCCESS)
    {
        Detail::TraceLibusb("libusb_init", r);
        return {nullptr, std::string("USB access could not be started: ") + libusb_strerror(r)};
    }
    return {std::make_shared<Detail::CLibusbBackend>(context, std::move(hooks)), std::string()};
}
}
