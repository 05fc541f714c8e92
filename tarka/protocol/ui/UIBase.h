// The user-interface protocol (id 6, version 1): the host borrows the instrument's display
// to show a text line and a progress value during an update.
#pragma once

#include "tarka/port/ProtocolBase.h"

namespace Tarka::Protocol::UI
{
class CReqProgress;
class CReqText;
class CQryInfo;
class CReqEnd;
class CReqBegin;
class CRpyInfo;
class CAckEnd;
class CAckBegin;

class CUIBase : public Tarka::Port::CProtocolBase
{
public:
    static constexpr uint32_t kProtocolId = 6;
    static constexpr uint32_t kVersion = 1;
    static constexpr uint32_t kLastMessageId = 7;

    explicit CUIBase(Tarka::Port::CPortBase* port);

    void Dispatch(Tarka::Port::CBitStream& stream, const Tarka::Port::MsgHeader& header) override;
    uint32_t GetProtocolId() const override;

    // The name of the message class with this id; "" for an id outside the protocol.
    static const char* MessageName(uint32_t messageId);

    virtual void OnReqProgress(const CReqProgress& message) = 0;
    virtual void OnReqText(const CReqText& message) = 0;
    virtual void OnQryInfo(const CQryInfo& message) = 0;
    virtual void OnReqEnd(const CReqEnd& message) = 0;
    virtual void OnReqBegin(const CReqBegin& message) = 0;
    virtual void OnRpyInfo(const CRpyInfo& message) = 0;
    virtual void OnAckEnd(const CAckEnd& message) = 0;
    virtual void OnAckBegin(const CAckBegin& message) = 0;

protected:
    // Decodes the message and calls its handler; false when the version or id is not this
    // protocol's or the message is malformed (no handler ran).
    bool Decode(Tarka::Port::CBitStream& stream, const Tarka::Port::MsgHeader& header);

    ~CUIBase() = default;
};
}
