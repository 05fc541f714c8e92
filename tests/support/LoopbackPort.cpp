/*
 * Carries frames between two ports in one process through a queue that the link owns. Send checks
 * and records a frame, lets the hook see it and queues it for the peer; Send itself delivers
 * nothing. DeliverOne later tells the sender that its ticket is complete and hands the bytes to
 * the receiver, whose handlers may send again and so lengthen the queue. Open must come first,
 * since a send is refused unless both ends are open.
 */
#include "support/LoopbackPort.h"

#include "tarka/port/ProtocolBase.h"

#include <cstring>
#include <memory>

namespace TestSupport
{
using Tarka::Port::CBitStream;
using Tarka::Port::CProtocolBase;
using Tarka::Port::PortError;

CLoopbackPort::CLoopbackPort(CLoopbackLink& link, uint32_t maxMessageSize)
    : m_link(link), m_maxMessageSize(maxMessageSize)
{
}

CLoopbackPort& CLoopbackPort::Peer()
{
    return this == &m_link.m_host ? m_link.m_instrument : m_link.m_host;
}

uint32_t CLoopbackPort::RegisterProtocol(CProtocolBase* protocol)
{
    const uint32_t id = CPortUSBBase::RegisterProtocol(protocol);
    if (m_open)
        protocol->OnPortOpened();
    return id;
}

int CLoopbackPort::Refuse(const PortError& error)
{
    NotifyError(error);
    return -1;
}

int CLoopbackPort::Send(CProtocolBase* protocol, CBitStream& stream)
{
    // The stream position counts bits, so a frame of 144 bits is 18 bytes long.
    const uint32_t length = stream.GetPos() / 8;
    if (!m_open || !Peer().m_open || length > m_maxMessageSize)
        return Refuse({Tarka::Port::kPortSendFailed, 0});
    // A send made to fail is neither recorded nor given a ticket, and uses up one of the count.
    if (m_failures > 0)
    {
        --m_failures;
        return Refuse(m_failure);
    }
    Bytes frame(stream.GetData(), stream.GetData() + length);
    m_sent.push_back(frame);
    // A dropped frame still gets a ticket, so the sender takes it as sent, but OnSendComplete
    // never comes for it.
    if (m_sendHook && !m_sendHook(frame))
        return m_link.m_nextTicket++;
    const int ticket = m_link.m_nextTicket++;
    m_link.Queue({&Peer(), this, protocol, ticket, std::move(frame)});
    return ticket;
}

int CLoopbackPort::SendSync(CProtocolBase* protocol, CBitStream& stream)
{
    return Send(protocol, stream) < 0 ? -1 : static_cast<int>(stream.GetPos() / 8);
}

void CLoopbackPort::SetParameter(uint32_t, uint32_t) {}

int CLoopbackPort::GetParameter(uint32_t, uint32_t*) { return -1; }

void CLoopbackPort::Flush() {}

uint32_t CLoopbackPort::GetMaxMessageSize() const { return m_maxMessageSize; }

std::string CLoopbackPort::GetTransportErrorText(const PortError& error) const
{
    return "Loopback transport error " + std::to_string(error.code) + " (" +
           std::to_string(error.detail) + ")";
}

void CLoopbackPort::ReadHeader(CProtocolBase* protocol, CBitStream& stream, uint32_t messageId,
                               Tarka::Port::MsgHeader* header)
{
    CPortUSBBase::ReadHeader(protocol, stream, messageId, header);
    if (header)
        header->sevenBit = m_sevenBit;
}

void CLoopbackPort::WriteHeader(CProtocolBase* protocol, CBitStream& stream, uint32_t messageId,
                                bool* sevenBit)
{
    CPortUSBBase::WriteHeader(protocol, stream, messageId, sevenBit);
    if (sevenBit)
        *sevenBit = m_sevenBit;
}

void CLoopbackPort::FailSends(uint32_t count, PortError error)
{
    m_failures = count;
    m_failure = error;
}

void CLoopbackPort::Inject(Bytes bytes)
{
    m_link.Queue({this, nullptr, nullptr, 0, std::move(bytes)});
}

uint32_t CLoopbackPort::ReceiveNow(const Bytes& bytes)
{
    // An exact copy: reading one byte past the frame is an ASan error, not a silent read of
    // spare vector capacity.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    if (!bytes.empty())
        std::memcpy(copy.get(), bytes.data(), bytes.size());
    CBitStream stream(copy.get(), static_cast<uint32_t>(bytes.size() * 8));
    const uint32_t result = ReceiveMessage(stream);
    m_results.push_back(result);
    if (result != 0)
        NotifyError({result, 0});
    return result;
}

void CLoopbackPort::ClearRecords()
{
    m_sent.clear();
    m_results.clear();
}

CLoopbackLink::CLoopbackLink(uint32_t maxMessageSize, Delivery delivery)
    : m_host(*this, maxMessageSize), m_instrument(*this, maxMessageSize), m_delivery(delivery)
{
}

CLoopbackLink::~CLoopbackLink() = default;

void CLoopbackLink::Open()
{
    // Both flags are set before either side is told, so that a handler that sends from its
    // notification finds the peer open.
    m_host.m_open = true;
    m_instrument.m_open = true;
    m_host.NotifyPortOpened();
    m_instrument.NotifyPortOpened();
}

void CLoopbackLink::Close()
{
    m_host.m_open = false;
    m_instrument.m_open = false;
    m_host.NotifyPortClosed();
    m_instrument.NotifyPortClosed();
}

void CLoopbackLink::SetDelivery(Delivery delivery)
{
    m_delivery = delivery;
    if (m_delivery == Delivery::kEventLoop)
    {
        // Frames queued under manual delivery have no event posted for them, so one is posted for
        // each now.
        for (size_t k = 0; k < m_queue.size(); ++k)
            m_pump.CallAfter([this] { DeliverOne(); });
    }
}

void CLoopbackLink::Queue(Frame frame)
{
    m_queue.push_back(std::move(frame));
    if (m_delivery == Delivery::kEventLoop)
        m_pump.CallAfter([this] { DeliverOne(); });
}

bool CLoopbackLink::DeliverOne()
{
    if (m_queue.empty())
        return false;
    // Taken off the queue before any handler runs, because a handler may queue frames or deliver
    // further ones itself.
    Frame frame = std::move(m_queue.front());
    m_queue.pop_front();
    // The sender may have been unregistered or destroyed while its frame waited, so its pointer is
    // used only if still registered.
    if (frame.from && frame.sender && frame.from->IsRegistered(frame.sender))
        frame.sender->OnSendComplete(frame.ticket);
    // Injected bytes have no sender and are received even by a closed port.
    if (frame.to->m_open || !frame.from)
        frame.to->ReceiveNow(frame.bytes);
    return true;
}

size_t CLoopbackLink::DeliverAll(size_t limit)
{
    size_t delivered = 0;
    // The limit ends an exchange in which each answer brings forth another.
    while (delivered < limit && DeliverOne())
        ++delivered;
    return delivered;
}
}
