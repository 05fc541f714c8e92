// One endpoint of a link to one instrument: a table of protocol objects by protocol id, the
// framing of outgoing messages and the check and dispatch of incoming frames.
#pragma once

#include "tarka/port/BitStream.h"
#include "tarka/port/MsgHeader.h"
#include "tarka/port/PortError.h"

#include <cstdint>
#include <string>

namespace Tarka::Port
{
class CProtocolBase;

class CPortBase
{
public:
    static constexpr uint32_t kProtocolCount = 15;

    CPortBase();
    CPortBase(const CPortBase&) = delete;
    CPortBase& operator=(const CPortBase&) = delete;

    // The virtual operations keep this order: concrete ports and tests rely on it.
    virtual ~CPortBase();
    // Both return the protocol's id. Registering replaces whatever held the id;
    // unregistering puts the placeholder back whether or not the object was the one there.
    virtual uint32_t RegisterProtocol(CProtocolBase* protocol);
    virtual uint32_t UnregisterProtocol(CProtocolBase* protocol);
    // One received frame, cursor 0, size = bytes received x 8. Returns 0 or a port error code.
    virtual uint32_t ReceiveMessage(CBitStream& stream) = 0;
    // The first GetPos() / 8 bytes of the stream form the frame to send.
    virtual int SendSync(CProtocolBase* protocol, CBitStream& stream) = 0;
    // Returns a ticket for the write, or -1 when it could not be started (the port has then
    // already reported the error through NotifyError).
    virtual int Send(CProtocolBase* protocol, CBitStream& stream) = 0;
    // Transport hooks that nothing in the update path uses.
    virtual void SetParameter(uint32_t parameter, uint32_t value) = 0;
    virtual int GetParameter(uint32_t parameter, uint32_t* value) = 0;
    virtual void Flush() = 0;
    virtual uint32_t GetHeaderSize() const = 0;
    virtual uint32_t GetTrailerSize() const = 0;
    virtual int GetPendingSize() const = 0;
    virtual uint32_t GetMaxMessageSize() const = 0;
    virtual std::string GetTransportErrorText(const PortError& error) const = 0;
    virtual void ReadHeader(CProtocolBase* protocol, CBitStream& stream, uint32_t messageId,
                            MsgHeader* header) = 0;
    virtual void WriteHeader(CProtocolBase* protocol, CBitStream& stream, uint32_t messageId,
                             bool* sevenBit) = 0;
    virtual uint16_t ReadTrailer(CProtocolBase* protocol, CBitStream& stream) = 0;
    virtual void WriteTrailer(CProtocolBase* protocol, CBitStream& stream) = 0;

    bool IsRegistered(const CProtocolBase* protocol) const;
    // The protocol object for an id (the placeholder when none is registered; nullptr for
    // an id of 15 or more).
    CProtocolBase* GetProtocol(uint32_t protocolId) const;

    // Every table entry in id order 0 to 14, placeholders included.
    void NotifyPortOpened();
    void NotifyPortClosed();
    void NotifyError(const PortError& error);

    // The port's text for codes 1 to 7, the transport's for any other code.
    std::string GetErrorText(const PortError& error) const;

protected:
    CProtocolBase* m_protocols[kProtocolCount];
};
}
