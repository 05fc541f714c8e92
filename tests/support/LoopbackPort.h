// A pair of ports joined back to back, for testing protocol logic without USB: a host-side
// protocol object registered on Host() and an instrument-side one on Instrument() exchange
// real frames (USB framing, CRC and all) through Send and ReceiveMessage.
//
// Frames wait in one queue, in the order they were sent, until they are delivered:
// - kManual (the default): only when the test calls DeliverOne or DeliverAll, so a test
//   decides exactly when each answer arrives and nothing depends on timing;
// - kEventLoop: each frame is delivered from the main thread's event loop after the send
//   (wx CallAfter), for tests that run the loop anyway (reply timers).
// A frame is delivered in an exactly sized heap copy, so that a decoder reading past it is
// caught by AddressSanitizer. As the USB port does, a delivery whose ReceiveMessage fails
// is reported to the receiving port's protocol objects with NotifyError({code, 0}), and a
// failed send is reported with NotifyError before Send returns -1.
#pragma once

#include "tarka/port/PortUSBBase.h"

#include <wx/event.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport
{
class CLoopbackLink;

class CLoopbackPort final : public Tarka::Port::CPortUSBBase
{
public:
    using Bytes = std::vector<uint8_t>;
    // Sees every outgoing frame after it was recorded; may change it; false drops it (a frame
    // lost on the way).
    using SendHook = std::function<bool(Bytes& frame)>;

    CLoopbackPort(CLoopbackLink& link, uint32_t maxMessageSize);

    // Like the USB port: a protocol object registered while the port is open learns it at once.
    uint32_t RegisterProtocol(Tarka::Port::CProtocolBase* protocol) override;
    int SendSync(Tarka::Port::CProtocolBase* protocol, Tarka::Port::CBitStream& stream) override;
    int Send(Tarka::Port::CProtocolBase* protocol, Tarka::Port::CBitStream& stream) override;
    void SetParameter(uint32_t parameter, uint32_t value) override;
    int GetParameter(uint32_t parameter, uint32_t* value) override;
    void Flush() override;
    uint32_t GetMaxMessageSize() const override;
    std::string GetTransportErrorText(const Tarka::Port::PortError& error) const override;
    void ReadHeader(Tarka::Port::CProtocolBase* protocol, Tarka::Port::CBitStream& stream,
                    uint32_t messageId, Tarka::Port::MsgHeader* header) override;
    void WriteHeader(Tarka::Port::CProtocolBase* protocol, Tarka::Port::CBitStream& stream,
                     uint32_t messageId, bool* sevenBit) override;

    void SetMaxMessageSize(uint32_t bytes) { m_maxMessageSize = bytes; }
    // Makes the port ask encoders for the 7-bit-clean field forms and tell decoders that
    // received payloads use them (the USB port never does).
    void SetSevenBit(bool sevenBit) { m_sevenBit = sevenBit; }
    bool IsOpen() const { return m_open; }
    CLoopbackPort& Peer();

    // The next count sends fail with this error (reported, then -1).
    void FailSends(uint32_t count,
                   Tarka::Port::PortError error = {Tarka::Port::kPortSendFailed, 0});
    void SetSendHook(SendHook hook) { m_sendHook = std::move(hook); }

    // Queues raw bytes as if this port had received them.
    void Inject(Bytes bytes);
    // Receives raw bytes at once, as the USB port does for a completed read; returns the
    // result of ReceiveMessage (and reports a nonzero one).
    uint32_t ReceiveNow(const Bytes& bytes);

    // Every frame this port sent (before the hook), and every ReceiveMessage result.
    const std::vector<Bytes>& SentFrames() const { return m_sent; }
    const std::vector<uint32_t>& ReceiveResults() const { return m_results; }
    void ClearRecords();

private:
    friend class CLoopbackLink;
    int Refuse(const Tarka::Port::PortError& error);

    CLoopbackLink& m_link;
    uint32_t m_maxMessageSize;
    bool m_open = false;
    bool m_sevenBit = false;
    uint32_t m_failures = 0;
    Tarka::Port::PortError m_failure{};
    SendHook m_sendHook;
    std::vector<Bytes> m_sent;
    std::vector<uint32_t> m_results;
};

class CLoopbackLink
{
public:
    enum class Delivery
    {
        kManual,
        kEventLoop,
    };

    explicit CLoopbackLink(uint32_t maxMessageSize = 4096, Delivery delivery = Delivery::kManual);
    CLoopbackLink(const CLoopbackLink&) = delete;
    CLoopbackLink& operator=(const CLoopbackLink&) = delete;
    ~CLoopbackLink();

    CLoopbackPort& Host() { return m_host; }
    CLoopbackPort& Instrument() { return m_instrument; }

    // Both ports open (every registered object gets OnPortOpened) or close (OnPortClosed).
    // Frames sent to a closed port are refused; frames queued for it are dropped on delivery.
    void Open();
    void Close();

    void SetDelivery(Delivery delivery);
    // Delivers the oldest queued frame; false when none was queued.
    bool DeliverOne();
    // Delivers until the queue is empty (answers sent during delivery included) or limit
    // frames were delivered; returns how many.
    size_t DeliverAll(size_t limit = 1000000);
    size_t Pending() const { return m_queue.size(); }

private:
    friend class CLoopbackPort;
    struct Frame
    {
        CLoopbackPort* to;
        CLoopbackPort* from; // nullptr for injected bytes
        Tarka::Port::CProtocolBase* sender;
        int ticket;
        CLoopbackPort::Bytes bytes;
    };
    void Queue(Frame frame);

    CLoopbackPort m_host;
    CLoopbackPort m_instrument;
    Delivery m_delivery;
    int m_nextTicket = 1;
    std::deque<Frame> m_queue;
    wxEvtHandler m_pump; // last: destroyed first, dropping deliveries still queued on it
};
}
