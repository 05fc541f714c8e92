// The host's side of the user-interface protocol: opens the instrument's display, shows a
// text line and a progress value on it, and closes it. One request that expects an answer
// is outstanding at a time, guarded by the reply timer.
#pragma once

#include "olvar/port/TimeoutHandler.h"
#include "olvar/protocol/ui/IUIFinish.h"
#include "tarka/protocol/ui/UIBase.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace Olvar::Protocol::UI
{
class CUIProtocol : public Tarka::Protocol::UI::CUIBase, public Olvar::Port::CTimeoutHandler
{
public:
    enum State : int
    {
        kIdle = 1,
        kInfoOutstanding = 2,
        kBeginOutstanding = 3,
        kEndOutstanding = 4,
        kFailed = 5,
    };
    // Return codes of the request operations.
    enum Result : int
    {
        kSent = 0,
        kNotIdle = 2,
        kTooFewElements = 3,
    };
    static constexpr uint32_t kSendBufferSize = 4096;

    // Registers with the port; the owner is not owned and must outlive this object.
    CUIProtocol(Tarka::Port::CPortBase* port, IUIFinish* owner);
    ~CUIProtocol() override;

    // Each returns kSent (and then exactly one owner notification follows, possibly already
    // during the call when the port fails the send), or kNotIdle.
    int QueryInfo();
    int Begin();
    int End();
    // No answer is expected and no state changes.
    int SendProgress(uint32_t value);
    int SendText(std::string_view text);

    int GetState() const { return m_state; }
    // The last request ended without an answer (timeout or port error).
    bool EndedUnanswered() const { return m_endedUnanswered; }
    uint32_t GetElementCount() const { return m_elementCount; }
    const Tarka::Protocol::UI::ElementDescriptor* GetElements() const { return m_elements.data(); }

    void OnError(const Tarka::Port::PortError& error) override;
    void OnReqProgress(const Tarka::Protocol::UI::CReqProgress& message) override;
    void OnReqText(const Tarka::Protocol::UI::CReqText& message) override;
    void OnQryInfo(const Tarka::Protocol::UI::CQryInfo& message) override;
    void OnReqEnd(const Tarka::Protocol::UI::CReqEnd& message) override;
    void OnReqBegin(const Tarka::Protocol::UI::CReqBegin& message) override;
    void OnRpyInfo(const Tarka::Protocol::UI::CRpyInfo& message) override;
    void OnAckEnd(const Tarka::Protocol::UI::CAckEnd& message) override;
    void OnAckBegin(const Tarka::Protocol::UI::CAckBegin& message) override;
    void OnTimeout() override;

private:
    template <class Msg> int Request(State outstanding);
    template <class Msg> void Post(Msg& message);
    // The outstanding request ended without an answer: fail and tell the owner.
    void Fail();

    std::unique_ptr<uint8_t[]> m_sendBuffer;
    uint32_t m_sendBufferSize = kSendBufferSize;
    IUIFinish* m_owner;
    Tarka::Port::CPortBase* m_port;
    int m_state = kIdle;
    uint32_t m_elementCount = 0;
    std::array<Tarka::Protocol::UI::ElementDescriptor, Tarka::Protocol::UI::CRpyInfo::kMaxElements>
        m_elements{};
    // A request is waiting for its answer and the owner has not been told how it ended.
    bool m_awaitingAnswer = false;
    bool m_endedUnanswered = false;
};
}
