// The libusb backend through libusb's real Linux code path, against usbfs devices that
// umockdev emulates for a virtual bus (the suite runs under umockdev's preload).
#pragma once

#include "Contract.h"
#include "UsbfsBridge.h"
#include "backends/libusb/LibusbBackend.h"

namespace ContractTest
{
// Devices plugged into a virtual bus reach the backend under test through the bridge and libusb,
// so a change on the bus shows only after the bridge has settled and the backend lists it. Plug
// and Unplug therefore poll the backend's own list, which is also where a device's path comes
// from. A second backend, made when first needed, plays the other program.
class CLibusbFixture
{
public:
    static constexpr const char* kName = "libusb";
    static constexpr bool kReplays = false;

    void SetUp()
    {
        m_bus = std::make_shared<CVirtualBus>(Timeline::Instant);
        m_bridge = std::make_unique<LibusbTest::CUsbfsBridge>(*m_bus);
        m_backend = NewBackend();
        ASSERT_TRUE(m_backend);
    }
    void TearDown()
    {
        // These handles were opened by m_other, so they are closed through it before it is
        // released. The backends then go before the bridge, and the bridge before the bus it was
        // built on.
        for (auto& [path, handle] : m_held)
            m_other->Close(handle);
        m_held.clear();
        m_other.reset();
        m_backend.reset();
        m_bridge.reset();
        m_bus.reset();
    }
    IUSBBackend& Backend() { return *m_backend; }

    CPlugged Plug()
    {
        // The path is known only from libusb's listing, so the new device is found as the entry
        // that was not there before the plug.
        const std::vector<std::string> before = Paths();
        CPlugged plugged;
        plugged.echo = std::make_shared<CEchoDevice>();
        plugged.device = m_bus->Plug(plugged.echo);
        EXPECT_TRUE(m_bridge->Settle());
        EXPECT_TRUE(Eventually([&] {
            for (const std::string& path : Paths())
                if (std::find(before.begin(), before.end(), path) == before.end())
                    plugged.path = path;
            return !plugged.path.empty();
        })) << "libusb never listed the new device";
        return plugged;
    }
    void Unplug(CPlugged& plugged)
    {
        plugged.device->Unplug();
        EXPECT_TRUE(m_bridge->Settle());
        EXPECT_TRUE(Eventually([&] {
            const std::vector<std::string> paths = Paths();
            return std::find(paths.begin(), paths.end(), plugged.path) == paths.end();
        }));
    }
    // Another program: a backend with a libusb context of its own claims the interface.
    void HoldElsewhere(CPlugged& plugged, bool held)
    {
        // Made once and kept for later calls, because the handles in m_held are valid only with
        // the backend that opened them.
        if (!m_other)
            m_other = NewBackend();
        if (held)
        {
            USBHandle handle = USBHandle::Invalid;
            ASSERT_EQ(m_other->Open(plugged.path, USBOpenMode::Transfer, handle), 0);
            m_held[plugged.path] = handle;
        }
        else
        {
            // Letting go needs an earlier call with held true for the same path, which stored the
            // handle.
            ASSERT_EQ(m_other->Close(m_held[plugged.path]), 0);
            m_held.erase(plugged.path);
        }
    }
    void Settle()
    {
        // The bus comes first, so that the bridge settles on what the bus has finished doing.
        m_bus->Settle();
        EXPECT_TRUE(m_bridge->Settle());
    }

private:
    static std::shared_ptr<IUSBBackend> NewBackend()
    {
        Backends::Libusb::CreatedBackend created = Backends::Libusb::CreateBackend({});
        EXPECT_TRUE(created.backend) << created.error;
        return created.backend;
    }
    std::vector<std::string> Paths()
    {
        std::vector<USBInterfaceEntry> entries;
        EXPECT_EQ(m_backend->EnumerateInterfaces(GenericClassGuid, entries), 0);
        std::vector<std::string> paths;
        for (const USBInterfaceEntry& entry : entries)
            paths.push_back(entry.path);
        return paths;
    }

    std::shared_ptr<CVirtualBus> m_bus;
    std::unique_ptr<LibusbTest::CUsbfsBridge> m_bridge;
    std::shared_ptr<IUSBBackend> m_backend;
    std::shared_ptr<IUSBBackend> m_other;
    std::map<std::string, USBHandle> m_held;
};
}
