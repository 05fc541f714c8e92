// The device factory: owns the USB manager, turns its reports about devices arriving, leaving
// and failing into events along its chain, and creates duplex streams on devices that fit a
// filter. One per process.
#pragma once

#include <cstdint>
#include <memory>

#include "olvar/EventHandlerEx.h"
#include "olvar/usb/IFactoryCallback.h"
#include "olvar/usb/Timing.h"
#include "olvar/usb/USBDeviceFilter.h"
#include "olvar/usb/USBEvents.h"

namespace Olvar::USB
{
class CStreamDuplex;
class CUSBMan;

// The chain: the handler given at construction (the sink) is its head; every port and stream
// is pushed in front of it, newest first. An EVT_DEVICE_ARRIVED thus reaches the newest stream
// first, travels on to older streams and ports while skipped, and ends at the sink.
//
// Destroy every stream and port before the factory; the sink must outlive it.
class CFactory : public CEventHandlerEx, public IFactoryCallback
{
public:
    static constexpr int SlotCount = 20;

    // Creates the manager with SlotCount slots and timing on the process's backend
    // (Olvar::USB::SetBackend) and schedules the first device scan.
    CFactory(wxEvtHandler* sink, int32_t id, const Timing& timing = {});
    // Destroys the manager (and with it the I/O threads) first.
    ~CFactory() override;

    // The process's factory while one exists.
    static CFactory* Get();

    // IFactoryCallback: post EVT_DEVICE_ARRIVED, EVT_DEVICE_REMOVED, EVT_DEVICE_ERROR. Error may
    // run on a worker thread.
    void DeviceArrived(int slot) override;
    void DeviceRemoved(int slot) override;
    void Error(const USBResult* result) override;

    // A stream bound to the first device (lowest slot) that matches filter, is not excluded and
    // not open; otherwise an unbound stream waiting for one, or nullptr when passive. The caller
    // owns the stream.
    CStreamDuplex* CreateStream(const USBDeviceFilter& filter, wxEvtHandler* port, int32_t id,
                                bool passive);
    // Keeps the slot's device from being chosen by CreateStream again.
    void ExcludeDevice(int slot);

    CUSBMan* GetManager() const { return m_manager.get(); }
    // The waits the factory was made with; the ports on it give them to their protocol objects.
    const Timing& GetTiming() const;

private:
    std::unique_ptr<CUSBMan> m_manager;
};
}
