/*
 * Connects the protocol core to the virtual bus. Host bytes enter through OnBulkOut and go to the
 * core, which is given this object as its output for replies, reboots and status packets. A reboot
 * runs in timed steps: Reboot plans LeaveForReboot, which takes the device off the bus and plans
 * ComeBack, which boots the new image and plugs a device in again. One mutex guards the shared
 * state, and functions that call into PlugDevice or PlugIn must do so without holding it. Delayed
 * work carries a generation or serial number and does nothing once that number has moved on.
 */
#include "instrument/VirtualInstrument.h"

#include "olvar/usb/USBDriver.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <utility>

namespace Instrument
{
using Backends::Virtual::CVirtualBus;
using Backends::Virtual::CVirtualDevice;
using Backends::Virtual::DeviceIdentity;

namespace
{
// The driver queues a few packets at most; older ones are not worth keeping for a host that
// does not fetch them.
constexpr size_t kMaxQueuedPackets = 8;

// The trace interface sits beside the main one on the same device: interface 1.
std::string TracePath(const std::string& mainPath)
{
    // "dev3.0" becomes "dev3.1". A path without the suffix, or one that is nothing but the suffix,
    // gets "-trace" appended instead.
    const std::string suffix = ".0";
    if (mainPath.size() > suffix.size() && mainPath.ends_with(suffix))
        return mainPath.substr(0, mainPath.size() - suffix.size()) + ".1";
    return mainPath + "-trace";
}

// The zeros are positional, one for each field of Delays. A field added there without another zero
// here would keep its realistic default on the instant timeline.
Delays DelaysFor(Timeline timeline)
{
    if (timeline == Timeline::Realistic)
        return Delays();
    const std::chrono::milliseconds none{0};
    return Delays{none, none, none, none, none};
}
}

// The instrument's second interface (mode 1): it is there, answers identification, and takes
// whatever is written to it without a word.
class CTraceInterface final : public Backends::Virtual::IDeviceModel
{
public:
    void SetIdentity(DeviceIdentity identity)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_identity = std::move(identity);
    }
    DeviceIdentity Identity() const override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_identity;
    }
    void OnPlugged(CVirtualDevice& device) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_device = device.weak_from_this();
    }
    // Only the number of transfers is kept. The counter is atomic, so neither this nor Frames
    // takes the lock.
    void OnBulkOut(const std::vector<uint8_t>&) override { ++m_frames; }

    void Leave()
    {
        // The device is fetched under the lock but unplugged after it is released, so the lock is
        // not held during a call into the bus.
        std::shared_ptr<CVirtualDevice> device;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            device = m_device.lock();
        }
        if (device)
            device->Unplug();
    }
    // Set right after plugging, before the bus thread has told us.
    void Plugged(const std::shared_ptr<CVirtualDevice>& device)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_device = device;
    }
    int Frames() const { return m_frames; }

private:
    mutable std::mutex m_lock;
    DeviceIdentity m_identity;
    // Weak, so that this interface does not keep a departed device alive.
    std::weak_ptr<CVirtualDevice> m_device;
    std::atomic<int> m_frames{0};
};

// An instant bus overrides the timeline asked for; on any other bus the argument wins and the
// bus's own timeline is the fallback. The object must be owned by a shared_ptr before PlugDevice
// runs, because that calls shared_from_this, which is why plugging is not done in the constructor.
std::shared_ptr<CVirtualInstrument> CVirtualInstrument::Plug(CVirtualBus& bus, Settings settings,
                                                             std::optional<Timeline> timeline)
{
    const Timeline effective = bus.GetTimeline() == Timeline::Instant
                                   ? Timeline::Instant
                                   : timeline.value_or(bus.GetTimeline());
    std::shared_ptr<CVirtualInstrument> instrument(
        new CVirtualInstrument(bus, std::move(settings), effective));
    {
        // Booting comes before plugging, so that the identity shown to the bus already has an
        // image and versions behind it. The lock ends with this block because PlugDevice takes it
        // again.
        std::lock_guard<std::mutex> lock(instrument->m_lock);
        instrument->m_core.Boot(instrument->m_settings.startsInLoader ? RunningImage::Loader
                                                                      : RunningImage::OS);
    }
    instrument->PlugDevice();
    return instrument;
}

// The settings are copied into m_settings and only then moved into the core. Members are
// initialised in the order of their declaration, so m_core has to be declared after those that
// read the argument.
CVirtualInstrument::CVirtualInstrument(CVirtualBus& bus, Settings settings, Timeline timeline)
    : m_bus(bus),
      m_settings(settings),
      m_timeline(timeline),
      m_trace(settings.traceInterface ? std::make_shared<CTraceInterface>() : nullptr),
      m_core(std::move(settings), DelaysFor(timeline))
{
    m_core.SetOutput(this);
}

CVirtualInstrument::~CVirtualInstrument() = default;

// Returns a copy taken under the lock. The trace count lives in the trace interface and is filled
// into the copy only.
Record CVirtualInstrument::GetRecord() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    Record record = m_core.GetRecord();
    record.traceFrames = m_trace ? m_trace->Frames() : 0;
    return record;
}

RunningImage CVirtualInstrument::Running() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_core.Running();
}

bool CVirtualInstrument::IsPlugged() const
{
    const std::shared_ptr<CVirtualDevice> device = Device();
    return device && device->IsPlugged();
}

bool CVirtualInstrument::IsOpened() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_core.GetRecord().opened;
}

// Empty while unplugged, unlike the path in the record, which keeps that of the last device.
std::string CVirtualInstrument::Path() const
{
    const std::shared_ptr<CVirtualDevice> device = Device();
    return device && device->IsPlugged() ? device->Path() : std::string();
}

std::shared_ptr<CVirtualDevice> CVirtualInstrument::Device() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_device.lock();
}

// The device is unplugged outside the lock. Since m_departing is not set here, OnUnplugged takes
// this for a pulled cable rather than a planned departure.
void CVirtualInstrument::Unplug()
{
    {
        // Whatever was planned for the device, its return from a reboot included, is dropped.
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_generation;
    }
    const std::shared_ptr<CVirtualDevice> device = Device();
    if (device)
        device->Unplug();
    if (m_trace)
        m_trace->Leave();
}

// Starts as on power-on: the image comes from startsInLoader, not from what ran before. Does
// nothing but clear m_cableOut when a device is still on the bus.
void CVirtualInstrument::PlugIn()
{
    m_cableOut = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::shared_ptr<CVirtualDevice> device = m_device.lock();
        if (device && device->IsPlugged())
            return;
        // Voids a ComeBack still waiting from a reboot, which would otherwise plug in a second
        // device.
        ++m_generation;
        m_core.Boot(m_settings.startsInLoader ? RunningImage::Loader : RunningImage::OS);
    }
    PlugDevice();
}

bool CVirtualInstrument::IsMuted() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_core.IsMuted();
}

// The fault may sit in three places by now: in the core, in m_portErrorPending waiting for the
// next plug, or already armed on the device. All three are cleared.
void CVirtualInstrument::EndExchangeFault()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_core.EndExchangeFault();
    // A transport failure armed for a transfer the run never made does not wait for the next.
    m_portErrorPending = false;
    if (const std::shared_ptr<CVirtualDevice> device = m_device.lock())
        device->ForgetNextFailures();
}

// Versions come from the core as reported since the last start, not from the settings, so an
// installed update can show up after a restart. The image type is the enum's value, 0 for the OS
// and 4 for the loader.
DeviceIdentity CVirtualInstrument::Identity() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    DeviceIdentity identity = DeviceIdentity::Instrument(
        m_settings.productId, 0, m_core.ReportedVersion(), m_core.ReportedBuild(),
        m_settings.messageBufferSize);
    identity.strings = {{identity.manufacturerIndex, m_settings.manufacturer},
                        {identity.productIndex, m_settings.product},
                        {identity.serialIndex, m_settings.serial},
                        {identity.interfaceIndex, "Control"}};
    identity.SetWord(Olvar::USB::VendorWord0Request, m_settings.hardwareRevision);
    identity.SetWord(Olvar::USB::VendorWord1Request, m_settings.loaderVersion);
    identity.SetWord(Olvar::USB::ImageTypeRequest, static_cast<uint16_t>(m_core.Running()));
    identity.SetWord(Olvar::USB::BuildTypeRequest, 0);
    identity.SetDescription(m_settings.description);
    return identity;
}

// PlugDevice stores the same values, since either may run first. The plugged state is asked of the
// device because it may have left again before this call.
void CVirtualInstrument::OnPlugged(CVirtualDevice& device)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_device = device.weak_from_this();
    Record& record = m_core.GetRecord();
    record.plugged = device.IsPlugged();
    record.path = device.Path();
}

void CVirtualInstrument::OnUnplugged()
{
    std::lock_guard<std::mutex> lock(m_lock);
    const std::shared_ptr<CVirtualDevice> device = m_device.lock();
    if (device && device->IsPlugged())
        return; // the departure of a device already replaced
    Record& record = m_core.GetRecord();
    record.plugged = false;
    record.opened = false;
    ++m_statusSerial;
    // A planned departure has already raised the generation, and ComeBack waits for exactly that
    // number. If LeaveForReboot went from 4 to 5, raising it again here would make it 6 and the
    // instrument would never return.
    if (m_departing)
        m_departing = false;
    else
        ++m_generation; // pulled out: what was planned for it is dropped
}

void CVirtualInstrument::OnOpened()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_core.GetRecord().opened = true;
    // Each opening gets its own serial, so ticks left over from an earlier one stop at their next
    // run.
    const uint64_t serial = ++m_statusSerial;
    SendStatusLocked();
    // The instant timeline sends just the packet above: its period is 0, and a tick would plan the
    // next without pause.
    if (m_timeline == Timeline::Realistic)
    {
        if (const std::shared_ptr<CVirtualDevice> device = m_device.lock())
        {
            std::weak_ptr<CVirtualInstrument> self = weak_from_this();
            device->After(DelaysFor(m_timeline).statusPeriod, [self, serial] {
                if (const auto instrument = self.lock())
                    instrument->StatusTick(serial);
            });
        }
    }
}

// Marking it closed makes SendFrame drop further replies, and the new serial ends the status
// ticks.
void CVirtualInstrument::OnClosed()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_core.GetRecord().opened = false;
    m_core.ForgetCorruption();
    ++m_statusSerial;
}

void CVirtualInstrument::OnBulkOut(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_core.Receive(bytes);
    // Runs after the message has been handled, so the failure hits a later transfer of the host
    // and not this one.
    ArmPortErrorLocked();
}

void CVirtualInstrument::ArmPortErrorLocked()
{
    if (!m_core.TakePortErrorDue())
        return;
    const std::shared_ptr<CVirtualDevice> device = m_device.lock();
    // Without a plugged device there is nothing to arm, and a failing open is meant for the device
    // after the next return. Both wait in m_portErrorPending until PlugDevice applies them.
    if (!device || !device->IsPlugged() || m_settings.exchangeFault.transfer == FailingTransfer::Open)
    {
        m_portErrorPending = true;
        return;
    }
    ApplyPortError(*device);
}

void CVirtualInstrument::ApplyPortError(CVirtualDevice& device)
{
    const int error = m_settings.exchangeFault.error;
    switch (m_settings.exchangeFault.transfer)
    {
    case FailingTransfer::BulkRead: device.FailNextRead(error); break;
    case FailingTransfer::BulkWrite: device.FailNextWrite(error); break;
    case FailingTransfer::InterruptFetch:
        // The packet queued next bypasses SendStatusLocked, so it goes out even when the queue is
        // full or the device is not open, and interruptPackets does not count it.
        device.FailNextInterruptFetch(error);
        // A packet, so that the host fetches.
        device.QueueInterrupt(m_core.StatusPacket(m_statusSequence++));
        break;
    case FailingTransfer::Open: device.FailNextTransferOpen(error); break;
    }
}

// The request itself is not looked at; each one counts as an exchange. Returning nullopt leaves
// the answer to the bus, while a ControlAnswer replaces it.
std::optional<Backends::Virtual::ControlAnswer> CVirtualInstrument::OnControl(const Olvar::USB::SetupPacket&)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const std::optional<FaultAction> fault = m_core.Exchange("control");
    ArmPortErrorLocked();
    if (!fault)
        return std::nullopt;
    switch (*fault)
    {
    case FaultAction::Mute: return Backends::Virtual::ControlAnswer{false, {}, Platform::Err::TimedOut};
    case FaultAction::CorruptReply: return Backends::Virtual::ControlAnswer{false, {}, 0};
    case FaultAction::Unplug: LeaveForGood(); break;
    case FaultAction::Replug: Replug(); break;
    default: break;
    }
    // Gone: the bus answers NoDevice.
    return std::nullopt;
}

// Replies leave one after another, as from a device that does one job at a time. Work of 40 ms
// begun at 0 keeps it busy until 40; a reply with 3 ms of work arriving at 10 starts at 40, ends
// at 43 and is delayed by 33. The caller must hold m_lock.
void CVirtualInstrument::SendFrame(std::vector<uint8_t> frame, std::chrono::milliseconds work)
{
    const std::shared_ptr<CVirtualDevice> device = m_device.lock();
    // A reply for a host that has closed the device would reach the next one to open it.
    if (!device || !m_core.GetRecord().opened)
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto start = std::max(now, m_busyUntil);
    m_busyUntil = start + Scaled(work);
    // Rounded up, so that a remainder of 0.4 ms still waits 1 ms instead of counting as due now.
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(m_busyUntil - now);
    if (delay.count() <= 0)
    {
        device->QueueBulkIn(std::move(frame));
        return;
    }
    std::weak_ptr<CVirtualInstrument> self = weak_from_this();
    const uint64_t generation = m_generation;
    device->After(delay, [self, generation, device, frame = std::move(frame)]() mutable {
        const auto instrument = self.lock();
        if (!instrument)
            return;
        std::lock_guard<std::mutex> lock(instrument->m_lock);
        // Checked again when the delay is over: the frame is dropped if the instrument has left,
        // been replugged or been closed by then.
        if (generation == instrument->m_generation && instrument->m_core.GetRecord().opened)
            device->QueueBulkIn(std::move(frame));
    });
}

// The generation is read but not raised, so replies already planned can still go out before the
// departure. Of two reboots planned in one generation, the first to leave raises the number and
// the second is dropped. The caller must hold m_lock.
void CVirtualInstrument::Reboot(RunningImage image)
{
    const std::shared_ptr<CVirtualDevice> device = m_device.lock();
    if (!device)
        return;
    std::weak_ptr<CVirtualInstrument> self = weak_from_this();
    const uint64_t generation = m_generation;
    device->After(Scaled(DelaysFor(Timeline::Realistic).leaveAfterReboot), [self, generation, image] {
        if (const auto instrument = self.lock())
            instrument->LeaveForReboot(generation, image);
    });
}

void CVirtualInstrument::LeaveForReboot(uint64_t generation, RunningImage image)
{
    std::shared_ptr<CVirtualDevice> device;
    uint64_t next = 0;
    std::optional<FaultAction> fault;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Unplugged or replugged since the reboot was asked for, so this departure no longer
        // applies. It is not counted as an exchange either.
        if (generation != m_generation)
            return;
        device = m_device.lock();
        if (!device || !device->IsPlugged())
            return;
        fault = m_core.Exchange("leave");
        ArmPortErrorLocked();
        if (fault == FaultAction::Mute)
            return; // hangs before it leaves
        if (fault == FaultAction::CorruptReply)
            m_core.CorruptNextReply();
        // Drops replies still waiting and gives ComeBack the number it has to find. Setting
        // m_departing keeps OnUnplugged from raising it again.
        next = ++m_generation;
        m_departing = true;
    }
    device->Unplug();
    if (m_trace)
        m_trace->Leave();
    if (fault == FaultAction::Unplug)
    {
        m_cableOut = true; // the cable was pulled as it left
        return;
    }
    std::weak_ptr<CVirtualInstrument> self = weak_from_this();
    if (fault == FaultAction::Replug)
    {
        // Goes through PlugIn instead of ComeBack, so the image asked for is forgotten and the
        // instrument starts as on power-on.
        device->After(std::chrono::milliseconds(0), [self] {
            if (const auto instrument = self.lock())
                instrument->PlugIn();
        });
        return;
    }
    device->After(Scaled(DelaysFor(Timeline::Realistic).absentForReboot), [self, next, image] {
        if (const auto instrument = self.lock())
            instrument->ComeBack(next, image);
    });
}

void CVirtualInstrument::ComeBack(uint64_t generation, RunningImage image)
{
    std::optional<FaultAction> fault;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A PlugIn or Unplug during the absence has raised the generation, and this return is
        // void.
        if (generation != m_generation)
            return;
        fault = m_core.Exchange("return");
        ArmPortErrorLocked();
        if (fault == FaultAction::Mute)
        {
            m_core.Mute(); // never comes back
            return;
        }
        if (fault == FaultAction::Unplug)
        {
            m_cableOut = true; // the cable was pulled while it was away
            return;
        }
        if (fault == FaultAction::CorruptReply)
            m_core.CorruptNextReply();
        // Boots before PlugDevice, so that the new device identifies itself with the new image.
        m_core.Boot(image);
    }
    PlugDevice();
    if (fault == FaultAction::Replug)
    {
        // Replug expects the lock to be held, whereas PlugDevice just above takes it itself; hence
        // the separate scope.
        std::lock_guard<std::mutex> lock(m_lock);
        Replug();
    }
}

// The caller must hold m_lock. Raising the generation voids pending replies and any planned
// return, so only PlugIn brings the instrument back.
void CVirtualInstrument::LeaveForGood()
{
    const std::shared_ptr<CVirtualDevice> device = m_device.lock();
    if (!device)
        return;
    ++m_generation;
    m_departing = true;
    m_cableOut = true;
    device->Unplug();
    if (m_trace)
        m_trace->Leave();
}

void CVirtualInstrument::Replug()
{
    LeaveForGood();
    // On the bus thread, after the departure has been handled.
    if (const std::shared_ptr<CVirtualDevice> device = m_device.lock())
    {
        std::weak_ptr<CVirtualInstrument> self = weak_from_this();
        // PlugIn cannot be called directly here: it locks m_lock, which the caller already holds.
        device->After(std::chrono::milliseconds(0), [self] {
            if (const auto instrument = self.lock())
                instrument->PlugIn();
        });
    }
}

void CVirtualInstrument::StatusChanged() { SendStatusLocked(); }

// Must be called without m_lock, which is taken below and by Identity. The settings for holder,
// node and permission are applied at each plug because they belong to the device, not to the
// instrument.
void CVirtualInstrument::PlugDevice()
{
    const std::shared_ptr<CVirtualDevice> device = m_bus.Plug(shared_from_this());
    if (m_settings.heldByOtherProgram)
        device->SetHeldByOtherProgram(true);
    if (!m_settings.deviceNode.empty())
        device->SetDeviceNode(m_settings.deviceNode);
    if (m_settings.noPermission)
        device->FailTransferOpen(Platform::Err::NoPermission);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_device = device;
        Record& record = m_core.GetRecord();
        record.plugged = device->IsPlugged();
        record.path = device->Path();
        // The exchange clears the flag, so a waiting failure is armed on one device only.
        if (std::exchange(m_portErrorPending, false))
            ApplyPortError(*device);
    }
    if (m_trace)
    {
        // Starts from the main identity and changes what sets the second interface apart. It is
        // set before plugging so that the bus finds it complete. The same object is plugged each
        // time, so its frame count runs on across reboots.
        DeviceIdentity identity = Identity();
        identity.interfaceClass = Olvar::USB::TraceClassGuid;
        identity.interfaceNumber = 1;
        identity.strings[identity.interfaceIndex] = "Trace";
        identity.SetWord(Olvar::USB::ModeRequest, 1);
        m_trace->SetIdentity(std::move(identity));
        m_trace->Plugged(m_bus.Plug(m_trace, TracePath(device->Path())));
    }
}

// With 8 packets waiting, the new one is dropped and the sequence number does not advance. The
// caller must hold m_lock.
void CVirtualInstrument::SendStatusLocked()
{
    const std::shared_ptr<CVirtualDevice> device = m_device.lock();
    if (!device || !m_core.GetRecord().opened || device->QueuedInterrupts() >= kMaxQueuedPackets)
        return;
    device->QueueInterrupt(m_core.StatusPacket(m_statusSequence++));
    ++m_core.GetRecord().interruptPackets;
}

// Each tick sends a packet and plans the next with the same serial; the chain ends once opening,
// closing or leaving has changed m_statusSerial.
void CVirtualInstrument::StatusTick(uint64_t serial)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (serial != m_statusSerial)
        return;
    SendStatusLocked();
    if (const std::shared_ptr<CVirtualDevice> device = m_device.lock())
    {
        std::weak_ptr<CVirtualInstrument> self = weak_from_this();
        device->After(DelaysFor(m_timeline).statusPeriod, [self, serial] {
            if (const auto instrument = self.lock())
                instrument->StatusTick(serial);
        });
    }
}

// All or nothing: 300 ms stays 300 ms on the realistic timeline and becomes 0 on the other.
std::chrono::milliseconds CVirtualInstrument::Scaled(std::chrono::milliseconds delay) const
{
    return m_timeline == Timeline::Realistic ? delay : std::chrono::milliseconds(0);
}
}
