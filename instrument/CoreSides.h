// The instrument core's port and its three protocol sides, one file each (CtrlSide.cpp,
// ITSide.cpp, UISide.cpp); the loader's rules they call stay in InstrumentCore.cpp. Only the
// core's own files include this.
#pragma once

#include "instrument/InstrumentCore.h"

#include "tarka/port/PortUSBBase.h"
#include "tarka/protocol/ctrl/CtrlBase.h"
#include "tarka/protocol/ctrl/CtrlMessages.h"
#include "tarka/protocol/it/ITBase.h"
#include "tarka/protocol/it/ITMessages.h"
#include "tarka/protocol/ui/UIBase.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Instrument
{
using Tarka::Port::CBitStream;
using Tarka::Port::CMsgBase;
using Tarka::Port::CProtocolBase;
using Tarka::Port::CPortUSBBase;
using Tarka::Port::MsgHeader;
using Tarka::Port::PortError;
namespace Ctrl = Tarka::Protocol::Ctrl;
namespace IT = Tarka::Protocol::IT;
namespace UI = Tarka::Protocol::UI;

// Replies are small; the largest is the image-transfer CRpyInfo with full lists.
inline constexpr uint32_t kSendBufferSize = 4096;

// The name of a message of any protocol, as the record keeps it.
inline const char* NameOf(uint32_t protocolId, uint32_t messageId)
{
    switch (protocolId)
    {
    case Ctrl::CCtrlBase::kProtocolId: return Ctrl::CCtrlBase::MessageName(messageId);
    case IT::CITBase::kProtocolId: return IT::CITBase::MessageName(messageId);
    case UI::CUIBase::kProtocolId: return UI::CUIBase::MessageName(messageId);
    default: return "";
    }
}

inline uint32_t Word(int32_t value) { return static_cast<uint32_t>(value); }

template <class Ack, class Rule>
void CInstrumentCore::Acknowledge(CProtocolBase& protocol, std::vector<uint32_t> fields, Rule rule)
{
    if (!Enter(std::move(fields), true))
        return;
    const std::optional<uint32_t> refusal = ScenarioRefusal();
    const uint32_t result = refusal ? *refusal : rule();
    Ack ack(&protocol);
    ack.SetResult(result);
    Answer(protocol, ack, result);
}

template <class Ack>
void CInstrumentCore::AnswerMalformed(CProtocolBase& protocol)
{
    Ack ack(&protocol);
    ack.SetResult(kMalformed);
    Answer(protocol, ack, kMalformed);
}

// ---- The instrument's port: USB framing, replies out through the core.

class CInstrumentCore::CPort final : public CPortUSBBase
{
public:
    explicit CPort(CInstrumentCore& core) : m_core(core) {}

    int SendSync(CProtocolBase* protocol, CBitStream& stream) override
    {
        return Send(protocol, stream);
    }
    int Send(CProtocolBase*, CBitStream& stream) override
    {
        const uint32_t length = stream.GetPos() / 8;
        if (length < kMinFrameSize)
            return -1;
        return m_core.Emit(std::vector<uint8_t>(stream.GetData(), stream.GetData() + length));
    }
    void SetParameter(uint32_t, uint32_t) override {}
    int GetParameter(uint32_t, uint32_t*) override { return -1; }
    void Flush() override {}
    uint32_t GetMaxMessageSize() const override { return kSendBufferSize; }
    std::string GetTransportErrorText(const PortError&) const override { return ""; }

    // The header as the framing parsed it, for a frame no protocol object took.
    const MsgHeader& LastHeader() const { return m_header; }

private:
    CInstrumentCore& m_core;
};

// ---- Control protocol: both images.

class CInstrumentCore::CCtrlSide final : public Ctrl::CCtrlBase
{
public:
    CCtrlSide(CInstrumentCore& core, CPort& port) : CCtrlBase(&port), m_core(core)
    {
        SetStrictDecode(true);
    }

    void Dispatch(CBitStream& stream, const MsgHeader& header) override;
    void OnQryVersion(const Ctrl::CQryVersion&) override;
    void OnQryVersionSpec(const Ctrl::CQryVersionSpec& message) override;
    void OnQryProtocol(const Ctrl::CQryProtocol&) override;
    void OnReqReboot(const Ctrl::CReqReboot& message) override;

    // Starting a loaded code section belongs to a transfer mode this loader does not offer;
    // there is no acknowledgement to refuse it in.
    void OnReqBoot(const Ctrl::CReqBoot& message) override { m_core.Enter({message.GetAddress()}, false); }

    void OnReqSetSerial(const Ctrl::CReqSetSerial& message) override;

    // Only the instrument sends these.
    void OnAckSetSerial(const Ctrl::CAckSetSerial&) override {}
    void OnRpyVersionSpec(const Ctrl::CRpyVersionSpec&) override {}
    void OnRpyProtocol(const Ctrl::CRpyProtocol&) override {}
    void OnRpyVersion(const Ctrl::CRpyVersion&) override {}

private:
    static uint32_t SerialNumber(const std::string& serial);

    CInstrumentCore& m_core;
};

// ---- Image transfer: the update loader.

class CInstrumentCore::CITSide final : public IT::CITBase
{
public:
    CITSide(CInstrumentCore& core, CPort& port) : CITBase(&port, 1), m_core(core)
    {
        SetStrictDecode(true);
    }

    void Dispatch(CBitStream& stream, const MsgHeader& header) override;
    void OnQryInfo(const IT::CQryInfo&) override;
    void OnReqErase(const IT::CReqErase& message) override;
    void OnReqXfrBegin(const IT::CReqXfrBegin& message) override;
    void OnReqXfrData(const IT::CReqXfrData& message) override;
    void OnReqXfrEnd(const IT::CReqXfrEnd& message) override;
    void OnReqReset(const IT::CReqReset&) override;
    void OnReqChecksum(const IT::CReqChecksum& message) override;
    void OnReqMemDump(const IT::CReqMemDump& message) override;
    void OnReqMemWrite(const IT::CReqMemWrite& message) override;

    // Only the instrument sends these.
    void OnRpyChecksum(const IT::CRpyChecksum&) override {}
    void OnAckMemWrite(const IT::CAckMemWrite&) override {}
    void OnAckMemDump(const IT::CAckMemDump&) override {}
    void OnAckReset(const IT::CAckReset&) override {}
    void OnAckErase(const IT::CAckErase&) override {}
    void OnAckXfrEnd(const IT::CAckXfrEnd&) override {}
    void OnAckXfrData(const IT::CAckXfrData&) override {}
    void OnAckXfrBegin(const IT::CAckXfrBegin&) override {}
    void OnRpyInfo(const IT::CRpyInfo&) override {}

private:
    void RefuseMalformed(uint32_t messageId);

    CInstrumentCore& m_core;
};

// ---- User interface: the update loader's display.

class CInstrumentCore::CUISide final : public UI::CUIBase
{
public:
    CUISide(CInstrumentCore& core, CPort& port) : CUIBase(&port), m_core(core)
    {
        SetStrictDecode(true);
    }

    void Dispatch(CBitStream& stream, const MsgHeader& header) override;
    void OnQryInfo(const UI::CQryInfo&) override;
    void OnReqBegin(const UI::CReqBegin&) override;
    void OnReqEnd(const UI::CReqEnd&) override;
    void OnReqText(const UI::CReqText& message) override;
    void OnReqProgress(const UI::CReqProgress& message) override;

    // Only the instrument sends these.
    void OnRpyInfo(const UI::CRpyInfo&) override {}
    void OnAckEnd(const UI::CAckEnd&) override {}
    void OnAckBegin(const UI::CAckBegin&) override {}

private:
    CInstrumentCore& m_core;
};
}
