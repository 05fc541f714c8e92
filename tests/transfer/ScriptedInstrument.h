// The instrument's side of the image-transfer and user-interface protocols on the instrument
// port of a loopback link, answering every request at once unless a rule of the test says
// otherwise, and recording what it received.
#pragma once

#include "support/LoopbackPort.h"
#include "tarka/port/Checksum.h"
#include "tarka/protocol/it/ITBase.h"
#include "tarka/protocol/it/ITMessages.h"
#include "tarka/protocol/ui/UIBase.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace TransferTest
{
namespace I = Tarka::Protocol::IT;
namespace U = Tarka::Protocol::UI;
using Tarka::Port::CBitStream;

// What the instrument does with the occurrence-th request of a message id (1 = the first; 0 =
// every one): run action first (it may send other messages, break the link, ...), then answer
// with result, or not at all.
struct Rule
{
    // A rule left at this default matches image-transfer messages alone; a rule for the display
    // must set the display protocol's id, because Handle compares both ids.
    uint32_t protocolId = I::CITBase::kProtocolId;
    uint32_t messageId = 0;
    uint32_t occurrence = 0;
    bool answer = true;
    // Ignored for the image-transfer info query, whose reply carries no result, and for display
    // text and progress, which get no answer at all.
    uint32_t result = 0;
    std::function<void()> action;
};

struct Script
{
    // Image-transfer memory list 0 as announced, and its first entry.
    uint32_t listCount = 1;
    I::CRpyInfo::Entry entry{0x30100000, 0, 65536};
    // The display.
    uint32_t displayInfoResult = 0;
    std::vector<U::ElementDescriptor> elements = {{0, 2, 0}, {1, 0, 100}};
    // Searched in order with the first match winning, so a rule with occurrence 0 placed ahead of
    // one with occurrence 2 for the same message hides the latter.
    std::vector<Rule> rules;
};

struct Received
{
    std::vector<std::string> log; // "IT 8" / "UI 7": protocol and message id, in order
    std::vector<uint32_t> eraseBlocks;
    // Address and length hold the latest begin request only; begins tells how many there were,
    // including those a rule refused or left unanswered.
    uint32_t beginAddress = 0;
    uint32_t beginLength = 0;
    int begins = 0;
    std::vector<uint32_t> dataCounts;
    // Each data message is summed from a seed of 0 and added here in 32 bits, with no reduction to
    // 16 bits on this side.
    uint32_t dataSum = 0; // running Sum16 of every data byte received
    std::vector<uint16_t> endChecksums;
    std::vector<std::string> displayTexts;
    std::vector<uint32_t> displayProgress;
    int displayBegins = 0;
    int displayEnds = 0;
};

class ScriptedInstrument
{
public:
    // The protocol objects' constructors reach the link through m_link, so it has to be
    // initialised before them; the member declaration order guarantees that.
    ScriptedInstrument(TestSupport::CLoopbackLink& link, Script script)
        : m_link(link), m_script(std::move(script)), m_it(*this), m_ui(*this)
    {
        // Registration waits until every member is built, so a delivered message finds the script,
        // the counters and the record ready.
        link.Instrument().RegisterProtocol(&m_it);
        link.Instrument().RegisterProtocol(&m_ui);
    }
    ~ScriptedInstrument()
    {
        // Both are taken off the port before the members are destroyed, or the port would keep
        // pointers to dead objects. The link must therefore outlive this object.
        m_link.Instrument().UnregisterProtocol(&m_it);
        m_link.Instrument().UnregisterProtocol(&m_ui);
    }
    // The port holds pointers to m_it and m_ui, and both refer back to their owner, so a copy's
    // handlers would act on the original.
    ScriptedInstrument(const ScriptedInstrument&) = delete;
    ScriptedInstrument& operator=(const ScriptedInstrument&) = delete;

    // Handle reads the script afresh for each request, so a test may change it midway; occurrence
    // counts carry on regardless. A rule's action must not add, remove or replace rules, because
    // Handle is still using a reference into that vector when the action returns.
    Script& GetScript() { return m_script; }
    const Received& Got() const { return m_received; }

    // Out of turn: an image-transfer acknowledgement, the memory list, or a display
    // acknowledgement (CAckBegin, CAckEnd) of class Msg.
    template <class Msg> void SendAck(uint32_t result) { Ack<Msg>(result); }
    // Like the other out-of-turn sends, this bypasses Handle: nothing is logged or counted, and no
    // rule applies.
    void SendInfo() { AnswerInfo(); }
    // Out of turn: the display's element list, with this result.
    void SendDisplayInfo(uint32_t result)
    {
        // The caller's result is sent as given; displayInfoResult plays no part here, unlike in
        // the answer to a query.
        U::CRpyInfo reply(&m_ui);
        reply.SetResult(result);
        reply.SetCount(static_cast<uint32_t>(m_script.elements.size()));
        for (uint32_t k = 0; k < m_script.elements.size(); ++k)
            reply.SetElement(k, m_script.elements[k]);
        Send(m_ui, reply);
    }
    template <class Msg> void SendDisplayAck(uint32_t result)
    {
        Msg message(&m_ui);
        message.SetResult(result);
        Send(m_ui, message);
    }

private:
    // Handlers store the message's fields first and then call Handle, so a rule's action already
    // sees the current request in Got(), and refused requests are recorded too.
    class IT final : public I::CITBase
    {
    public:
        explicit IT(ScriptedInstrument& owner)
            : CITBase(&owner.m_link.Instrument(), 1), m_owner(owner)
        {
        }
        void OnQryInfo(const I::CQryInfo&) override
        {
            // The rule's result is dropped, so a rule can delay or suppress this reply but cannot
            // make it report an error.
            m_owner.Handle(kProtocolId, I::CQryInfo::kId, [this](uint32_t) { m_owner.AnswerInfo(); });
        }
        void OnReqErase(const I::CReqErase& m) override
        {
            m_owner.m_received.eraseBlocks.push_back(m.GetBlock());
            m_owner.Handle(kProtocolId, I::CReqErase::kId,
                           [this](uint32_t r) { m_owner.Ack<I::CAckErase>(r); });
        }
        void OnReqXfrBegin(const I::CReqXfrBegin& m) override
        {
            m_owner.m_received.beginAddress = m.GetAddress();
            m_owner.m_received.beginLength = m.GetLength();
            ++m_owner.m_received.begins;
            m_owner.Handle(kProtocolId, I::CReqXfrBegin::kId,
                           [this](uint32_t r) { m_owner.Ack<I::CAckXfrBegin>(r); });
        }
        void OnReqXfrData(const I::CReqXfrData& m) override
        {
            m_owner.m_received.dataCounts.push_back(m.GetCount());
            m_owner.m_received.dataSum += Tarka::Port::Sum16(m.GetData(), m.GetCount(), 0);
            m_owner.Handle(kProtocolId, I::CReqXfrData::kId,
                           [this](uint32_t r) { m_owner.Ack<I::CAckXfrData>(r); });
        }
        void OnReqXfrEnd(const I::CReqXfrEnd& m) override
        {
            m_owner.m_received.endChecksums.push_back(m.GetChecksum());
            m_owner.Handle(kProtocolId, I::CReqXfrEnd::kId,
                           [this](uint32_t r) { m_owner.Ack<I::CAckXfrEnd>(r); });
        }
        // The empty handlers from here on bypass Handle, so these messages are neither logged,
        // counted nor answered, and a rule naming one never fires.
        void OnReqChecksum(const I::CReqChecksum&) override {}
        void OnReqMemWrite(const I::CReqMemWrite&) override {}
        void OnReqMemDump(const I::CReqMemDump&) override {}
        void OnReqReset(const I::CReqReset&) override {}
        void OnRpyChecksum(const I::CRpyChecksum&) override {}
        void OnAckMemWrite(const I::CAckMemWrite&) override {}
        void OnAckMemDump(const I::CAckMemDump&) override {}
        void OnAckReset(const I::CAckReset&) override {}
        void OnAckErase(const I::CAckErase&) override {}
        void OnAckXfrEnd(const I::CAckXfrEnd&) override {}
        void OnAckXfrData(const I::CAckXfrData&) override {}
        void OnAckXfrBegin(const I::CAckXfrBegin&) override {}
        void OnRpyInfo(const I::CRpyInfo&) override {}

    private:
        ScriptedInstrument& m_owner;
    };

    class UI final : public U::CUIBase
    {
    public:
        explicit UI(ScriptedInstrument& owner) : CUIBase(&owner.m_link.Instrument()), m_owner(owner) {}
        void OnQryInfo(const U::CQryInfo&) override
        {
            m_owner.Handle(kProtocolId, U::CQryInfo::kId, [this](uint32_t r) {
                U::CRpyInfo reply(this);
                // A non-zero rule result wins over the script's. With displayInfoResult 3, a rule
                // result of 5 sends 5, while no rule, or a rule with result 0, sends 3.
                reply.SetResult(r != 0 ? r : m_owner.m_script.displayInfoResult);
                const auto& elements = m_owner.m_script.elements;
                reply.SetCount(static_cast<uint32_t>(elements.size()));
                for (uint32_t k = 0; k < elements.size(); ++k)
                    reply.SetElement(k, elements[k]);
                m_owner.Send(*this, reply);
            });
        }
        void OnReqBegin(const U::CReqBegin&) override
        {
            ++m_owner.m_received.displayBegins;
            m_owner.Handle(kProtocolId, U::CReqBegin::kId, [this](uint32_t r) {
                U::CAckBegin reply(this);
                reply.SetResult(r);
                m_owner.Send(*this, reply);
            });
        }
        void OnReqEnd(const U::CReqEnd&) override
        {
            ++m_owner.m_received.displayEnds;
            m_owner.Handle(kProtocolId, U::CReqEnd::kId, [this](uint32_t r) {
                U::CAckEnd reply(this);
                reply.SetResult(r);
                m_owner.Send(*this, reply);
            });
        }
        void OnReqText(const U::CReqText& m) override
        {
            m_owner.m_received.displayTexts.emplace_back(m.GetText());
            // Text has no acknowledgement, hence the null answer; the request is still logged and
            // counted, and a matching rule's action still runs.
            m_owner.Handle(kProtocolId, U::CReqText::kId, nullptr);
        }
        void OnReqProgress(const U::CReqProgress& m) override
        {
            m_owner.m_received.displayProgress.push_back(m.GetValue());
            m_owner.Handle(kProtocolId, U::CReqProgress::kId, nullptr);
        }
        void OnRpyInfo(const U::CRpyInfo&) override {}
        void OnAckEnd(const U::CAckEnd&) override {}
        void OnAckBegin(const U::CAckBegin&) override {}

    private:
        ScriptedInstrument& m_owner;
    };

    // Common path of the handled requests: log, count, then let the first matching rule decide.
    // The answer callback builds and sends the reply for the result it is given, and may be empty.
    void Handle(uint32_t protocolId, uint32_t messageId, const std::function<void(uint32_t)>& answer)
    {
        m_received.log.push_back((protocolId == I::CITBase::kProtocolId ? "IT " : "UI ") +
                                 std::to_string(messageId));
        // A missing key starts at 0, so the first request counts as 1. Counting comes before
        // matching, so requests no rule touches also advance the number.
        const uint32_t occurrence = ++m_counts[{protocolId, messageId}];
        for (const Rule& rule : m_script.rules)
        {
            if (rule.protocolId != protocolId || rule.messageId != messageId ||
                (rule.occurrence != 0 && rule.occurrence != occurrence))
                continue;
            // Running the action first puts anything it sends ahead of the answer.
            if (rule.action)
                rule.action();
            if (rule.answer && answer)
                answer(rule.result);
            // Stopping here also keeps a rule with answer false silent; otherwise the default
            // answer below would go out.
            return;
        }
        if (answer)
            answer(0);
    }

    void AnswerInfo()
    {
        I::CRpyInfo reply(&m_it);
        reply.SetCount(0, m_script.listCount);
        // Only entry 0 is filled, whatever listCount says; lists 1 and 2 are announced as empty.
        reply.SetEntry(0, 0, m_script.entry);
        reply.SetCount(1, 0);
        reply.SetCount(2, 0);
        Send(m_it, reply);
    }

    template <class Msg> void Ack(uint32_t result)
    {
        Msg message(&m_it);
        message.SetResult(result);
        Send(m_it, message);
    }

    template <class Msg> void Send(Tarka::Port::CProtocolBase& protocol, Msg& message)
    {
        uint8_t buffer[1024];
        // The stream's size is given in bits: 1024 bytes make 8192. A larger message needs a
        // larger buffer.
        CBitStream stream(buffer, sizeof buffer * 8);
        message.Write(stream);
        // The buffer lives on this call's stack, so nothing may refer to the stream once this
        // returns.
        protocol.Send(stream);
    }

    TestSupport::CLoopbackLink& m_link;
    Script m_script;
    Received m_received;
    // Keyed by protocol id and message id together, so equal message ids in the two protocols are
    // counted apart.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> m_counts;
    IT m_it;
    UI m_ui;
};
}
