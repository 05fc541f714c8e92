// The user-interface protocol: the update loader's display.
#include "instrument/CoreSides.h"

#include <algorithm>

namespace Instrument
{
// The message is logged before any check, so one with another version still shows up in the
// record. Of the messages that fail to decode, only begin and end are answered, since they have an
// acknowledgement to carry the refusal; a malformed query, text or progress gets no reply.
void CInstrumentCore::CUISide::Dispatch(CBitStream& stream, const MsgHeader& header)
{
    m_core.BeginMessage(header, UI::CUIBase::MessageName(header.messageId));
    if (header.version != UI::CUIBase::kVersion)
        return;
    if (Decode(stream, header))
        return;
    if (header.messageId == UI::CReqBegin::kId)
        m_core.AnswerMalformed<UI::CAckBegin>(*this);
    else if (header.messageId == UI::CReqEnd::kId)
        m_core.AnswerMalformed<UI::CAckEnd>(*this);
}

void CInstrumentCore::CUISide::OnQryInfo(const UI::CQryInfo&)
{
    if (!m_core.Enter({}, false))
        return;
    const auto& elements = m_core.m_record.display.elements;
    UI::CRpyInfo reply(this);
    reply.SetResult(0);
    // Elements beyond kMaxElements are left out of the reply. The count must be set before the
    // loop, which reads it back as its bound.
    reply.SetCount(static_cast<uint32_t>(std::min<size_t>(elements.size(), UI::CRpyInfo::kMaxElements)));
    for (uint32_t k = 0; k < reply.GetCount(); ++k)
        reply.SetElement(k, elements[k]);
    m_core.Answer(*this, reply, 0);
}

void CInstrumentCore::CUISide::OnReqBegin(const UI::CReqBegin&)
{
    m_core.Acknowledge<UI::CAckBegin>(*this, {}, [&] { return m_core.BeginDisplay(); });
}

void CInstrumentCore::CUISide::OnReqEnd(const UI::CReqEnd&)
{
    m_core.Acknowledge<UI::CAckEnd>(*this, {}, [&] { return m_core.EndDisplay(); });
}

void CInstrumentCore::CUISide::OnReqText(const UI::CReqText& message)
{
    const std::string text(message.GetText());
    if (!m_core.Enter({message.GetElement(), message.GetByte1(), message.GetByte2(),
                       static_cast<uint32_t>(text.size())},
                      false))
        return;
    if (ReceivedMessage* current = m_core.Current())
        current->text = text;
    // A text has no acknowledgement, so whether it was shown can be told only from the outcome in
    // the record.
    m_core.SetOutcome(m_core.ShowText(message.GetElement(), text) ? Outcome::Accepted
                                                                  : Outcome::Ignored);
}

// Style and byte 2 are logged, but only the element and the value reach ShowProgress and decide
// the outcome.
void CInstrumentCore::CUISide::OnReqProgress(const UI::CReqProgress& message)
{
    if (!m_core.Enter({message.GetElement(), message.GetStyle(), message.GetByte2(),
                       message.GetValue()},
                      false))
        return;
    m_core.SetOutcome(m_core.ShowProgress(message.GetElement(), message.GetValue())
                          ? Outcome::Accepted
                          : Outcome::Ignored);
}
}
