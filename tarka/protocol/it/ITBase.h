// The image-transfer protocol (id 2; sends the version it was built with, accepts 0 and 1):
// memory query, erase, and the image in acknowledged data messages.
#pragma once

#include "tarka/port/ProtocolBase.h"

namespace Tarka::Protocol::IT
{
class CReqChecksum;
class CReqMemWrite;
class CReqMemDump;
class CReqReset;
class CReqErase;
class CReqXfrEnd;
class CReqXfrData;
class CReqXfrBegin;
class CQryInfo;
class CRpyChecksum;
class CAckMemWrite;
class CAckMemDump;
class CAckReset;
class CAckErase;
class CAckXfrEnd;
class CAckXfrData;
class CAckXfrBegin;
class CRpyInfo;

class CITBase : public Tarka::Port::CProtocolBase
{
public:
    static constexpr uint32_t kProtocolId = 2;
    static constexpr uint32_t kLastMessageId = 17;

    CITBase(Tarka::Port::CPortBase* port, uint32_t version);

    void Dispatch(Tarka::Port::CBitStream& stream, const Tarka::Port::MsgHeader& header) override;
    uint32_t GetProtocolId() const override;

    // The name of the message class with this id; "" for an id outside the protocol.
    static const char* MessageName(uint32_t messageId);

    virtual void OnReqChecksum(const CReqChecksum& message) = 0;
    virtual void OnReqMemWrite(const CReqMemWrite& message) = 0;
    virtual void OnReqMemDump(const CReqMemDump& message) = 0;
    virtual void OnReqReset(const CReqReset& message) = 0;
    virtual void OnReqErase(const CReqErase& message) = 0;
    virtual void OnReqXfrEnd(const CReqXfrEnd& message) = 0;
    virtual void OnReqXfrData(const CReqXfrData& message) = 0;
    virtual void OnReqXfrBegin(const CReqXfrBegin& message) = 0;
    virtual void OnQryInfo(const CQryInfo& message) = 0;
    virtual void OnRpyChecksum(const CRpyChecksum& message) = 0;
    virtual void OnAckMemWrite(const CAckMemWrite& message) = 0;
    virtual void OnAckMemDump(const CAckMemDump& message) = 0;
    virtual void OnAckReset(const CAckReset& message) = 0;
    virtual void OnAckErase(const CAckErase& message) = 0;
    virtual void OnAckXfrEnd(const CAckXfrEnd& message) = 0;
    virtual void OnAckXfrData(const CAckXfrData& message) = 0;
    virtual void OnAckXfrBegin(const CAckXfrBegin& message) = 0;
    virtual void OnRpyInfo(const CRpyInfo& message) = 0;

protected:
    // Decodes the message and calls its handler; false when the version or id is not this
    // protocol's or the message is malformed (no handler ran).
    bool Decode(Tarka::Port::CBitStream& stream, const Tarka::Port::MsgHeader& header);

    ~CITBase() = default;
};
}
