#include "olvar/protocol/ui/UIProtocol.h"

#include "tarka/port/PortBase.h"

#include <algorithm>

namespace Olvar::Protocol::UI
{
using namespace Tarka::Protocol::UI;
using Tarka::Port::CBitStream;

CUIProtocol::CUIProtocol(Tarka::Port::CPortBase* port, IUIFinish* owner)
    : CUIBase(port), m_sendBuffer(new uint8_t[kSendBufferSize]()), m_owner(owner), m_port(port)
{
    if (m_port)
        m_port->RegisterProtocol(this);
}

CUIProtocol::~CUIProtocol()
{
    if (m_port)
        m_port->UnregisterProtocol(this);
    StopTimeout();
}

template <class Msg> void CUIProtocol::Post(Msg& message)
{
    CBitStream stream(m_sendBuffer.get(), m_sendBufferSize * 8);
    message.Write(stream);
    Send(stream);
}

template <class Msg> int CUIProtocol::Request(State outstanding)
{
    if (m_state != kIdle)
        return kNotIdle;
    Msg message(this);
    m_state = outstanding;
    m_awaitingAnswer = true;
    // Armed before sending: a port that fails the send reports it from inside Send, and
    // that report must find the timer running so that it can stop it.
    StartTimeout(kReplyTimeoutMs);
    Post(message);
    return kSent;
}

int CUIProtocol::QueryInfo() { return Request<CQryInfo>(kInfoOutstanding); }

int CUIProtocol::Begin() { return Request<CReqBegin>(kBeginOutstanding); }

int CUIProtocol::End() { return Request<CReqEnd>(kEndOutstanding); }

int CUIProtocol::SendProgress(uint32_t value)
{
    if (m_state != kIdle)
        return kNotIdle;
    if (m_elementCount == 0)
        return kTooFewElements;
    CReqProgress message(this);
    message.SetElement(0);
    message.SetStyle(m_elements[0].param1 > 1 ? 1 : 0);
    message.SetByte2(0);
    message.SetValue(value & 0xFFu);
    Post(message);
    return kSent;
}

int CUIProtocol::SendText(std::string_view text)
{
    if (m_state != kIdle)
        return kNotIdle;
    if (m_elementCount < 2)
        return kTooFewElements;
    CReqText message(this);
    message.SetElement(0);
    message.SetByte1(0);
    message.SetByte2(0);
    message.SetText(text);
    Post(message);
    return kSent;
}

void CUIProtocol::Fail()
{
    const int outstanding = m_state;
    m_state = kFailed;
    m_awaitingAnswer = false;
    m_endedUnanswered = true;
    StopTimeout();
    if (!m_owner)
        return;
    switch (outstanding)
    {
    case kInfoOutstanding:
        m_owner->OnInfoRecevied(true, 0, m_elements.data());
        break;
    case kBeginOutstanding:
        m_owner->OnBeginFinished(true);
        break;
    case kEndOutstanding:
        m_owner->OnEndFinished(true);
        break;
    default:
        break;
    }
}

void CUIProtocol::OnError(const Tarka::Port::PortError&)
{
    if (m_state == kIdle)
        return;
    if (m_awaitingAnswer)
        Fail();
    else
        m_state = kFailed;
}

void CUIProtocol::OnTimeout()
{
    if (m_awaitingAnswer)
        Fail();
    else
        m_state = kFailed;
}

// Texts and progress values from the instrument, and its requests, are not for this host.
void CUIProtocol::OnReqProgress(const CReqProgress&) {}
void CUIProtocol::OnReqText(const CReqText&) {}
void CUIProtocol::OnQryInfo(const CQryInfo&) {}
void CUIProtocol::OnReqEnd(const CReqEnd&) {}
void CUIProtocol::OnReqBegin(const CReqBegin&) {}

// An answer of the wrong kind, or one that comes when nothing is outstanding, is dropped and
// leaves the timer of the outstanding request running.
void CUIProtocol::OnRpyInfo(const CRpyInfo& message)
{
    if (m_state != kInfoOutstanding)
        return;
    StopTimeout();
    // A success after a refusal takes the object from state 2 to idle and is reported too.
    const bool tell = m_owner != nullptr;
    m_awaitingAnswer = false;
    if (message.GetResult() != 0)
    {
        // The object stays in state 2: nothing more is sent through it.
        if (tell)
            m_owner->OnInfoRecevied(true, 0, m_elements.data());
        return;
    }
    m_elementCount = std::min(message.GetCount(), CRpyInfo::kMaxElements);
    for (uint32_t k = 0; k < CRpyInfo::kMaxElements; ++k)
        m_elements[k] = message.GetElement(k);
    m_state = kIdle;
    if (tell)
        m_owner->OnInfoRecevied(false, m_elementCount, m_elements.data());
}

void CUIProtocol::OnAckBegin(const CAckBegin& message)
{
    if (m_state != kBeginOutstanding || !m_awaitingAnswer)
        return;
    StopTimeout();
    m_awaitingAnswer = false;
    const bool failed = message.GetResult() != 0;
    m_state = failed ? kFailed : kIdle;
    if (m_owner)
        m_owner->OnBeginFinished(failed);
}

void CUIProtocol::OnAckEnd(const CAckEnd& message)
{
    if (m_state != kEndOutstanding || !m_awaitingAnswer)
        return;
    StopTimeout();
    m_awaitingAnswer = false;
    const bool failed = message.GetResult() != 0;
    m_state = failed ? kFailed : kIdle;
    if (m_owner)
        m_owner->OnEndFinished(failed);
}
}
