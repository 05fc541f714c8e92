// The maker's driver backend over the test driver, which answers from a virtual bus.
#pragma once

#include "Contract.h"
#include "TestDriver.h"
#include "backends/windriver/DriverBackend.h"

namespace ContractTest
{
class CDriverFixture
{
public:
    static constexpr const char* kName = "driver";
    static constexpr bool kReplays = false;

    void SetUp()
    {
        m_bus = std::make_shared<CVirtualBus>(Timeline::Instant);
        m_driver = std::make_unique<WinDriverTest::CTestDriver>(m_bus);
        Backends::WinDriver::CreatedBackend created =
            Backends::WinDriver::CreateBackend(WinDriverTest::CTestDriver::Calls());
        ASSERT_TRUE(created.backend) << created.error;
        m_backend = created.backend;
    }
    void TearDown()
    {
        // The backend closes what is open and ends its window before the driver goes.
        m_backend.reset();
        if (m_driver)
        {
            EXPECT_EQ(m_driver->OpenFiles(), 0);
            EXPECT_EQ(m_driver->Registrations(), 0);
            EXPECT_EQ(m_driver->StrayPortNotices(), 0) << "a request's completion reached the port";
            EXPECT_TRUE(m_driver->Strict()) << testing::PrintToString(m_driver->Misuses());
        }
        m_driver.reset();
        m_bus.reset();
    }
    IUSBBackend& Backend() { return *m_backend; }

    CPlugged Plug()
    {
        CPlugged plugged;
        plugged.echo = std::make_shared<CEchoDevice>();
        plugged.device = m_bus->Plug(plugged.echo);
        plugged.path = WinDriverTest::CTestDriver::InterfacePath(plugged.device->Path(), GenericClassGuid);
        return plugged;
    }
    void Unplug(CPlugged& plugged) { plugged.device->Unplug(); }
    // The driver answers access denied, as for a file another program has open.
    void HoldElsewhere(CPlugged& plugged, bool held) { plugged.device->SetHeldByOtherProgram(held); }
    void Settle() { m_bus->Settle(); }

private:
    std::shared_ptr<CVirtualBus> m_bus;
    std::unique_ptr<WinDriverTest::CTestDriver> m_driver;
    std::shared_ptr<IUSBBackend> m_backend;
};
}
