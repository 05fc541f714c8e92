// The virtual bus itself as the backend.
#pragma once

#include "Contract.h"

namespace ContractTest
{
// Cases run straight on a CVirtualBus, made anew by SetUp, which is both the backend and the bus
// devices are plugged into. Plug reports the device's own path, and unplugging or holding goes to
// the device itself, with no polling in between.
class CVirtualFixture
{
public:
    static constexpr const char* kName = "virtual";
    static constexpr bool kReplays = false;

    void SetUp() { m_bus = std::make_shared<CVirtualBus>(Timeline::Instant); }
    void TearDown() { m_bus.reset(); }
    IUSBBackend& Backend() { return *m_bus; }

    CPlugged Plug()
    {
        CPlugged plugged;
        plugged.echo = std::make_shared<CEchoDevice>();
        plugged.device = m_bus->Plug(plugged.echo);
        plugged.path = plugged.device->Path();
        return plugged;
    }
    void Unplug(CPlugged& plugged) { plugged.device->Unplug(); }
    void HoldElsewhere(CPlugged& plugged, bool held) { plugged.device->SetHeldByOtherProgram(held); }
    void Settle() { m_bus->Settle(); }

private:
    std::shared_ptr<CVirtualBus> m_bus;
};
}
