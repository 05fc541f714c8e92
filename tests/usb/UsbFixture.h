// Test doubles for the manager's two clients (the device factory and a stream) and a fixture
// with a manager of 20 slots over a fresh virtual bus.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/virtual/VirtualBus.h"
#include "olvar/usb/USBMan.h"
#include "support/EventLoop.h"

namespace UsbTest
{
using namespace Olvar::USB;
using namespace Backends::Virtual;
using namespace std::chrono_literals;

class CFakeFactory : public IFactoryCallback
{
public:
    struct Report
    {
        enum Kind
        {
            Arrived,
            Removed,
            Error
        } kind;
        // Only Arrived and Removed carry a slot; Error stores -1 here, and the other two leave
        // result value-initialised.
        int slot;
        USBResult result;
    };

    void DeviceArrived(int slot) override { Add({Report::Arrived, slot, {}}); }
    void DeviceRemoved(int slot) override
    {
        // The hook runs before the removal is recorded and without m_lock held. It can call
        // Reports() or Slots() without deadlocking, and it does not yet see this removal there.
        if (onRemoved)
            onRemoved(slot);
        Add({Report::Removed, slot, {}});
    }
    void Error(const USBResult* result) override { Add({Report::Error, -1, *result}); }

    // Returns a copy made under the lock, so callers can walk it while other threads keep adding
    // reports. Slots() and Errors() filter such a copy and keep the order of arrival.
    std::vector<Report> Reports() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_reports;
    }
    std::vector<int> Slots(Report::Kind kind) const
    {
        std::vector<int> slots;
        for (const Report& report : Reports())
            if (report.kind == kind)
                slots.push_back(report.slot);
        return slots;
    }
    std::vector<USBResult> Errors() const
    {
        std::vector<USBResult> errors;
        for (const Report& report : Reports())
            if (report.kind == Report::Error)
                errors.push_back(report.result);
        return errors;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reports.clear();
    }

    std::function<void(int)> onRemoved;

private:
    void Add(const Report& report)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reports.push_back(report);
    }
    mutable std::mutex m_lock;
    std::vector<Report> m_reports;
};

// Records each stream callback by value, so the pointers passed in need not outlive the call.
// Tests then poll the counts or read the lists through Get.
class CFakeStream : public IStreamCallback
{
public:
    struct Write
    {
        USBResult result;
        uint32_t bytes;
        void* context;
        int32_t writeId;
    };
    struct Data
    {
        USBResult result;
        std::vector<uint8_t> bytes;
    };

    void OnInterrupt(const USBResult* result, const uint8_t* data, uint32_t length) override
    {
        size_t count = 0;
        {
            // The lock covers only the recording. It is released before the hook, because m_lock
            // is not recursive and a hook that calls Get would otherwise deadlock.
            std::lock_guard<std::mutex> lock(m_lock);
            // A null data pointer is stored as an empty packet, so a failure still takes an entry
            // and counts towards InterruptCount().
            interrupts.push_back({*result, data ? std::vector<uint8_t>(data, data + length)
                                                : std::vector<uint8_t>()});
            ++calls;
            // Taken under the same lock as the push, so the hook gets the number of its own entry:
            // 1 for the first packet or failure.
            count = interrupts.size();
        }
        if (onInterrupt)
            onInterrupt(count);
    }
    void OnRead(const USBResult* result, const uint8_t* data, uint32_t length) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            reads.push_back({*result, std::vector<uint8_t>(data, data + length)});
            ++calls;
        }
        if (onRead)
            onRead();
    }
    void OnWrite(const USBResult* result, uint32_t bytes, void* context, int32_t writeId) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        writes.push_back({*result, bytes, context, writeId});
        ++calls;
    }
    void OnError(const USBResult* result) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        errors.push_back(*result);
        ++calls;
    }
    void OnClose() override
    {
        // Runs before the close is counted, so a test that waits for closes to rise knows that the
        // hook has already returned.
        if (onClose)
            onClose();
        std::lock_guard<std::mutex> lock(m_lock);
        ++closes;
        ++calls;
    }

    // Copies one member under the lock, for example Get(&CFakeStream::closes). T has to be
    // copyable, which rules out calls; that one is atomic and can be read directly.
    template <typename T> T Get(T CFakeStream::*member) const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return this->*member;
    }
    size_t ReadCount() const { return Get(&CFakeStream::reads).size(); }
    size_t WriteCount() const { return Get(&CFakeStream::writes).size(); }
    size_t InterruptCount() const { return Get(&CFakeStream::interrupts).size(); }
    size_t ErrorCount() const { return Get(&CFakeStream::errors).size(); }

    // The callbacks append to these lists under m_lock, so read them through Get as long as
    // callbacks may still arrive.
    std::vector<Data> interrupts;
    std::vector<Data> reads;
    std::vector<Write> writes;
    std::vector<USBResult> errors;
    int closes = 0;
    // Total over all five callbacks, raised after the entry is stored. An unchanged value over
    // some period shows that no callback was recorded in it.
    std::atomic<int> calls{0};
    std::function<void()> onClose;
    // On the listener thread, after the count-th packet or failure was noted.
    std::function<void(size_t count)> onInterrupt;
    // On the completion thread, after the read was noted.
    std::function<void()> onRead;

private:
    mutable std::mutex m_lock;
};

// Waits on the calling thread without running the event loop (the I/O threads need no loop).
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of zero. It is polled about every millisecond on the calling thread and must do its
    // own locking.
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Gives a repeatable pattern in which neighbouring bytes differ by 7, modulo 256: Frame(4, 4) is
// 4, 11, 18, 25. Different seeds give different first bytes, so a test can tell which frame it
// received.
inline std::vector<uint8_t> Frame(size_t size, uint8_t seed)
{
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; ++i)
        frame[i] = static_cast<uint8_t>(seed + i * 7);
    return frame;
}

class CManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        bus = std::make_shared<CVirtualBus>(Timeline::Instant);
        SetBackend(bus);
    }
    void TearDown() override
    {
        // The manager goes first, while the backend is still installed and the factory and stream
        // it calls back still exist. Only then is the backend removed and this reference to the
        // bus dropped.
        manager.reset();
        SetBackend(nullptr);
        bus.reset();
    }

    // Creates the manager on first use, which leaves a test time to change timing or plug devices
    // beforehand. Later calls return the same object.
    CUSBMan& Manager()
    {
        if (!manager)
            manager = std::make_unique<CUSBMan>(&factory, 20, timing);
        return *manager;
    }

    std::shared_ptr<CEchoDevice> Model(DeviceIdentity identity = DeviceIdentity::Instrument())
    {
        return std::make_shared<CEchoDevice>(std::move(identity));
    }

    // Plugs a device and runs one scan at once; returns the device.
    std::shared_ptr<CVirtualDevice> PlugAndScan(std::shared_ptr<IDeviceModel> model)
    {
        auto device = bus->Plug(std::move(model));
        Manager().RefreshDevices();
        return device;
    }

    // A device in slot 0, opened by stream.
    std::shared_ptr<CVirtualDevice> OpenEcho(std::shared_ptr<CEchoDevice> model = nullptr)
    {
        // Kept in echo so that the test can reach the model behind the opened device, including a
        // default one made here.
        echo = model ? model : Model();
        auto device = PlugAndScan(echo);
        // Holds when this is the first device the manager finds. It is an EXPECT because gtest's
        // ASSERT macros need a function returning void, so a failure is recorded and OpenPort is
        // still tried.
        EXPECT_TRUE(Manager().SlotInUse(0));
        Manager().OpenPort(0, &stream, true);
        return device;
    }

    // Turns a thrown XUSBException into its result so that tests can compare it. An action that
    // does not throw yields Success with 0, and other exception types pass through to the test.
    static USBResult Raised(const std::function<void()>& action)
    {
        try
        {
            action();
        }
        catch (const XUSBException& failure)
        {
            return failure.GetResult();
        }
        return {USBResult::Success, 0};
    }

    std::shared_ptr<CVirtualBus> bus;
    CFakeFactory factory;
    Timing timing; // the manager's, set before it is made
    CFakeStream stream;
    std::shared_ptr<CEchoDevice> echo;
    // Declared last, so it is destroyed before the factory, timing and stream above it even if
    // TearDown did not reset it.
    std::unique_ptr<CUSBMan> manager;
};
}
