// The driver backend over the test driver over a fresh virtual bus.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestDriver.h"
#include "backends/virtual/VirtualBus.h"
#include "backends/windriver/DriverBackend.h"
#include "olvar/usb/USBBackend.h"

namespace WinDriverTest
{
using namespace Backends::Virtual;
using namespace Olvar::USB;

// Completions as a sink receives them, with the thread each arrived on.
class CCompletions final : public IUSBCompletionSink
{
public:
    void Post(const USBCompletion& completion) override
    {
        // Read on the calling thread, because the priority wanted is that of the thread that
        // delivers the completion, not of the one that inspects it later.
        const int priority = ::GetThreadPriority(::GetCurrentThread());
        std::lock_guard<std::mutex> guard(m_lock);
        // The three lists grow together under one lock, so the same index in each describes the
        // same completion.
        m_seen.push_back(completion);
        m_threads.push_back(std::this_thread::get_id());
        m_priorities.push_back(priority);
    }
    std::vector<USBCompletion> Seen() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }
    std::vector<std::thread::id> Threads() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_threads;
    }
    std::vector<int> Priorities() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_priorities;
    }
    // Takes the lock through Seen, so it must not be called with the lock held: the mutex is not
    // recursive.
    size_t Count() const { return Seen().size(); }

private:
    mutable std::mutex m_lock;
    std::vector<USBCompletion> m_seen;
    std::vector<std::thread::id> m_threads;
    std::vector<int> m_priorities;
};

class CWinDriverTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Built from the bottom up: the driver needs the bus, and the backend's calls land in the
        // driver. TearDown goes the other way.
        bus = std::make_shared<CVirtualBus>(Timeline::Instant);
        driver = std::make_unique<CTestDriver>(bus);
        Backends::WinDriver::CreatedBackend created = Backends::WinDriver::CreateBackend(CTestDriver::Calls());
        ASSERT_TRUE(created.backend) << created.error;
        backend = created.backend;
    }
    void TearDown() override
    {
        // The backend closes what is open and ends its window before the driver goes.
        SetBackend(nullptr);
        // Gives up the fixture's reference. The backend ends only with its last one, so a copy
        // kept elsewhere would leave files and registrations open for the counts below.
        backend.reset();
        if (driver)
        {
            EXPECT_EQ(driver->OpenFiles(), 0);
            EXPECT_EQ(driver->OpenSets(), 0);
            EXPECT_EQ(driver->Registrations(), 0);
            EXPECT_EQ(driver->StrayPortNotices(), 0) << "a request's completion reached the port";
            // Misuses noted during the test fail it here, even when its own expectations held.
            EXPECT_TRUE(driver->Strict()) << testing::PrintToString(driver->Misuses());
        }
        driver.reset();
        bus.reset();
    }

    // The path depends on the interface class, so a device of another class than the generic one
    // needs its class passed.
    static std::string PathOf(const std::shared_ptr<CVirtualDevice>& device, const Guid& cls = GenericClassGuid)
    {
        return CTestDriver::InterfacePath(device->Path(), cls);
    }

    std::shared_ptr<CVirtualBus> bus;
    std::unique_ptr<CTestDriver> driver;
    std::shared_ptr<IUSBBackend> backend;
};
}
