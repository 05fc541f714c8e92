// A Vorla Ostrel 3 on the virtual USB bus, as strict as the real one.
//
//     Backends::Virtual::CVirtualBus bus(Backends::Virtual::Timeline::Instant);
//     auto synth = Instrument::CVirtualInstrument::Plug(bus, Instrument::Scenario("normal"));
//     ... drive it from the host side ...
//     Instrument::Record record = synth->GetRecord();
//
// Plug powers the instrument on and plugs it into the bus: it runs its OS (or its update
// loader, Settings::startsInLoader) and answers the driver's requests, the vendor requests and
// the string descriptors from its identity, then the control protocol in its OS and the
// control, image-transfer and user-interface protocols in its loader, one frame per bulk
// transfer each way. A reboot request makes it leave the bus and come back as a new device
// (a new path) running the image asked for. A good update is unpacked and reported after the
// next restart (the identity's osVersion and osBuild, CRpyVersionSpec). While a host holds it
// open it queues a small status packet on the interrupt pipe (InstrumentCore.h gives the
// layout): at the opening and at each step of an update, and every half second on the
// realistic timeline.
//
// Timeline: Instant (tests) has no delays; Realistic (demo, --virtual) leaves the bus 0.3 s
// after a reboot request, comes back 1.5 s later, takes 40 ms per erased block and 3 ms per
// data block. By default the bus's own timeline; an instant bus makes every delay 0 anyway.
//
// Threads: the bus calls the model on its thread; every public operation may be called from
// any thread while the bus exists. GetRecord returns a copy taken under the instrument's lock.
// Destroy the instrument's last user before the bus, or keep the bus alive while any
// operation may still be called.
#pragma once

#include "backends/virtual/VirtualBus.h"
#include "instrument/InstrumentCore.h"
#include "instrument/Record.h"
#include "instrument/Settings.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Instrument
{
using Backends::Virtual::Timeline;

class CTraceInterface;

class CVirtualInstrument final : public Backends::Virtual::IDeviceModel,
                                 public std::enable_shared_from_this<CVirtualInstrument>,
                                 private ICoreOutput
{
public:
    // Makes an instrument with the settings, powers it on and plugs it in.
    static std::shared_ptr<CVirtualInstrument> Plug(Backends::Virtual::CVirtualBus& bus,
                                                    Settings settings = Settings(),
                                                    std::optional<Timeline> timeline = std::nullopt);
    ~CVirtualInstrument() override;
    CVirtualInstrument(const CVirtualInstrument&) = delete;
    CVirtualInstrument& operator=(const CVirtualInstrument&) = delete;

    Record GetRecord() const;
    RunningImage Running() const;
    bool IsPlugged() const;
    bool IsOpened() const;
    // Hung: it answers nothing until it starts again (a fault).
    bool IsMuted() const;
    // The current device's path ("" while off the bus).
    std::string Path() const;
    // The current device (nullptr while off the bus).
    std::shared_ptr<Backends::Virtual::CVirtualDevice> Device() const;
    const Settings& GetSettings() const { return m_settings; }
    Timeline GetTimeline() const { return m_timeline; }

    // The cable is pulled: the instrument leaves the bus now; a reboot under way is dropped,
    // and while the instrument is away for one it does not come back: the cable stays out
    // until PlugIn.
    void Unplug();
    // The instrument left the bus through a fault (a pulled cable) and has not been plugged in
    // again since.
    bool IsCableOut() const { return m_cableOut.load(); }
    // The cable is plugged in again: the instrument starts as on power-on (its OS, or its
    // loader with startsInLoader), with what its flash holds. Nothing when already plugged.
    void PlugIn();
    // The settings' exchange fault has had its run: what follows (a new program, a second
    // update) meets a healthy instrument, even where the run ended before that exchange.
    void EndExchangeFault();

    // IDeviceModel
    Backends::Virtual::DeviceIdentity Identity() const override;
    void OnPlugged(Backends::Virtual::CVirtualDevice& device) override;
    void OnUnplugged() override;
    void OnOpened() override;
    void OnClosed() override;
    void OnBulkOut(const std::vector<uint8_t>& bytes) override;
    std::optional<Backends::Virtual::ControlAnswer> OnControl(const Olvar::USB::SetupPacket& setup) override;

private:
    CVirtualInstrument(Backends::Virtual::CVirtualBus& bus, Settings settings, Timeline timeline);

    // ICoreOutput, with m_lock held.
    void SendFrame(std::vector<uint8_t> frame, std::chrono::milliseconds work) override;
    void Reboot(RunningImage image) override;
    void LeaveForGood() override;
    void Replug() override;
    void StatusChanged() override;

    // Without m_lock: the bus asks Identity while plugging.
    void PlugDevice();
    void LeaveForReboot(uint64_t generation, RunningImage image);
    void ComeBack(uint64_t generation, RunningImage image);
    void SendStatusLocked();
    // With m_lock held: a PortError that came due fails the host's next transfer of its kind,
    // on the current device or, when there is none or it is an opening, on the next one.
    void ArmPortErrorLocked();
    void ApplyPortError(Backends::Virtual::CVirtualDevice& device);
    void StatusTick(uint64_t serial);
    std::chrono::milliseconds Scaled(std::chrono::milliseconds delay) const;

    Backends::Virtual::CVirtualBus& m_bus;
    const Settings m_settings;
    const Timeline m_timeline;
    const std::shared_ptr<CTraceInterface> m_trace; // nullptr without a trace interface

    mutable std::mutex m_lock;
    CInstrumentCore m_core;
    std::weak_ptr<Backends::Virtual::CVirtualDevice> m_device;
    // Changes at every arrival and departure: work planned for one device is dropped when
    // it comes due for another.
    uint64_t m_generation = 0;
    bool m_departing = false; // the next departure is our own (a reboot, a pulled cable)
    bool m_portErrorPending = false; // for the next device
    std::atomic<bool> m_cableOut{false};
    uint64_t m_statusSerial = 0; // changes at every open and close
    uint16_t m_statusSequence = 0;
    std::chrono::steady_clock::time_point m_busyUntil{};
};
}
