// The host-side endpoint of one protocol: decodes the messages of its protocol and calls one
// handler per message class; sends through the port it was built with.
#pragma once

#include "tarka/port/BitStream.h"
#include "tarka/port/MsgHeader.h"
#include "tarka/port/PortError.h"

#include <cstdint>
#include <string>

namespace Tarka::Port
{
class CPortBase;

class CProtocolBase
{
public:
    constexpr CProtocolBase(CPortBase* port, uint32_t version) : m_version(version), m_port(port) {}
    CProtocolBase(const CProtocolBase&) = delete;
    CProtocolBase& operator=(const CProtocolBase&) = delete;

    // The virtual operations keep this order; the protocol bases append their handlers.
    virtual void OnSendComplete(int ticket);
    // The stream stands at the first payload byte; the header is valid only during the call.
    virtual void Dispatch(CBitStream& stream, const MsgHeader& header) = 0;
    virtual void OnPortOpened();
    virtual void OnPortClosed();
    virtual void OnError(const PortError& error);
    virtual uint32_t GetProtocolId() const = 0;

    // Forwarded to the port with this object as the protocol. Send refuses (-1, after telling
    // every protocol object "Send failed") a stream that holds no complete frame, which is
    // what a message that did not fit its buffer leaves behind.
    int Send(CBitStream& stream);
    void WriteHeader(CBitStream& stream, uint32_t messageId, bool* sevenBit);
    void WriteTrailer(CBitStream& stream);
    void ReadHeader(CBitStream& stream, uint32_t messageId, MsgHeader* header);
    uint16_t ReadTrailer(CBitStream& stream);
    std::string GetErrorText(const PortError& error) const;

    uint32_t GetVersion() const { return m_version; }
    CPortBase* GetPort() const { return m_port; }

    // A strict decoder also refuses a message its frame goes on past: the frame must end
    // where the message ends. The host's decoders are lenient and ignore what follows; the
    // virtual instrument's are strict, as the instrument holds every message to its length.
    void SetStrictDecode(bool strict) { m_strictDecode = strict; }
    bool IsStrictDecode() const { return m_strictDecode; }

protected:
    // Protocol objects are destroyed through their other bases, never through this one.
    ~CProtocolBase() = default;

private:
    uint32_t m_version;
    CPortBase* m_port;
    bool m_strictDecode = false;
};

// Fills every free entry of a port's table, so that notifications can go to all 15 entries
// and a frame for an unregistered id needs no special case.
class CProtocolDummy final : public CProtocolBase
{
public:
    static CProtocolDummy* Get();

    void Dispatch(CBitStream& stream, const MsgHeader& header) override;
    uint32_t GetProtocolId() const override;

private:
    constexpr CProtocolDummy() : CProtocolBase(nullptr, 0) {}
    static CProtocolDummy s_instance;
};
}
