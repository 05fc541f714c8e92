#include "instrument/InstrumentCore.h"

#include "tarka/port/Checksum.h"
#include "tarka/port/PortUSBBase.h"
#include "tarka/protocol/ctrl/CtrlBase.h"
#include "tarka/protocol/ctrl/CtrlMessages.h"
#include "tarka/protocol/it/ITBase.h"
#include "tarka/protocol/it/ITMessages.h"
#include "tarka/protocol/ui/UIBase.h"
#include "tarka/protocol/ui/UIMessages.h"
#include "update/BinFile.h"
#include "update/CabFile.h"

#include <algorithm>
#include <array>
#include <cstring>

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

namespace
{
// Replies are small; the largest is the image-transfer CRpyInfo with full lists.
constexpr uint32_t kSendBufferSize = 4096;
// The transfer a short reply is cut down to.
constexpr size_t kShortReplySize = 10;

constexpr std::array<const char*, 10> kCtrlNames = {
    "CQryVersion", "CRpyVersion", "CQryProtocol", "CRpyProtocol", "CReqReboot",
    "CReqBoot", "CQryVersionSpec", "CRpyVersionSpec", "CReqSetSerial", "CAckSetSerial"};
constexpr std::array<const char*, 18> kITNames = {
    "CQryInfo", "CRpyInfo", "CReqXfrBegin", "CAckXfrBegin", "CReqXfrData", "CAckXfrData",
    "CReqXfrEnd", "CAckXfrEnd", "CReqErase", "CAckErase", "CReqReset", "CAckReset",
    "CReqChecksum", "CRpyChecksum", "CReqMemDump", "CAckMemDump", "CReqMemWrite",
    "CAckMemWrite"};
constexpr std::array<const char*, 8> kUINames = {"CReqBegin", "CAckBegin", "CReqEnd", "CAckEnd",
                                                 "CQryInfo", "CRpyInfo", "CReqText", "CReqProgress"};

template <size_t N>
const char* NameOf(const std::array<const char*, N>& names, uint32_t id)
{
    return id < N ? names[id] : "";
}

const char* NameOf(uint32_t protocolId, uint32_t messageId)
{
    switch (protocolId)
    {
    case Ctrl::CCtrlBase::kProtocolId: return NameOf(kCtrlNames, messageId);
    case IT::CITBase::kProtocolId: return NameOf(kITNames, messageId);
    case UI::CUIBase::kProtocolId: return NameOf(kUINames, messageId);
    default: return "";
    }
}

uint32_t Word(int32_t value) { return static_cast<uint32_t>(value); }

// The 32-bit word at a payload offset of the frame being dispatched; the caller has checked
// that the payload holds it.
uint32_t PayloadWord(const CBitStream& stream, uint32_t offset)
{
    return stream.PeekBits(8 * (CPortUSBBase::kHeaderSize + offset), 32);
}

// The exact payload length of a message whose length depends on a count in it; a payload
// too short to hold the count gets a length it cannot have.
uint64_t CountedLength(const MsgHeader& header, const CBitStream& stream, uint32_t fixed,
                       uint32_t countOffset)
{
    if (header.payloadLength < countOffset + 4)
        return uint64_t{fixed} + 1 + header.payloadLength;
    return uint64_t{fixed} + PayloadWord(stream, countOffset);
}

const char* FaultText(BinFile::Fault fault)
{
    switch (fault)
    {
    case BinFile::Fault::None: return "";
    case BinFile::Fault::HeaderOutside: return "OS image shorter than its header";
    case BinFile::Fault::Blank: return "OS image blank";
    case BinFile::Fault::HeaderChecksum: return "OS image header checksum does not match";
    case BinFile::Fault::Format: return "OS image format not 1";
    case BinFile::Fault::SectionCount: return "OS image section count too large";
    case BinFile::Fault::CodeSection: return "OS image without a single code section";
    case BinFile::Fault::TagCharacters: return "OS image section tag not printable";
    case BinFile::Fault::SectionOutside: return "OS image section outside the image";
    case BinFile::Fault::SectionChecksum: return "OS image section checksum does not match";
    }
    return "OS image not valid";
}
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
    CCtrlSide(CInstrumentCore& core, CPort& port) : CCtrlBase(&port), m_core(core) {}

    void Dispatch(CBitStream& stream, const MsgHeader& header) override
    {
        m_core.BeginMessage(header, NameOf(kCtrlNames, header.messageId));
        if (header.version != Ctrl::CCtrlBase::kVersion)
            return;
        static constexpr std::array<uint32_t, 10> kPayload = {0, 0, 0, 0, 1, 4, 1, 0, 4, 0};
        const bool request = header.messageId == Ctrl::CQryVersion::kId ||
                             header.messageId == Ctrl::CQryProtocol::kId ||
                             header.messageId == Ctrl::CReqReboot::kId ||
                             header.messageId == Ctrl::CReqBoot::kId ||
                             header.messageId == Ctrl::CQryVersionSpec::kId ||
                             header.messageId == Ctrl::CReqSetSerial::kId;
        // None of these has an acknowledgement that could carry a refusal, but the serial.
        if (request && header.payloadLength != kPayload[header.messageId])
        {
            if (header.messageId == Ctrl::CReqSetSerial::kId)
            {
                Ctrl::CAckSetSerial ack(this);
                ack.SetResult(kMalformed);
                m_core.Answer(*this, ack, kMalformed);
            }
            return;
        }
        CCtrlBase::Dispatch(stream, header);
    }

    void OnQryVersion(const Ctrl::CQryVersion&) override
    {
        if (!m_core.Enter({}, false))
            return;
        const bool loader = m_core.Running() == RunningImage::Loader;
        const Settings& s = m_core.m_settings;
        Ctrl::CRpyVersion reply(this);
        reply.SetField(0, 3);                  // instrument generation
        reply.SetField(1, s.hardwareRevision); // hardware revision
        reply.SetField(2, s.productId);
        reply.SetImageKind(static_cast<uint32_t>(m_core.Running()));
        reply.SetField(4, 0); // release build
        reply.SetField(5, loader ? s.loaderVersion : m_core.ReportedVersion());
        reply.SetField(6, loader ? s.loaderBuild : m_core.ReportedBuild());
        reply.SetField(7, SerialNumber(s.serial));
        m_core.Answer(*this, reply, 0);
    }

    void OnQryVersionSpec(const Ctrl::CQryVersionSpec& message) override
    {
        if (!m_core.Enter({message.GetImageKind()}, false))
            return;
        const Settings& s = m_core.m_settings;
        Ctrl::CRpyVersionSpec reply(this); // status 3 unless set below
        if (message.GetImageKind() == Ctrl::kImageOS && s.reportsOsVersion)
        {
            reply.SetStatus(0);
            reply.SetVersion(m_core.ReportedVersion());
            reply.SetBuild(m_core.ReportedBuild());
        }
        else if (message.GetImageKind() == Ctrl::kImageUpdateLoader && s.reportsLoaderVersion)
        {
            reply.SetStatus(0);
            reply.SetVersion(s.loaderVersion);
            reply.SetBuild(s.loaderBuild);
        }
        m_core.Answer(*this, reply, 0);
    }

    void OnQryProtocol(const Ctrl::CQryProtocol&) override
    {
        if (!m_core.Enter({}, false))
            return;
        const Settings& s = m_core.m_settings;
        Ctrl::CRpyProtocol reply(this);
        reply.SetSupported(Ctrl::CCtrlBase::kProtocolId, Ctrl::CCtrlBase::kVersion);
        if (m_core.Running() == RunningImage::Loader)
        {
            if (s.offersImageTransfer)
                reply.SetSupported(IT::CITBase::kProtocolId, 1);
            if (s.offersDisplay)
                reply.SetSupported(UI::CUIBase::kProtocolId, UI::CUIBase::kVersion);
        }
        m_core.Answer(*this, reply, 0);
    }

    void OnReqReboot(const Ctrl::CReqReboot& message) override
    {
        if (!m_core.Enter({message.GetImageKind()}, false))
            return;
        m_core.SetOutcome(m_core.RequestReboot(message.GetImageKind()) ? Outcome::Accepted
                                                                       : Outcome::Ignored);
    }

    // Starting a loaded code section belongs to a transfer mode this loader does not offer;
    // there is no acknowledgement to refuse it in.
    void OnReqBoot(const Ctrl::CReqBoot& message) override { m_core.Enter({message.GetAddress()}, false); }

    void OnReqSetSerial(const Ctrl::CReqSetSerial& message) override
    {
        if (!m_core.Enter({message.GetSerial()}, true))
            return;
        Ctrl::CAckSetSerial ack(this);
        const uint32_t result = m_core.ScenarioRefusal().value_or(kUnsupported);
        ack.SetResult(result);
        m_core.Answer(*this, ack, result);
    }

    // Only the instrument sends these.
    void OnAckSetSerial(const Ctrl::CAckSetSerial&) override {}
    void OnRpyVersionSpec(const Ctrl::CRpyVersionSpec&) override {}
    void OnRpyProtocol(const Ctrl::CRpyProtocol&) override {}
    void OnRpyVersion(const Ctrl::CRpyVersion&) override {}

private:
    // The digits of the serial text as a number.
    static uint32_t SerialNumber(const std::string& serial)
    {
        uint32_t number = 0;
        for (const char c : serial)
            if (c >= '0' && c <= '9')
                number = number * 10 + static_cast<uint32_t>(c - '0');
        return number;
    }

    CInstrumentCore& m_core;
};

// ---- Image transfer: the update loader.

class CInstrumentCore::CITSide final : public IT::CITBase
{
public:
    CITSide(CInstrumentCore& core, CPort& port) : CITBase(&port, 1), m_core(core) {}

    void Dispatch(CBitStream& stream, const MsgHeader& header) override
    {
        m_core.BeginMessage(header, NameOf(kITNames, header.messageId));
        if (header.version > 1)
            return;
        std::optional<uint64_t> expected;
        switch (header.messageId)
        {
        case IT::CQryInfo::kId: expected = 0; break;
        case IT::CReqXfrBegin::kId: expected = 12; break;
        case IT::CReqXfrData::kId: expected = CountedLength(header, stream, 4, 0); break;
        case IT::CReqXfrEnd::kId: expected = 2; break;
        case IT::CReqErase::kId: expected = 8; break;
        case IT::CReqReset::kId: expected = 0; break;
        case IT::CReqChecksum::kId: expected = 10; break;
        case IT::CReqMemDump::kId: expected = 12; break;
        case IT::CReqMemWrite::kId: expected = CountedLength(header, stream, 16, 12); break;
        default: break; // sent only by the instrument: ignored below
        }
        if (expected && *expected != header.payloadLength)
        {
            RefuseMalformed(header.messageId);
            return;
        }
        CITBase::Dispatch(stream, header);
    }

    void OnQryInfo(const IT::CQryInfo&) override
    {
        if (!m_core.Enter({}, false))
            return;
        const Settings& s = m_core.m_settings;
        IT::CRpyInfo reply(this);
        for (uint32_t list = 0; list < IT::CRpyInfo::kListCount; ++list)
            reply.SetCount(list, 0);
        if (s.reportsRegion)
        {
            reply.SetCount(0, 1);
            // The second word is the region's size in bytes.
            reply.SetEntry(0, 0, {s.regionAddress, s.RegionSize(),
                                  s.reportsBlockSize ? s.eraseBlockSize : 0});
        }
        m_core.Answer(*this, reply, 0);
    }

    void OnReqErase(const IT::CReqErase& message) override
    {
        Acknowledge<IT::CAckErase>({Word(message.GetTarget()), message.GetSelector(), message.GetBlock()},
                                   [&] {
                                       return m_core.Erase(message.GetTarget(), message.GetSelector(),
                                                           message.GetBlock());
                                   });
    }

    void OnReqXfrBegin(const IT::CReqXfrBegin& message) override
    {
        Acknowledge<IT::CAckXfrBegin>(
            {Word(message.GetTarget()), message.GetSelector(), message.GetAddress(), message.GetLength()},
            [&] {
                return m_core.BeginTransfer(message.GetTarget(), message.GetSelector(),
                                            message.GetAddress(), message.GetLength());
            });
    }

    void OnReqXfrData(const IT::CReqXfrData& message) override
    {
        const uint16_t sum = Tarka::Port::Sum16(message.GetData(), message.GetCount(), 0);
        Acknowledge<IT::CAckXfrData>({message.GetCount(), sum}, [&] {
            return m_core.TakeData(message.GetData(), message.GetCount());
        });
    }

    void OnReqXfrEnd(const IT::CReqXfrEnd& message) override
    {
        Acknowledge<IT::CAckXfrEnd>({message.GetChecksum()},
                                    [&] { return m_core.EndTransfer(message.GetChecksum()); });
    }

    void OnReqReset(const IT::CReqReset&) override
    {
        Acknowledge<IT::CAckReset>({}, [] { return uint32_t{kUnsupported}; });
    }

    void OnReqChecksum(const IT::CReqChecksum& message) override
    {
        if (!m_core.Enter({Word(message.GetTarget()), Word(message.GetSelector()), message.GetAddress(),
                           message.GetLength()},
                          true))
            return;
        IT::CRpyChecksum reply(this);
        const uint32_t result = m_core.ScenarioRefusal().value_or(kUnsupported);
        reply.SetResult(static_cast<int32_t>(result));
        m_core.Answer(*this, reply, result);
    }

    void OnReqMemDump(const IT::CReqMemDump& message) override
    {
        if (!m_core.Enter({Word(message.GetTarget()), message.GetSelector(), message.GetAddress(),
                           message.GetLength()},
                          true))
            return;
        IT::CAckMemDump reply(this);
        const uint32_t result = m_core.ScenarioRefusal().value_or(kUnsupported);
        reply.SetResult(static_cast<int32_t>(result));
        m_core.Answer(*this, reply, result);
    }

    void OnReqMemWrite(const IT::CReqMemWrite& message) override
    {
        if (!m_core.Enter({Word(message.GetTarget()), message.GetSelector(), message.GetAddress(),
                           message.GetLength(), message.GetCount()},
                          true))
            return;
        IT::CAckMemWrite reply(this);
        const uint32_t result = m_core.ScenarioRefusal().value_or(kUnsupported);
        reply.SetResult(static_cast<int32_t>(result));
        m_core.Answer(*this, reply, result);
    }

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
    template <class Ack, class Rule>
    void Acknowledge(std::vector<uint32_t> fields, Rule rule)
    {
        if (!m_core.Enter(std::move(fields), true))
            return;
        const std::optional<uint32_t> refusal = m_core.ScenarioRefusal();
        const uint32_t result = refusal ? *refusal : rule();
        Ack ack(this);
        ack.SetResult(result);
        m_core.Answer(*this, ack, result);
    }

    template <class Ack>
    void Refuse()
    {
        Ack ack(this);
        ack.SetResult(kMalformed);
        m_core.Answer(*this, ack, kMalformed);
    }

    void RefuseMalformed(uint32_t messageId)
    {
        switch (messageId)
        {
        case IT::CReqXfrBegin::kId: Refuse<IT::CAckXfrBegin>(); break;
        case IT::CReqXfrData::kId: Refuse<IT::CAckXfrData>(); break;
        case IT::CReqXfrEnd::kId: Refuse<IT::CAckXfrEnd>(); break;
        case IT::CReqErase::kId: Refuse<IT::CAckErase>(); break;
        case IT::CReqReset::kId: Refuse<IT::CAckReset>(); break;
        default: break; // no acknowledgement to refuse in: ignored
        }
    }

    CInstrumentCore& m_core;
};

// ---- User interface: the update loader's display.

class CInstrumentCore::CUISide final : public UI::CUIBase
{
public:
    CUISide(CInstrumentCore& core, CPort& port) : CUIBase(&port), m_core(core) {}

    void Dispatch(CBitStream& stream, const MsgHeader& header) override
    {
        m_core.BeginMessage(header, NameOf(kUINames, header.messageId));
        if (header.version != UI::CUIBase::kVersion)
            return;
        std::optional<uint64_t> expected;
        switch (header.messageId)
        {
        case UI::CReqBegin::kId:
        case UI::CReqEnd::kId:
        case UI::CQryInfo::kId: expected = 0; break;
        case UI::CReqText::kId: expected = CountedLength(header, stream, 7, 3); break;
        case UI::CReqProgress::kId: expected = 4; break;
        default: break;
        }
        if (expected && *expected != header.payloadLength)
        {
            if (header.messageId == UI::CReqBegin::kId)
                Refuse<UI::CAckBegin>();
            else if (header.messageId == UI::CReqEnd::kId)
                Refuse<UI::CAckEnd>();
            return;
        }
        CUIBase::Dispatch(stream, header);
    }

    void OnQryInfo(const UI::CQryInfo&) override
    {
        if (!m_core.Enter({}, false))
            return;
        const auto& elements = m_core.m_record.display.elements;
        UI::CRpyInfo reply(this);
        reply.SetResult(0);
        reply.SetCount(static_cast<uint32_t>(std::min<size_t>(elements.size(), UI::CRpyInfo::kMaxElements)));
        for (uint32_t k = 0; k < reply.GetCount(); ++k)
            reply.SetElement(k, elements[k]);
        m_core.Answer(*this, reply, 0);
    }

    void OnReqBegin(const UI::CReqBegin&) override
    {
        Acknowledge<UI::CAckBegin>([&] { return m_core.BeginDisplay(); });
    }

    void OnReqEnd(const UI::CReqEnd&) override
    {
        Acknowledge<UI::CAckEnd>([&] { return m_core.EndDisplay(); });
    }

    void OnReqText(const UI::CReqText& message) override
    {
        const std::string text(message.GetText());
        if (!m_core.Enter({message.GetElement(), message.GetByte1(), message.GetByte2(),
                           static_cast<uint32_t>(text.size())},
                          false))
            return;
        if (ReceivedMessage* current = m_core.Current())
            current->text = text;
        m_core.SetOutcome(m_core.ShowText(message.GetElement(), text) ? Outcome::Accepted
                                                                      : Outcome::Ignored);
    }

    void OnReqProgress(const UI::CReqProgress& message) override
    {
        if (!m_core.Enter({message.GetElement(), message.GetStyle(), message.GetByte2(),
                           message.GetValue()},
                          false))
            return;
        m_core.SetOutcome(m_core.ShowProgress(message.GetElement(), message.GetValue())
                              ? Outcome::Accepted
                              : Outcome::Ignored);
    }

    // Only the instrument sends these.
    void OnRpyInfo(const UI::CRpyInfo&) override {}
    void OnAckEnd(const UI::CAckEnd&) override {}
    void OnAckBegin(const UI::CAckBegin&) override {}

private:
    template <class Ack, class Rule>
    void Acknowledge(Rule rule)
    {
        if (!m_core.Enter({}, true))
            return;
        const std::optional<uint32_t> refusal = m_core.ScenarioRefusal();
        const uint32_t result = refusal ? *refusal : rule();
        Ack ack(this);
        ack.SetResult(result);
        m_core.Answer(*this, ack, result);
    }

    template <class Ack>
    void Refuse()
    {
        Ack ack(this);
        ack.SetResult(kMalformed);
        m_core.Answer(*this, ack, kMalformed);
    }

    CInstrumentCore& m_core;
};

// ---- The core

CInstrumentCore::CInstrumentCore(Settings settings, Delays delays)
    : m_settings(std::move(settings)), m_delays(delays), m_send(kSendBufferSize)
{
    // The flash has blocks of some size even when the loader reports 0 for it.
    m_settings.eraseBlockSize = std::max<uint32_t>(m_settings.eraseBlockSize, 1);
    m_settings.regionBlocks = std::max<uint32_t>(m_settings.regionBlocks, 1);
    m_exchangeFault.action = m_settings.exchangeFault.action;
    m_port = std::make_unique<CPort>(*this);
    m_ctrl = std::make_unique<CCtrlSide>(*this, *m_port);
    m_it = std::make_unique<CITSide>(*this, *m_port);
    m_ui = std::make_unique<CUISide>(*this, *m_port);

    m_record.scenario = m_settings.scenario;
    m_record.installedVersion = m_settings.osVersion;
    m_record.installedBuild = m_settings.osBuild;
    // The region holds the previous update until it is erased.
    m_record.flash.assign(m_settings.RegionSize(), 0x00);
    m_record.erased.assign(m_settings.regionBlocks, false);
}

CInstrumentCore::~CInstrumentCore()
{
    m_port->UnregisterProtocol(m_ui.get());
    m_port->UnregisterProtocol(m_it.get());
    m_port->UnregisterProtocol(m_ctrl.get());
}

void CInstrumentCore::Boot(RunningImage image)
{
    m_record.running = image;
    m_record.boots.push_back(image);
    ++m_record.plugs;
    m_record.reportedVersion = m_record.installedVersion;
    m_record.reportedBuild = static_cast<uint16_t>(
        m_record.installedBuild + (m_updated ? m_settings.buildSkewAfterInstall : 0));
    m_record.transfer = TransferRecord();
    const bool loader = image == RunningImage::Loader;
    m_record.display = DisplayRecord();
    if (loader && m_settings.offersDisplay)
        m_record.display.elements = m_settings.displayElements;
    m_rebootPending = false;
    m_muted = false;
    m_activity = Activity::Idle;

    m_port->RegisterProtocol(m_ctrl.get());
    if (loader && m_settings.offersImageTransfer)
        m_port->RegisterProtocol(m_it.get());
    else
        m_port->UnregisterProtocol(m_it.get());
    if (loader && m_settings.offersDisplay)
        m_port->RegisterProtocol(m_ui.get());
    else
        m_port->UnregisterProtocol(m_ui.get());
}

void CInstrumentCore::Receive(const std::vector<uint8_t>& transfer)
{
    // The instrument reads a frame until its length is in or its buffer is full; an empty
    // transfer (a host ending a full frame with an empty packet) is a frame without a header.
    if (transfer.empty())
    {
        ++m_record.zeroLengthTransfers;
        m_record.rejected.push_back({0, Tarka::Port::kPortBufferSizeError});
        return;
    }
    // A frame larger than the buffer the instrument reported would not fit it.
    if (transfer.size() > m_settings.messageBufferSize)
    {
        m_record.rejected.push_back({static_cast<uint32_t>(transfer.size()), 0});
        return;
    }
    m_receive = transfer;
    m_current.reset();
    m_fault = nullptr;
    m_replied = false;
    m_work = std::chrono::milliseconds(0);

    CBitStream stream(m_receive.data(), static_cast<uint32_t>(m_receive.size() * 8));
    const uint32_t code = m_port->ReceiveMessage(stream);
    if (code != Tarka::Port::kPortSuccess)
    {
        m_record.rejected.push_back({static_cast<uint32_t>(transfer.size()), code});
        return;
    }
    if (!m_current)
    {
        // A protocol the running image does not speak.
        const MsgHeader& header = m_port->LastHeader();
        BeginMessage(header, NameOf(header.protocolId, header.messageId));
    }
    if (m_fault && m_fault->action == FaultAction::Unplug)
    {
        SetOutcome(Outcome::Unanswered);
        m_output->LeaveForGood();
    }
    else if (m_fault && m_fault->action == FaultAction::Replug)
    {
        SetOutcome(Outcome::Unanswered);
        m_output->Replug();
    }
}

std::optional<FaultAction> CInstrumentCore::Exchange(const char* label)
{
    m_record.exchanges.emplace_back(label);
    const bool due = m_settings.exchangeFault.exchange == m_record.exchanges.size();
    if (due && m_settings.exchangeFault.action == FaultAction::Mute)
        m_muted = true;
    if (m_muted && std::string_view(label) == "control")
        return FaultAction::Mute;
    if (due)
        return m_settings.exchangeFault.action;
    return std::nullopt;
}

// Replies the host never waits for: an answer to a query only the host answers, a reset
// acknowledgement, the acknowledgement of a display end never asked for.
void CInstrumentCore::EmitStray(uint32_t protocolId)
{
    m_replied = true;
    CBitStream stream(m_send.data(), static_cast<uint32_t>(m_send.size() * 8));
    if (protocolId == IT::CITBase::kProtocolId)
    {
        IT::CAckReset stray(m_it.get());
        stray.SetResult(0);
        if (stray.Write(stream) > 0)
            m_it->Send(stream);
    }
    else if (protocolId == UI::CUIBase::kProtocolId)
    {
        UI::CAckEnd stray(m_ui.get());
        stray.SetResult(0);
        if (stray.Write(stream) > 0)
            m_ui->Send(stream);
    }
    else
    {
        Ctrl::CRpyVersionSpec stray(m_ctrl.get());
        stray.SetStatus(0);
        stray.SetVersion(m_record.reportedVersion);
        stray.SetBuild(m_record.reportedBuild);
        if (stray.Write(stream) > 0)
            m_ctrl->Send(stream);
    }
}

void CInstrumentCore::BeginMessage(const MsgHeader& header, const char* name)
{
    ReceivedMessage message;
    message.protocolId = header.protocolId;
    message.version = header.version;
    message.messageId = header.messageId;
    message.payloadLength = header.payloadLength;
    message.name = name;
    message.image = m_record.running;
    m_current = m_record.messages.size();
    m_record.messages.push_back(std::move(message));

    m_record.exchanges.push_back(std::to_string(header.protocolId) + ":" + name);
    const bool exchangeFault = m_settings.exchangeFault.exchange == m_record.exchanges.size();
    const uint32_t seen = ++m_seen[{header.protocolId, header.messageId}];
    for (const Fault& fault : m_settings.faults)
    {
        if (fault.protocolId == header.protocolId && fault.messageId == header.messageId &&
            (seen == fault.occurrence || (fault.everyLater && seen > fault.occurrence)))
        {
            m_fault = &fault;
            break;
        }
    }
    if (exchangeFault)
        m_fault = &m_exchangeFault;
}

bool CInstrumentCore::Enter(std::vector<uint32_t> fields, bool hasAck)
{
    if (ReceivedMessage* current = Current())
        current->fields = std::move(fields);
    if (m_fault && m_fault->action == FaultAction::StrayThenMute && !m_muted)
    {
        SetOutcome(Outcome::Unanswered);
        if (const ReceivedMessage* current = Current())
            EmitStray(current->protocolId);
        m_muted = true;
        return false;
    }
    if (m_fault && m_fault->action == FaultAction::Mute)
        m_muted = true;
    if (m_muted || (m_fault && (m_fault->action == FaultAction::Silent ||
                                (m_fault->action == FaultAction::Refuse && !hasAck))))
    {
        SetOutcome(Outcome::Unanswered);
        return false;
    }
    return true;
}

std::optional<uint32_t> CInstrumentCore::ScenarioRefusal() const
{
    if (m_fault && m_fault->action == FaultAction::Refuse)
        return m_fault->result;
    return std::nullopt;
}

void CInstrumentCore::SetOutcome(Outcome outcome, uint32_t result)
{
    if (ReceivedMessage* current = Current())
    {
        current->outcome = outcome;
        current->result = result;
    }
}

ReceivedMessage* CInstrumentCore::Current()
{
    return m_current ? &m_record.messages[*m_current] : nullptr;
}

void CInstrumentCore::Answer(CProtocolBase& protocol, CMsgBase& message, uint32_t result)
{
    CBitStream stream(m_send.data(), static_cast<uint32_t>(m_send.size() * 8));
    if (message.Write(stream) == 0 || protocol.Send(stream) < 0)
        return;
    SetOutcome(result == 0 ? Outcome::Accepted : Outcome::Refused, result);
}

int CInstrumentCore::Emit(std::vector<uint8_t> frame)
{
    if (m_fault && !m_replied)
    {
        switch (m_fault->action)
        {
        case FaultAction::CorruptReply: frame.back() ^= 0xFF; break;
        case FaultAction::ShortReply: frame.resize(kShortReplySize); break;
        case FaultAction::Unplug:
        case FaultAction::Replug: return -1; // gone before the answer
        default: break;
        }
    }
    else if (m_corruptNext)
    {
        m_corruptNext = false;
        frame.back() ^= 0xFF;
    }
    m_replied = true;
    ++m_record.repliesSent;
    m_output->SendFrame(std::move(frame), m_work);
    return m_record.repliesSent;
}

bool CInstrumentCore::RequestReboot(uint32_t imageKind)
{
    if (imageKind != Ctrl::kImageOS && imageKind != Ctrl::kImageUpdateLoader)
        return false;
    m_record.rebootRequests.push_back(imageKind);
    if (!m_settings.leavesOnReboot || m_rebootPending)
        return false;
    m_rebootPending = true;
    const bool intoLoader = imageKind == Ctrl::kImageUpdateLoader && m_settings.rebootsIntoLoader;
    m_output->Reboot(intoLoader ? RunningImage::Loader : RunningImage::OS);
    return true;
}

uint32_t CInstrumentCore::Erase(int32_t target, uint32_t selector, uint32_t block)
{
    if (target != 0 || selector != 0)
        return kBadTarget;
    if (block >= m_settings.regionBlocks)
        return kOutOfRegion;
    // An erase while a transfer is open means the host that began it is gone (it crashed,
    // was closed, or lost the instrument) and a new one starts over: the unfinished transfer
    // is dropped, never installed. Refusing would leave only a power cycle as the way out.
    if (m_record.transfer.open)
    {
        m_record.transfer = TransferRecord();
        ++m_record.transfersAbandoned;
    }
    const size_t from = size_t{block} * m_settings.eraseBlockSize;
    std::fill_n(m_record.flash.begin() + static_cast<std::ptrdiff_t>(from), m_settings.eraseBlockSize,
                uint8_t{0xFF});
    m_record.erased[block] = true;
    m_record.eraseRequests.push_back(block);
    m_activity = Activity::Erasing;
    SetWork(m_delays.perErasedBlock);
    m_output->StatusChanged();
    return 0;
}

uint32_t CInstrumentCore::BeginTransfer(int32_t target, uint32_t selector, uint32_t address,
                                        uint32_t length)
{
    if (target != 0 || selector != 0 || address != m_settings.regionAddress)
        return kBadTarget;
    if (m_record.transfer.open)
        return kOutOfSequence;
    if (length == 0 || length > m_settings.RegionSize())
        return kOutOfRegion;
    const uint32_t blocks = (length - 1) / m_settings.eraseBlockSize + 1;
    for (uint32_t block = 0; block < blocks; ++block)
        if (!m_record.erased[block])
            return kNotErased;
    m_record.transfer = TransferRecord();
    m_record.transfer.open = true;
    m_record.transfer.address = address;
    m_record.transfer.length = length;
    m_activity = Activity::Receiving;
    m_output->StatusChanged();
    return 0;
}

uint32_t CInstrumentCore::TakeData(const uint8_t* data, uint32_t count)
{
    TransferRecord& transfer = m_record.transfer;
    if (!transfer.open)
        return kOutOfSequence;
    if (count == 0 || count > transfer.length - transfer.received)
        return kOverrun;
    std::memcpy(m_record.flash.data() + transfer.received, data, count);
    const uint32_t first = transfer.received / m_settings.eraseBlockSize;
    const uint32_t last = (transfer.received + count - 1) / m_settings.eraseBlockSize;
    for (uint32_t block = first; block <= last; ++block)
        m_record.erased[block] = false;
    transfer.received += count;
    transfer.sum = Tarka::Port::Sum16(data, count, transfer.sum);
    ++transfer.dataBlocks;
    SetWork(m_delays.perDataBlock);
    return 0;
}

uint32_t CInstrumentCore::EndTransfer(uint16_t checksum)
{
    TransferRecord& transfer = m_record.transfer;
    if (!transfer.open)
        return kOutOfSequence;
    if (transfer.received != transfer.length)
        return kIncomplete;
    if (checksum != transfer.sum)
        return kChecksum;
    transfer.open = false;
    Install();
    m_output->StatusChanged();
    return 0;
}

// The loader unpacks what it received only when the container and its OS image hold up;
// otherwise the installed OS stays as it was.
void CInstrumentCore::Install()
{
    InstallRecord install;
    install.length = m_record.transfer.length;
    const uint8_t* bytes = m_record.flash.data();
    const CabFile cab(bytes, install.length);
    if (!cab.IsValid())
    {
        install.reason = "container table not valid";
    }
    else if (!cab.HoldsOsImage())
    {
        install.reason = "no OS image in entry 0";
    }
    else
    {
        const BinFile image(bytes + cab.EntryOffset(0), cab.EntrySize(0));
        install.version = image.Version();
        install.build = image.Build();
        const BinFile::Fault fault = image.Check();
        if (fault == BinFile::Fault::None)
            install.installed = true;
        else
            install.reason = FaultText(fault);
    }
    if (install.installed)
    {
        m_record.installedVersion = install.version;
        m_record.installedBuild = install.build;
        m_updated = true;
    }
    m_activity = install.installed ? Activity::Installed : Activity::NotInstalled;
    m_record.installs.push_back(std::move(install));
}

uint32_t CInstrumentCore::BeginDisplay()
{
    DisplayRecord& display = m_record.display;
    if (display.open)
        return kOutOfSequence;
    display.open = true;
    ++display.begins;
    return 0;
}

uint32_t CInstrumentCore::EndDisplay()
{
    DisplayRecord& display = m_record.display;
    if (!display.open)
        return kOutOfSequence;
    display.open = false;
    ++display.ends;
    return 0;
}

bool CInstrumentCore::ShowText(uint32_t element, const std::string& text)
{
    DisplayRecord& display = m_record.display;
    if (!display.open || element >= display.elements.size() || display.elements[element].kind != 0)
        return false;
    display.text = text;
    display.texts.push_back(text);
    return true;
}

bool CInstrumentCore::ShowProgress(uint32_t element, uint32_t value)
{
    DisplayRecord& display = m_record.display;
    if (!display.open || element >= display.elements.size())
        return false;
    display.value = value;
    display.progress.push_back(value);
    return true;
}

std::vector<uint8_t> CInstrumentCore::StatusPacket(uint16_t sequence) const
{
    const TransferRecord& transfer = m_record.transfer;
    const uint32_t percent =
        transfer.length ? static_cast<uint32_t>(uint64_t{transfer.received} * 100 / transfer.length) : 0;
    return {0x53,
            static_cast<uint8_t>(m_record.running),
            static_cast<uint8_t>(m_activity),
            static_cast<uint8_t>(percent),
            static_cast<uint8_t>(sequence & 0xFF),
            static_cast<uint8_t>(sequence >> 8),
            0,
            0};
}
}
