// The host side for the instrument tests: the virtual bus's backend interface used directly
// (open, bind completions, one bulk read outstanding, bulk writes) with a USB-framing port
// and one recording protocol object per protocol. Every exchange waits until the bus has
// nothing left to do, so on the instant timeline everything the instrument answered has
// arrived when it returns, and "no answer" can be told without waiting for time to pass.
#pragma once

#include "backends/virtual/VirtualBus.h"
#include "instrument/VirtualInstrument.h"
#include "tarka/port/MsgBase.h"
#include "tarka/port/PortUSBBase.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace InstrumentTest
{
using Bytes = std::vector<uint8_t>;

// A decoded message from the instrument: its class name and fields in wire order.
struct Reply
{
    uint32_t protocol = 0;
    std::string name;
    std::vector<uint32_t> fields;
    bool operator==(const Reply&) const = default;
};

// What identification reads from a device, as the manager would ask it.
struct Identification
{
    int openError = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t interfaceNumber = 0xFFFF;
    std::map<uint8_t, Bytes> vendor; // answers by request number, as many bytes as came
    std::string manufacturer, product, serial, interfaceName;

    uint16_t Word(uint8_t request) const;
    uint32_t MessageBufferSize() const;
    std::string Description() const;
};

class CProtocols;

class CHost final : public Tarka::Port::CPortUSBBase, private Olvar::USB::IUSBCompletionSink
{
public:
    explicit CHost(Backends::Virtual::CVirtualBus& bus);
    ~CHost() override;

    Identification Identify(const std::string& path);

    // Opens the device for transfers and starts the first read; returns the backend's error.
    int Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_handle != Olvar::USB::USBHandle::Invalid; }
    // One queued interrupt packet (empty when none is queued).
    Bytes FetchPacket();
    // A read ended because the device left the bus.
    bool DeviceLeft() const { return m_left; }

    // Protocol objects to build messages with (version 0, 1, 1 as the host sends them).
    Tarka::Port::CProtocolBase& Ctrl();
    Tarka::Port::CProtocolBase& IT();
    Tarka::Port::CProtocolBase& UI();

    // Sends the message (or raw bytes as one transfer) and returns what came back, decoded.
    std::vector<Reply> Exchange(Tarka::Port::CMsgBase& message);
    std::vector<Reply> ExchangeRaw(const Bytes& transfer);
    // The bus settles and what arrived meanwhile is decoded.
    std::vector<Reply> Collect();

    // Every transfer the instrument sent and the framing result of each (0 = decoded).
    const std::vector<Bytes>& Frames() const { return m_frames; }
    const std::vector<uint32_t>& FrameResults() const { return m_results; }

    // Follows the instrument through a reboot: waits until it has left, closes, waits until
    // it is back (on the realistic timeline too) and opens it again. False when it did not
    // leave or come back.
    bool FollowReboot(const Instrument::CVirtualInstrument& instrument);

    // Waits, letting the bus run, until done() or a generous limit; returns done().
    bool WaitFor(const std::function<bool()>& done);

    // Port
    int SendSync(Tarka::Port::CProtocolBase* protocol, Tarka::Port::CBitStream& stream) override;
    int Send(Tarka::Port::CProtocolBase* protocol, Tarka::Port::CBitStream& stream) override;
    void SetParameter(uint32_t, uint32_t) override {}
    int GetParameter(uint32_t, uint32_t*) override { return -1; }
    void Flush() override {}
    uint32_t GetMaxMessageSize() const override { return 200000; }
    std::string GetTransportErrorText(const Tarka::Port::PortError&) const override { return {}; }

    void AddReply(Reply reply) { m_replies.push_back(std::move(reply)); }

private:
    void Post(const Olvar::USB::USBCompletion& completion) override;
    void Drain();
    void SubmitRead();

    Backends::Virtual::CVirtualBus& m_bus;
    std::unique_ptr<CProtocols> m_protocols;
    Olvar::USB::USBHandle m_handle = Olvar::USB::USBHandle::Invalid;
    bool m_readPending = false;
    bool m_left = false;
    Bytes m_readBuffer;
    Bytes m_writeBuffer;
    Bytes m_encodeBuffer;

    std::mutex m_lock;
    std::deque<Olvar::USB::USBCompletion> m_completions;

    std::vector<Reply> m_replies;
    std::vector<Bytes> m_frames;
    std::vector<uint32_t> m_results;
};

// A whole update from the host side, stop and wait, the way the program does it: each step
// is taken only after the previous one was acknowledged with 0.
struct UpdateOutcome
{
    bool completed = false;
    std::string stoppedAt; // the request that got no good answer
    std::vector<Reply> lastReplies;
    int erases = 0;
    int dataBlocks = 0;
};

struct UpdateOptions
{
    uint32_t blockSize = 4074; // data bytes per CReqXfrData (a 4,096-byte message buffer)
    bool useDisplay = true;
};

UpdateOutcome RunUpdate(CHost& host, std::span<const uint8_t> image, UpdateOptions options = {});

// The first reply of a protocol with that name, or nullopt.
std::optional<Reply> Find(const std::vector<Reply>& replies, uint32_t protocol, const std::string& name);

constexpr uint32_t kCtrl = 7;
constexpr uint32_t kIT = 2;
constexpr uint32_t kUI = 6;
}
