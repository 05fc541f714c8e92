// What every backend fixture of the contract suite offers, and the helpers its cases share.
//
// A fixture (one per backend) is a plain class with:
//   static constexpr const char* kName;          the backend, in the cases' names
//   void SetUp(); void TearDown();                 around each case (gtest assertions allowed)
//   Olvar::USB::IUSBBackend& Backend();
//   CPlugged Plug();                               an echo device, listed once this returns
//   void Unplug(CPlugged&);                        gone, and listed no more
//   void HoldElsewhere(CPlugged&, bool held);      another program takes (or lets go of) it
//   void Settle();                                 the bus and the backend have nothing due
//   static constexpr bool kReplays;                true: a case runs twice, recording, then
//                                                  replaying (see ReplayFixture.h)
// The per-OS header ContractBackends.h names the fixtures this system has.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/virtual/VirtualBus.h"
#include "olvar/usb/USBBackend.h"
#include "platform/WaitableEvent.h"
#include "support/EventLoop.h"

namespace ContractTest
{
using namespace Backends::Virtual;
using namespace Olvar::USB;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct CPlugged
{
    std::string path; // as the backend lists it
    std::shared_ptr<CEchoDevice> echo;
    std::shared_ptr<CVirtualDevice> device;
};

inline Bytes FrameOf(size_t size, uint8_t seed)
{
    Bytes frame(size);
    for (size_t i = 0; i < size; ++i)
        frame[i] = static_cast<uint8_t>(seed + i * 7);
    return frame;
}

// A guard against a hang, never a measurement: the event loop runs meanwhile.
inline bool Eventually(const std::function<bool()>& done)
{
    return TestSupport::RunUntil(done, std::chrono::seconds(30));
}

// Set on the calling thread while it is inside a submit, so that a sink can tell a completion
// posted from inside the call.
inline thread_local bool t_inSubmit = false;
class CInSubmit
{
public:
    CInSubmit() { t_inSubmit = true; }
    ~CInSubmit() { t_inSubmit = false; }
    CInSubmit(const CInSubmit&) = delete;
    CInSubmit& operator=(const CInSubmit&) = delete;
};

class CSink final : public IUSBCompletionSink
{
public:
    void Post(const USBCompletion& completion) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_seen.push_back(completion);
        if (t_inSubmit)
            ++m_fromInsideSubmit;
    }
    std::vector<USBCompletion> Seen() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }
    size_t Count() const { return Seen().size(); }
    bool WaitForCount(size_t count) const
    {
        return Eventually([&] { return Count() >= count; });
    }
    std::optional<USBCompletion> Of(USBTransfer transfer) const
    {
        for (const USBCompletion& completion : Seen())
            if (completion.transfer == transfer)
                return completion;
        return std::nullopt;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_seen.clear();
        m_fromInsideSubmit = 0;
    }
    int FromInsideSubmit() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_fromInsideSubmit;
    }

private:
    mutable std::mutex m_lock;
    std::vector<USBCompletion> m_seen;
    int m_fromInsideSubmit = 0;
};

class CCountingListener final : public IUSBBackendListener
{
public:
    void OnDevicesChanged() override { ++changes; }
    void OnPowerEvent(USBPowerEvent) override {}
    std::atomic<int> changes{0};
};

// Whether the event is set now, without waiting; takes it back to unset if it was.
inline bool IsSet(const Platform::CWaitableEvent& event)
{
    static const Platform::CWaitableEvent always;
    always.Set();
    std::size_t index = 99;
    EXPECT_EQ(Platform::WaitForAnyEvent({event.Native(), always.Native()}, index), 0);
    return index == 0;
}

template <class Fixture>
class CContract : public testing::Test
{
public: // the cases' bodies take the fixture as an argument

    void SetUp() override { f.SetUp(); }
    void TearDown() override { f.TearDown(); }

    IUSBBackend& Backend() { return f.Backend(); }

    // Runs a case's body (which takes this fixture): once, or for a replaying backend once
    // over the recorder and once over the replay of what it recorded.
    template <class Body>
    void Run(Body body)
    {
        if constexpr (Fixture::kReplays)
        {
            body(*this);
            if (testing::Test::HasFailure())
                return;
            f.StartReplay();
            sink.Reset();
            std::fill(readBuffer.begin(), readBuffer.end(), uint8_t{0});
        }
        body(*this);
    }
    // What the case does to the device itself; a replay has no device but the recorded one.
    template <class Action>
    void OnDevice(CPlugged& plugged, Action action)
    {
        if (plugged.device)
            action(*plugged.device);
    }

    // A plugged echo device opened for transfers, its completions bound to sink with key 5.
    USBHandle OpenEcho(CPlugged& plugged)
    {
        plugged = f.Plug();
        USBHandle handle = USBHandle::Invalid;
        EXPECT_EQ(Backend().Open(plugged.path, USBOpenMode::Transfer, handle), 0);
        EXPECT_EQ(Backend().BindCompletions(handle, &sink, 5), 0);
        return handle;
    }
    int SubmitRead(USBHandle handle)
    {
        CInSubmit inside;
        return Backend().SubmitBulkRead(handle, readBuffer.data(), TransferBufferSize);
    }
    int SubmitWrite(USBHandle handle, const Bytes& frame)
    {
        CInSubmit inside;
        return Backend().SubmitBulkWrite(handle, frame.data(), static_cast<uint32_t>(frame.size()));
    }
    Bytes ReadBytes(uint32_t count) const { return Bytes(readBuffer.begin(), readBuffer.begin() + count); }

    Fixture f;
    CSink sink;
    Bytes readBuffer = Bytes(TransferBufferSize);
};

struct CBackendName
{
    template <class Fixture>
    static std::string GetName(int)
    {
        return std::string("contract_") + Fixture::kName;
    }
};
}
