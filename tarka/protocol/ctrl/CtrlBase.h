// The control protocol (id 7, version 0): version queries, the protocol list and reboots.
// The request handlers are the instrument's side, the reply handlers the host's.
#pragma once

#include "tarka/port/ProtocolBase.h"

namespace Tarka::Protocol::Ctrl
{
class CReqSetSerial;
class CQryVersionSpec;
class CReqBoot;
class CReqReboot;
class CQryProtocol;
class CQryVersion;
class CAckSetSerial;
class CRpyVersionSpec;
class CRpyProtocol;
class CRpyVersion;

class CCtrlBase : public Tarka::Port::CProtocolBase
{
public:
    static constexpr uint32_t kProtocolId = 7;
    static constexpr uint32_t kVersion = 0;
    static constexpr uint32_t kLastMessageId = 9;

    explicit CCtrlBase(Tarka::Port::CPortBase* port);

    void Dispatch(Tarka::Port::CBitStream& stream, const Tarka::Port::MsgHeader& header) override;
    uint32_t GetProtocolId() const override;

    // The name of the message class with this id; "" for an id outside the protocol.
    static const char* MessageName(uint32_t messageId);

    virtual void OnReqSetSerial(const CReqSetSerial& message) = 0;
    virtual void OnQryVersionSpec(const CQryVersionSpec& message) = 0;
    virtual void OnReqBoot(const CReqBoot& message) = 0;
    virtual void OnReqReboot(const CReqReboot& message) = 0;
    virtual void OnQryProtocol(const CQryProtocol& message) = 0;
    virtual void OnQryVersion(const CQryVersion& message) = 0;
    virtual void OnAckSetSerial(const CAckSetSerial& message) = 0;
    virtual void OnRpyVersionSpec(const CRpyVersionSpec& message) = 0;
    virtual void OnRpyProtocol(const CRpyProtocol& message) = 0;
    virtual void OnRpyVersion(const CRpyVersion& message) = 0;

protected:
    // Decodes the message and calls its handler; false when the version or id is not this
    // protocol's or the message is malformed (no handler ran).
    bool Decode(Tarka::Port::CBitStream& stream, const Tarka::Port::MsgHeader& header);

    ~CCtrlBase() = default;
};
}
