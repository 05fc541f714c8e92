// The control protocol as the instrument answers it, in both images.
#include "instrument/CoreSides.h"

namespace Instrument
{
// The message is recorded before its version is looked at, so one of another version still shows
// in the record, though no handler runs and nothing is sent back.
void CInstrumentCore::CCtrlSide::Dispatch(CBitStream& stream, const MsgHeader& header)
{
    m_core.BeginMessage(header, Ctrl::CCtrlBase::MessageName(header.messageId));
    if (header.version != Ctrl::CCtrlBase::kVersion)
        return;
    // A request that is not exactly its message reaches no handler. None of them has an
    // acknowledgement that could carry the refusal, but the serial.
    if (!Decode(stream, header) && header.messageId == Ctrl::CReqSetSerial::kId)
        m_core.AnswerMalformed<Ctrl::CAckSetSerial>(*this);
}

void CInstrumentCore::CCtrlSide::OnQryVersion(const Ctrl::CQryVersion&)
{
    // A query's reply has no place for a refusal, hence the false: a Refuse fault then turns into
    // silence. When Enter returns false it has already recorded the message as unanswered, so a
    // handler only has to return.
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
    // The OS figures are the ones Boot fixed at the last start, not the installed ones, so an
    // update shows here only after the next start.
    reply.SetField(5, loader ? s.loaderVersion : m_core.ReportedVersion());
    reply.SetField(6, loader ? s.loaderBuild : m_core.ReportedBuild());
    reply.SetField(7, SerialNumber(s.serial));
    m_core.Answer(*this, reply, 0);
}

void CInstrumentCore::CCtrlSide::OnQryVersionSpec(const Ctrl::CQryVersionSpec& message)
{
    if (!m_core.Enter({message.GetImageKind()}, false))
        return;
    const Settings& s = m_core.m_settings;
    Ctrl::CRpyVersionSpec reply(this); // status 3 unless set below
    // The choice follows the image asked about, not the one running. A kind that matches neither
    // branch keeps status 3, yet the query still counts as accepted because Answer gets 0.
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

void CInstrumentCore::CCtrlSide::OnQryProtocol(const Ctrl::CQryProtocol&)
{
    if (!m_core.Enter({}, false))
        return;
    const Settings& s = m_core.m_settings;
    Ctrl::CRpyProtocol reply(this);
    reply.SetSupported(Ctrl::CCtrlBase::kProtocolId, Ctrl::CCtrlBase::kVersion);
    // These conditions mirror the ones under which Boot registers the protocols. Change both
    // together, or the reply will name a protocol the port does not have.
    if (m_core.Running() == RunningImage::Loader)
    {
        if (s.offersImageTransfer)
            reply.SetSupported(IT::CITBase::kProtocolId, 1);
        if (s.offersDisplay)
            reply.SetSupported(UI::CUIBase::kProtocolId, UI::CUIBase::kVersion);
    }
    m_core.Answer(*this, reply, 0);
}

void CInstrumentCore::CCtrlSide::OnReqReboot(const Ctrl::CReqReboot& message)
{
    if (!m_core.Enter({message.GetImageKind()}, false))
        return;
    // No reply goes out, so the recorded outcome is the only sign of whether the request was taken
    // up.
    m_core.SetOutcome(m_core.RequestReboot(message.GetImageKind()) ? Outcome::Accepted
                                                                   : Outcome::Ignored);
}

void CInstrumentCore::CCtrlSide::OnReqSetSerial(const Ctrl::CReqSetSerial& message)
{
    if (!m_core.Enter({message.GetSerial()}, true))
        return;
    Ctrl::CAckSetSerial ack(this);
    // The serial is not stored anywhere: the result is the scenario's refusal or, without one,
    // kUnsupported.
    const uint32_t result = m_core.ScenarioRefusal().value_or(kUnsupported);
    ack.SetResult(result);
    m_core.Answer(*this, ack, result);
}

// The digits of the serial text as a number.
uint32_t CInstrumentCore::CCtrlSide::SerialNumber(const std::string& serial)
{
    uint32_t number = 0;
    // Characters other than digits are skipped, so "AB12-34" gives 1234 and a text without digits
    // gives 0. The arithmetic is modulo 2^32: "4294967297" gives 1.
    for (const char c : serial)
        if (c >= '0' && c <= '9')
            number = number * 10 + static_cast<uint32_t>(c - '0');
    return number;
}
}
