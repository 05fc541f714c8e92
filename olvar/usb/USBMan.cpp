// The manager's life and its device bookkeeping: slots, the scan 250 ms after the last
// device change, identification of new devices and release of removed ones.
#include "olvar/usb/USBMan.h"

#include <algorithm>
#include <optional>

#include "platform/SystemError.h"
#include "platform/Trace.h"

namespace Olvar::USB
{
namespace
{
std::atomic<CUSBMan*> g_manager{nullptr};

// Stands in when the program set no backend: no devices, nothing opens.
class CNoBackend final : public IUSBBackend
{
public:
    void SetListener(IUSBBackendListener*) override {}
    int EnumerateInterfaces(const Guid&, std::vector<USBInterfaceEntry>&) override { return 0; }
    int Open(const std::string&, USBOpenMode, USBHandle&) override
    {
        return Platform::Err::NoDevice;
    }
    int Close(USBHandle) override { return Platform::Err::BadHandle; }
    int GetIdentificationText(USBHandle, uint8_t*, uint32_t, uint32_t&) override
    {
        return Platform::Err::BadHandle;
    }
    int GetStringIndex(USBHandle, StringIndexRequest, uint8_t&) override
    {
        return Platform::Err::BadHandle;
    }
    int GetInterfaceNumber(USBHandle, uint16_t&) override { return Platform::Err::BadHandle; }
    int ControlTransfer(USBHandle, const SetupPacket::Bytes&, uint8_t*, uint32_t, uint32_t&) override
    {
        return Platform::Err::BadHandle;
    }
    int BindCompletions(USBHandle, IUSBCompletionSink*, uint8_t) override
    {
        return Platform::Err::BadHandle;
    }
    int SubmitBulkRead(USBHandle, uint8_t*, uint32_t) override { return Platform::Err::BadHandle; }
    int SubmitBulkWrite(USBHandle, const uint8_t*, uint32_t) override
    {
        return Platform::Err::BadHandle;
    }
    int CancelTransfer(USBHandle, USBTransfer) override { return Platform::Err::BadHandle; }
    int FetchInterruptPacket(USBHandle, uint8_t*, uint32_t, uint32_t&) override
    {
        return Platform::Err::BadHandle;
    }
    int RegisterPacketEvent(USBHandle, Platform::NativeEvent) override
    {
        return Platform::Err::BadHandle;
    }
    int UnregisterPacketEvent(USBHandle, Platform::NativeEvent) override
    {
        return Platform::Err::BadHandle;
    }
};
}

// The buffers are not cleared: a read fills what it reports and a write copies what it sends,
// and untouched pages of 20 slots' buffers cost the process no memory until an instrument uses
// them (cleared, they would be almost 2 MB from the start).
USBDeviceSlot::USBDeviceSlot(uint8_t slotIndex)
    : index(slotIndex), readBuffer(std::make_unique_for_overwrite<uint8_t[]>(TransferBufferSize)),
      writeBuffer(std::make_unique_for_overwrite<uint8_t[]>(TransferBufferSize))
{
}

bool CUSBDeviceDriverList::Contains(const std::string& path) const
{
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const USBDeviceEntry& entry) { return entry.path == path; });
}

int CUSBDeviceDriverList::IndexOf(const std::string& path) const
{
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].path == path)
            return static_cast<int>(i);
    return 0;
}

void CUSBDeviceDriverList::Add(const std::string& path)
{
    m_entries.push_back({path, Guid{}});
}

void CUSBDeviceDriverList::Add(const std::string& path, const Guid& interfaceClass)
{
    m_entries.push_back({path, interfaceClass});
}

void CUSBDeviceDriverList::SetClass(int position, const Guid& interfaceClass)
{
    if (position >= 0 && static_cast<size_t>(position) < m_entries.size())
        m_entries[static_cast<size_t>(position)].interfaceClass = interfaceClass;
}

void CUSBDeviceDriverList::Remove(const std::string& path)
{
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&](const USBDeviceEntry& entry) { return entry.path == path; });
    if (found != m_entries.end())
        m_entries.erase(found);
}

CUSBMan::CUSBMan(IFactoryCallback* callback, int slotCount, const Timing& timing)
    : m_callback(callback), m_timing(timing), m_slotCount(std::clamp(slotCount, 1, MaxSlots)),
      m_backend(GetBackend())
{
    m_timing.delayDivisor = std::max<uint32_t>(m_timing.delayDivisor, 1);
    if (slotCount != m_slotCount)
        Platform::Trace("CUSBMan: %d slots asked for, %d used", slotCount, m_slotCount);
    if (!m_backend)
    {
        Platform::Trace("CUSBMan: no USB backend set; no device will be found");
        m_backend = std::make_shared<CNoBackend>();
    }
    g_manager = this;
    Init();
}

CUSBMan::~CUSBMan()
{
    m_backend->SetListener(nullptr);
    Stop();

    // Streams close their slots first; whatever is still open is closed here so that no
    // transfer outlives the buffers it writes into.
    for (int i = 0; i < static_cast<int>(m_slots.size()); ++i)
    {
        try
        {
            ClosePort(i);
        }
        catch (const XUSBException& failure)
        {
            Platform::Trace("~CUSBMan: closing slot %d: %s", i,
                            GetResultTraceText(failure.GetResult()).c_str());
        }
    }

    StopListener();
    m_stopEvent.reset();
    m_slotEvents.clear();

    if (m_completionPort)
        m_completionPort->Stop();
    if (m_completionThread.joinable())
        m_completionThread.join();
    m_completionPort.reset();

    m_slots.clear();
    m_knownDevices.Clear();
    CUSBMan* self = this;
    g_manager.compare_exchange_strong(self, nullptr);
}

CUSBMan* CUSBMan::Get()
{
    return g_manager;
}

void CUSBMan::Init()
{
    // Every slot and its two transfer buffers are made once, for the manager's life.
    m_slots.clear();
    for (int i = 0; i < m_slotCount; ++i)
        m_slots.push_back(std::make_unique<USBDeviceSlot>(static_cast<uint8_t>(i)));

    // The backend's notifications take the place of the hidden window's messages.
    m_backend->SetListener(this);

    // Auto-reset events: the wait that reports one takes it back to unset before the drain.
    if (!m_stopEvent)
    {
        m_stopEvent = std::make_unique<Platform::CWaitableEvent>();
        if (!m_stopEvent->IsValid())
            Platform::TraceSystemError("CUSBMan::Init: CreateEvent", m_stopEvent->CreateError());
    }
    if (m_slotEvents.empty())
    {
        for (int i = 0; i < m_slotCount; ++i)
        {
            m_slotEvents.push_back(std::make_unique<Platform::CWaitableEvent>());
            if (!m_slotEvents.back()->IsValid())
                Platform::TraceSystemError("CUSBMan::Init: CreateEvent",
                                           m_slotEvents.back()->CreateError());
        }
    }

    // The listener waits on the events just made.
    StartListener();

    // Completions of every slot go through one queue to one thread, which only hands them on.
    if (!m_completionPort)
        m_completionPort = std::make_unique<CCompletionQueue>();
    if (!m_completionThread.joinable())
    {
        try
        {
            m_completionThread = std::thread([this] { IOCompletionThread(); });
        }
        catch (...)
        {
            // The system would not start the thread (memory): the listener already runs and
            // must be joined before the failure goes up, or its thread object ends the process.
            StopListener();
            throw;
        }
    }
}

void CUSBMan::StartListener()
{
    if (m_listenerThread.joinable())
        return;
    if (!m_stopEvent || !m_stopEvent->IsValid())
    {
        // Without a way to stop it the thread could never be joined.
        Platform::Trace("CUSBMan::Init: no interrupt listener, interrupt packets are off");
        return;
    }
    const int count = m_slotCount;
    m_listenerThread = std::thread([this, count] { EventListenerThread(count); });
}

void CUSBMan::StopListener()
{
    if (!m_listenerThread.joinable())
        return;
    if (const int error = m_stopEvent->Set())
        Platform::TraceSystemError("CUSBMan: SetEvent", error);
    m_listenerThread.join();
}

void CUSBMan::OnDevicesChanged()
{
    CallAfter([this] { ScheduleRefresh(); });
}

void CUSBMan::OnPowerEvent(USBPowerEvent event)
{
    CallAfter([this, event] { OnPowerBroadcast(static_cast<int>(event)); });
}

void CUSBMan::ScheduleRefresh()
{
    if (IsRunning())
        Stop();
    StartOnce(std::max(1, RefreshDelayMs / static_cast<int>(m_timing.delayDivisor)));
}

void CUSBMan::Notify()
{
    RefreshDevices();
}

void CUSBMan::RefreshDevices()
{
    CUSBDeviceDriverList present;
    BuildDeviceList(present);

    std::vector<USBDeviceEntry> added;
    for (int i = 0; i < present.Count(); ++i)
        if (!m_knownDevices.Contains(present.At(i).path))
            added.push_back(present.At(i));

    std::vector<std::string> removed;
    for (int i = 0; i < m_knownDevices.Count(); ++i)
        if (!present.Contains(m_knownDevices.At(i).path))
            removed.push_back(m_knownDevices.At(i).path);

    HandleRemovedDevices(removed);
    for (const auto& slot : m_slots)
        if (!slot->path.empty() && slot->identifyAgain)
            IdentifySlot(*slot);
    GiveFreeSlotsToWaitingDevices();
    HandleAddedDevices(added);
    ++m_refreshCount;
}

void CUSBMan::BuildDeviceList(CUSBDeviceDriverList& list)
{
    list.Clear();
    const auto report = [this](int error) {
        const USBResult result{USBResult::BuildDeviceListFailed, static_cast<uint32_t>(error)};
        if (m_callback)
            m_callback->Error(&result);
    };
    for (const Guid& interfaceClass : EnumerationOrder)
    {
        std::vector<USBInterfaceEntry> entries;
        if (const int error = m_backend->EnumerateInterfaces(interfaceClass, entries))
        {
            Platform::TraceSystemError("SetupDiGetClassDevs", error);
            report(error);
            continue;
        }
        for (const USBInterfaceEntry& entry : entries)
        {
            const int error =
                entry.error ? entry.error
                            : (entry.path.empty() ? Platform::Err::InvalidArgument : 0);
            if (error)
            {
                Platform::TraceSystemError("SetupDiEnumDeviceInterfaces", error);
                report(error);
                continue;
            }
            list.Add(entry.path, interfaceClass);
        }
    }
}

void CUSBMan::HandleRemovedDevices(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
    {
        const uint8_t index = FindSlotByPath(path);
        if (index == NoSlot)
        {
            // A device that never had a slot: forgotten, so that no slot is given to it now
            // and it is new again should it come back.
            m_knownDevices.Remove(path);
            continue;
        }
        USBDeviceSlot& slot = *m_slots[index];
        if (IsPortOpen(index))
            if (IStreamCallback* callback = slot.callback)
                callback->OnClose();
        try
        {
            ReleaseSlot(index);
        }
        catch (const XUSBException& failure)
        {
            Platform::Trace("HandleRemovedDevices: %s",
                            GetResultTraceText(failure.GetResult()).c_str());
        }
        if (m_callback)
            m_callback->DeviceRemoved(index);
    }
}

void CUSBMan::GiveFreeSlotsToWaitingDevices()
{
    // A device that arrived while every slot was taken is still present; without this only a
    // replug would ever offer it.
    bool given = false;
    for (int i = 0; i < m_knownDevices.Count(); ++i)
    {
        const USBDeviceEntry entry = m_knownDevices.At(i);
        if (FindSlotByPath(entry.path) != NoSlot)
            continue;
        if (!GiveFreeSlot(entry))
            break;
        given = true;
    }
    if (given)
        IdentifyAgainLater();
}

void CUSBMan::ReleaseSlot(int index)
{
    USBDeviceSlot* slot = Slot(index);
    if (!slot || slot->path.empty())
        return;
    m_knownDevices.Remove(slot->path);
    std::optional<XUSBException> failure;
    if (slot->open)
    {
        try
        {
            ClosePort(index);
        }
        catch (const XUSBException& closeFailure)
        {
            failure = closeFailure;
        }
    }
    ResetSlot(*slot);
    if (failure)
        throw *failure;
}

void CUSBMan::ResetSlot(USBDeviceSlot& slot)
{
    slot.path.clear();
    slot.info.reset();
    ++slot.handleGeneration;
    slot.handle = USBHandle::Invalid;
    slot.open = false;
    slot.opening = false;
    slot.readPending = false;
    slot.writePending = false;
    slot.closing = false;
    slot.suspended = false;
    slot.registersEvents = false;
    slot.context = nullptr;
    slot.writeId = -1;
    slot.callback = nullptr;
    slot.interfaceClass = Guid{};
    slot.identifyAttempts = 0;
    slot.identifyAgain = false;
    WaitForCallbackUsers(slot);
}

void CUSBMan::HandleAddedDevices(const std::vector<USBDeviceEntry>& entries)
{
    for (const USBDeviceEntry& entry : entries)
    {
        m_knownDevices.Add(entry.path);
        m_knownDevices.SetClass(m_knownDevices.IndexOf(entry.path), entry.interfaceClass);

        GiveFreeSlot(entry);
    }
    IdentifyAgainLater();
}

bool CUSBMan::GiveFreeSlot(const USBDeviceEntry& entry)
{
    const auto free = std::find_if(m_slots.begin(), m_slots.end(),
                                   [](const auto& slot) { return slot->path.empty(); });
    if (free == m_slots.end())
        return false;
    USBDeviceSlot& slot = **free;
    slot.path = entry.path;
    slot.interfaceClass = entry.interfaceClass;
    slot.identifyAttempts = 0;
    IdentifySlot(slot);
    return true;
}

void CUSBMan::IdentifySlot(USBDeviceSlot& slot)
{
    // In every case the slot keeps its path and record, so that the later removal of the
    // device releases it.
    slot.info = std::make_unique<USBDeviceInfo>(slot.index);
    slot.identifyAgain = false;
    ++slot.identifyAttempts;
    m_identifyFailure.clear();
    m_identifyProductId = NoProductId;
    switch (QueryDeviceCapabilities(slot.path, slot.interfaceClass, *slot.info))
    {
    case Identified:
        slot.registersEvents = slot.info->registersEvents;
        Platform::Trace("%s", Describe(*slot.info).utf8_str().data());
        if (m_callback)
            m_callback->DeviceArrived(slot.index);
        return;
    case HeldByAnotherProgram:
    {
        const USBResult held{USBResult::AlreadyOpened, Platform::Err::Busy};
        if (m_callback)
            m_callback->Error(&held);
        if (m_unusableWatcher)
            m_unusableWatcher({slot.index, slot.path, slot.interfaceClass, true, NoProductId});
        return;
    }
    default:
        break;
    }
    if (m_identifyFailure.empty())
        return;
    // A request lost once (a glitch on the cable, a device busy starting up) must not leave
    // the device unknown for good: it is tried again at the following scans, a few times.
    if (slot.identifyAttempts < IdentifyAttempts)
    {
        slot.identifyAgain = true;
        Platform::Trace("QueryDeviceCapabilities: %s not identified (%s); trying again (attempt %d of %d)",
                        slot.path.c_str(), m_identifyFailure.c_str(), slot.identifyAttempts,
                        IdentifyAttempts);
        return;
    }
    Platform::Trace("QueryDeviceCapabilities: %s not identified after %d attempts (%s); left alone "
                    "until it is plugged in again",
                    slot.path.c_str(), slot.identifyAttempts, m_identifyFailure.c_str());
    if (m_unusableWatcher)
        m_unusableWatcher({slot.index, slot.path, slot.interfaceClass, false, m_identifyProductId});
}

void CUSBMan::SetUnusableWatcher(std::function<void(const UnusableDevice&)> watcher)
{
    m_unusableWatcher = std::move(watcher);
}

Guid CUSBMan::GetInterfaceClass(int index) const
{
    const USBDeviceSlot* slot = Slot(index);
    return slot && !slot->path.empty() ? slot->interfaceClass : Guid{};
}

std::vector<USBDeviceEntry> CUSBMan::GetDevicesWithoutSlot() const
{
    std::vector<USBDeviceEntry> left;
    for (int i = 0; i < m_knownDevices.Count(); ++i)
        if (FindSlotByPath(m_knownDevices.At(i).path) == NoSlot)
            left.push_back(m_knownDevices.At(i));
    return left;
}

void CUSBMan::IdentifyAgainLater()
{
    const bool pending = std::any_of(m_slots.begin(), m_slots.end(), [](const auto& slot) {
        return !slot->path.empty() && slot->identifyAgain;
    });
    // A scan already due does it sooner.
    if (pending && !IsRunning())
        StartOnce(std::max(m_timing.identifyRetryDelayMs, 1));
}

uint8_t CUSBMan::FindSlotByPath(const std::string& path) const
{
    if (path.empty())
        return NoSlot;
    for (const auto& slot : m_slots)
        if (slot->path == path)
            return slot->index;
    return NoSlot;
}

USBDeviceSlot* CUSBMan::Slot(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_slots.size()))
        return nullptr;
    return m_slots[static_cast<size_t>(index)].get();
}

USBDeviceInfo* CUSBMan::GetDeviceInfo(int index) const
{
    const USBDeviceSlot* slot = Slot(index);
    return slot ? slot->info.get() : nullptr;
}

bool CUSBMan::IsPortOpen(int index) const
{
    const USBDeviceSlot* slot = Slot(index);
    return slot && slot->open && slot->handle != USBHandle::Invalid;
}

bool CUSBMan::SlotInUse(int index) const
{
    const USBDeviceSlot* slot = Slot(index);
    return slot && !slot->path.empty();
}

bool CUSBMan::IsReadPending(int index) const
{
    const USBDeviceSlot* slot = Slot(index);
    return slot && slot->readPending;
}

int CUSBMan::GetDeviceCount() const
{
    return m_knownDevices.Count();
}

void CUSBMan::ExcludeDevice(int index, bool flag)
{
    if (USBDeviceInfo* info = GetDeviceInfo(index))
        info->excluded = flag;
}
}
