// A device's answers during identification, read by the USB manager over the virtual bus:
// the driver's requests (identification text, string indices, interface number) and every
// control transfer (device and string descriptors, the vendor requests for mode, versions,
// message buffer size and description). The manager finds the device, identifies it, tells
// its client, then sees it leave.
//
// Input: a byte of flags, then the driver's answers (the identification text as a length
// byte and its bytes, the interface number, the four string indices, the product id), then
// one record per control transfer the manager makes, in order: a byte whose bit 0 lets the
// bus answer from the identity (as an instrument would), bit 1 stalls, and otherwise a length
// byte and that many answer bytes (cut to the request's length, as a device's answer is).
#include "FuzzInput.h"
#include "Toolkit.h"

#include "backends/virtual/VirtualBus.h"
#include "olvar/usb/IFactoryCallback.h"
#include "olvar/usb/USBDriver.h"
#include "olvar/usb/USBMan.h"


#include <cstdlib>
#include <memory>
#include <mutex>

namespace
{
using namespace Backends::Virtual;

class Factory final : public Olvar::USB::IFactoryCallback
{
public:
    void DeviceArrived(int slot) override { arrived += slot >= 0; }
    void DeviceRemoved(int slot) override { removed += slot >= 0; }
    void Error(const Olvar::USB::USBResult* result) override { errors += result != nullptr; }
    int arrived = 0;
    int removed = 0;
    int errors = 0;
};

class AnsweringDevice final : public IDeviceModel
{
public:
    AnsweringDevice(DeviceIdentity identity, Fuzz::Input& in) : m_identity(std::move(identity)), m_in(in) {}

    DeviceIdentity Identity() const override { return m_identity; }
    void OnBulkOut(const std::vector<uint8_t>&) override {}
    std::optional<ControlAnswer> OnControl(const SetupPacket&) override
    {
        // The manager waits for each transfer on its own thread; the lock only says so.
        std::lock_guard<std::mutex> lock(m_lock);
        const uint8_t how = m_in.Byte();
        if (how & 1)
            return std::nullopt;
        ControlAnswer answer;
        answer.stall = (how & 2) != 0;
        if (!answer.stall)
            answer.data = m_in.Take(m_in.Byte());
        return answer;
    }

private:
    DeviceIdentity m_identity;
    std::mutex m_lock;
    Fuzz::Input& m_in;
};

std::shared_ptr<CVirtualBus> g_bus;
Factory* g_factory = nullptr;
Olvar::USB::CUSBMan* g_manager = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartToolkitOnce();
    g_bus = std::make_shared<CVirtualBus>(Timeline::Instant);
    Olvar::USB::SetBackend(g_bus);
    static Factory factory;
    static Olvar::USB::CUSBMan manager(&factory, 20);
    g_factory = &factory;
    g_manager = &manager;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    DeviceIdentity identity = DeviceIdentity::Instrument();
    static constexpr Olvar::USB::Guid kClasses[] = {Olvar::USB::GenericClassGuid, Olvar::USB::TraceClassGuid,
                                                    Olvar::USB::MaskelG2ClassGuid, Olvar::USB::LegacyOstrelClassGuid};
    identity.interfaceClass = kClasses[flags & 3];
    if (flags & 4)
        identity.driverText.reset();
    else
    {
        const std::vector<uint8_t> text = in.Take(in.Byte());
        identity.driverText = std::string(text.begin(), text.end());
    }
    if (flags & 8)
        identity.interfaceNumber.reset();
    else
        identity.interfaceNumber = in.Word();
    identity.deviceDescriptorFails = (flags & 16) != 0;
    identity.manufacturerIndex = in.Byte();
    identity.productIndex = in.Byte();
    identity.serialIndex = in.Byte();
    identity.interfaceIndex = in.Byte();
    identity.productId = in.Word();

    const auto device = g_bus->Plug(std::make_shared<AnsweringDevice>(std::move(identity), in));
    g_manager->RefreshDevices();
    g_bus->Unplug(device);
    g_manager->RefreshDevices();
    g_bus->Settle();
    // The bus's change notices, queued for the main loop: handled now, so they do not pile up.
    wxTheApp->ProcessPendingEvents();
    return 0;
}
