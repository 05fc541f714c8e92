// The host's user-interface protocol object against an instrument side on a loopback link:
// its states, return codes, what it sends, and how its owner learns of every ending of a
// request, the silent ones (timeout, port error, failed send) included.
#include "Recorders.h"
#include "olvar/protocol/ui/UIProtocol.h"
#include "support/EventLoop.h"
#include "support/LoopbackPort.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace MessageTest;
using Olvar::Port::CTimeoutHandler;
using Olvar::Protocol::UI::CUIProtocol;
using Olvar::Protocol::UI::IUIFinish;
using Tarka::Port::CBitStream;
using Tarka::Protocol::UI::ElementDescriptor;
namespace U = Tarka::Protocol::UI;

namespace
{
// Drives one CUIProtocol over a loopback link and keeps what its owner is told as short strings,
// so that a test can compare kind, outcome, count and number of reports at once. Issue starts a
// request, link.DeliverAll carries it to the instrument's recorder, and Answer sends a reply back,
// on which the object changes state and calls the owner. The states seen here are 1 for idle, 2, 3
// and 4 for waiting on an info, begin or end reply, and 5 for failed. The calls return 0 when
// accepted, 2 when the state forbids them and 3 when the display has too few elements.
class Owner final : public IUIFinish
{
public:
    void OnBeginFinished(bool failed) override { events.push_back(Text("begin", failed)); }
    void OnEndFinished(bool failed) override { events.push_back(Text("end", failed)); }
    void OnInfoRecevied(bool failed, uint32_t count, const ElementDescriptor* elements) override
    {
        // The count is appended to the outcome: an accepted reply with two elements becomes "info
        // ok 2", a failed query "info failed 0".
        events.push_back(Text("info", failed) + " " + std::to_string(count));
        lastElements = elements;
    }
    // Oldest first, one entry for each notification, so a request reported twice shows as a second
    // entry.
    std::vector<std::string> events;
    // Borrowed from the latest info notification, not copied; Renew destroys the object that
    // handed it out.
    const ElementDescriptor* lastElements = nullptr;

private:
    static std::string Text(const char* what, bool failed)
    {
        return std::string(what) + (failed ? " failed" : " ok");
    }
};

enum class Request
{
    kQueryInfo,
    kBegin,
    kEnd,
};

// Used for failure messages only. kEnd is covered by the default branch, so every path returns a
// string.
const char* Name(Request r)
{
    switch (r)
    {
    case Request::kQueryInfo:
        return "QueryInfo";
    case Request::kBegin:
        return "Begin";
    default:
        return "End";
    }
}
}

class UIProtocolTest : public testing::Test
{
public:
    void SetUp() override
    {
        // The recorder is registered before the link opens, and Renew comes last because the tests
        // use ui without checking it for null.
        link.Instrument().RegisterProtocol(&instrument);
        link.Open();
        Renew();
    }
    void TearDown() override
    {
        // The object was given pointers to the host port and the owner, so it goes while both
        // still exist.
        ui.reset();
        link.Instrument().UnregisterProtocol(&instrument);
    }

    // The old object goes first: its destructor clears protocol id 6 whoever holds it.
    void Renew()
    {
        // Assigning the new object alone would not do: it would be built and registered first, and
        // the old one's destructor would then clear that registration.
        ui.reset();
        ui = std::make_unique<CUIProtocol>(&link.Host(), &owner);
        ui->SetPeriodDivisor(periodDivisor);
    }

    // Shortens the reply periods of this object and of those Renew makes.
    void ShortenReplies(uint32_t divisor)
    {
        periodDivisor = divisor;
        ui->SetPeriodDivisor(divisor);
    }
    // Kept in the fixture because a new object knows nothing of the divisor its predecessor had.
    // It stays 1 unless a test needs a real timeout; the interval of 20000 is checked at 1.
    uint32_t periodDivisor = 1;

    // Hands back the request's own return code, so that tables of cases can name a request by its
    // enum value.
    int Issue(Request r)
    {
        switch (r)
        {
        case Request::kQueryInfo:
            return ui->QueryInfo();
        case Request::kBegin:
            return ui->Begin();
        default:
            return ui->End();
        }
    }

    // The instrument answers with a message of class Msg.
    template <class Msg> void Answer(const std::function<void(Msg&)>& setup)
    {
        Msg message(&instrument);
        setup(message);
        uint8_t buffer[256];
        // The stream's capacity is given in bits: 256 bytes make 2048.
        CBitStream stream(buffer, sizeof buffer * 8);
        // A failed ASSERT leaves only this function, not the calling test, which goes on without
        // the answer.
        ASSERT_GT(message.Write(stream), 0u);
        ASSERT_GT(instrument.Send(stream), 0);
        // Delivering here means that the protocol object has dealt with the answer by the time the
        // caller checks state and events.
        link.DeliverAll();
    }

    // Result 0 accepts the query. With another result the owner is told a count of 0, even if
    // elements are sent along.
    void AnswerInfo(uint32_t result, std::vector<ElementDescriptor> elements)
    {
        Answer<U::CRpyInfo>([&](U::CRpyInfo& m) {
            // The count is taken from the vector, so an empty one makes a valid reply for a
            // display without elements.
            m.SetResult(result);
            m.SetCount(static_cast<uint32_t>(elements.size()));
            for (uint32_t k = 0; k < elements.size(); ++k)
                m.SetElement(k, elements[k]);
        });
    }

    // Idle with the given display elements.
    void Ready(std::vector<ElementDescriptor> elements)
    {
        ASSERT_EQ(ui->QueryInfo(), 0);
        link.DeliverAll();
        AnswerInfo(0, std::move(elements));
        ASSERT_EQ(ui->GetState(), 1);
        // Drops the "info ok" report and the recorded query, so that a test counts only what it
        // causes itself.
        owner.events.clear();
        instrument.received.clear();
    }

    // What each request operation returns now, and that none of them sent anything.
    void ExpectAllRefused(const std::string& where)
    {
        // Taken before the calls, so a refused call that still sent a frame would show as a
        // difference.
        const size_t sent = link.Host().SentFrames().size();
        EXPECT_EQ(ui->QueryInfo(), 2) << where;
        EXPECT_EQ(ui->Begin(), 2) << where;
        EXPECT_EQ(ui->End(), 2) << where;
        // The state is judged before the elements: an object that has none returns 2 here, while
        // an idle one returns 3.
        EXPECT_EQ(ui->SendText("Erasing..."), 2) << where;
        EXPECT_EQ(ui->SendProgress(10), 2) << where;
        EXPECT_EQ(link.Host().SentFrames().size(), sent) << where;
    }

    // The order of these members matters: the recorder is built from the link's instrument port,
    // and ui, declared last, would be destroyed before the owner and the link it points to.
    TestSupport::CLoopbackLink link;
    UIRecorder instrument{&link.Instrument()};
    Owner owner;
    std::unique_ptr<CUIProtocol> ui;
};

TEST_F(UIProtocolTest, RegistersWhileItLivesAndStartsIdleWithoutElements)
{
    EXPECT_EQ(link.Host().GetProtocol(6), ui.get());
    EXPECT_EQ(ui->GetState(), 1);
    EXPECT_EQ(ui->GetElementCount(), 0u);
    // Idle is not enough for display output: until an info reply has brought elements, both calls
    // return 3.
    EXPECT_EQ(ui->SendText("x"), 3);
    EXPECT_EQ(ui->SendProgress(1), 3);
    ui.reset();
    // A free protocol id yields the shared dummy object, not a null pointer.
    EXPECT_EQ(link.Host().GetProtocol(6), Tarka::Port::CProtocolDummy::Get());
}

TEST_F(UIProtocolTest, EachRequestSendsWaitsWithTheReplyTimerAndRefusesOthersMeanwhile)
{
    const struct
    {
        Request request;
        int state;
        const char* sent;
    } cases[] = {
        {Request::kQueryInfo, 2, "CQryInfo"},
        {Request::kBegin, 3, "CReqBegin"},
        {Request::kEnd, 4, "CReqEnd"},
    };
    for (const auto& c : cases)
    {
        // The previous case leaves its request unanswered, and that object would refuse the next
        // one with 2.
        Renew();
        instrument.received.clear();
        EXPECT_EQ(Issue(c.request), 0) << Name(c.request);
        EXPECT_EQ(ui->GetState(), c.state) << Name(c.request);
        EXPECT_TRUE(ui->IsRunning()) << Name(c.request);
        EXPECT_EQ(ui->GetInterval(), 20000) << Name(c.request);
        ExpectAllRefused(Name(c.request));
        link.DeliverAll();
        // Exactly one message: the request itself, and nothing from the five refused calls.
        ASSERT_EQ(instrument.received.size(), 1u) << Name(c.request);
        EXPECT_EQ(instrument.received[0].name, c.sent) << Name(c.request);
    }
    // No case was answered, and Renew destroyed two objects with a request outstanding, so
    // destruction is not reported to the owner.
    EXPECT_TRUE(owner.events.empty());
}

TEST_F(UIProtocolTest, AnswersEndTheRequestAndAreReportedToTheOwner)
{
    // Result 0 accepts; the refusals are tried with 1 and 3. A refused begin or end leads to state
    // 5, unlike a refused query.
    const struct
    {
        const char* name;
        Request request;
        std::function<void(UIProtocolTest&)> answer;
        int state;
        std::string event;
    } cases[] = {
        {"info accepted", Request::kQueryInfo,
         [](UIProtocolTest& t) { t.AnswerInfo(0, {{0, 2, 0}, {1, 0, 0}}); }, 1, "info ok 2"},
        // The object stays in state 2 after a refused query: no more display output.
        {"info refused", Request::kQueryInfo,
         [](UIProtocolTest& t) { t.AnswerInfo(1, {{0, 2, 0}}); }, 2, "info failed 0"},
        {"begin accepted", Request::kBegin,
         [](UIProtocolTest& t) { t.Answer<U::CAckBegin>([](auto& m) { m.SetResult(0); }); }, 1,
         "begin ok"},
        {"begin refused", Request::kBegin,
         [](UIProtocolTest& t) { t.Answer<U::CAckBegin>([](auto& m) { m.SetResult(3); }); }, 5,
         "begin failed"},
        {"end accepted", Request::kEnd,
         [](UIProtocolTest& t) { t.Answer<U::CAckEnd>([](auto& m) { m.SetResult(0); }); }, 1,
         "end ok"},
        {"end refused", Request::kEnd,
         [](UIProtocolTest& t) { t.Answer<U::CAckEnd>([](auto& m) { m.SetResult(1); }); }, 5,
         "end failed"},
    };
    for (const auto& c : cases)
    {
        Renew();
        owner.events.clear();
        ASSERT_EQ(Issue(c.request), 0);
        // Brings the request to the instrument first, so the answer follows it as it would on a
        // real link.
        link.DeliverAll();
        c.answer(*this);
        EXPECT_EQ(ui->GetState(), c.state) << c.name;
        EXPECT_EQ(owner.events, std::vector<std::string>{c.event}) << c.name;
        EXPECT_FALSE(ui->IsRunning()) << c.name;
        // Idle cases are left out because there the calls would be accepted and would send.
        if (c.state != 1)
            ExpectAllRefused(c.name);
        // A port error afterwards adds no second report.
        link.Host().NotifyError({2, 0});
        EXPECT_EQ(owner.events.size(), 1u) << c.name;
    }
}

TEST_F(UIProtocolTest, AcceptedInfoKeepsTheElementsForTheOwner)
{
    ASSERT_EQ(ui->QueryInfo(), 0);
    AnswerInfo(0, {{0, 2, 5}, {1, 1, 1}, {2, 0, 7}});
    EXPECT_EQ(ui->GetElementCount(), 3u);
    // The same address, not just equal contents: the owner is handed the object's own array.
    EXPECT_EQ(owner.lastElements, ui->GetElements());
    EXPECT_EQ(ui->GetElements()[2].param2, 7u);
}

TEST_F(UIProtocolTest, TextNeedsTwoElementsProgressOne)
{
    const struct
    {
        std::vector<ElementDescriptor> elements;
        int text;
        int progress;
    } cases[] = {
        {{}, 3, 3},
        {{{0, 0, 0}}, 3, 0},
        {{{0, 0, 0}, {0, 0, 0}}, 0, 0},
    };
    for (const auto& c : cases)
    {
        Renew();
        Ready(c.elements);
        EXPECT_EQ(ui->SendText("Erasing..."), c.text) << c.elements.size();
        EXPECT_EQ(ui->SendProgress(5), c.progress) << c.elements.size();
        link.DeliverAll();
        // One message for each accepted call, which makes 0, 1 and 2 for the three cases.
        EXPECT_EQ(instrument.received.size(), size_t{c.text == 0} + size_t{c.progress == 0});
        // Neither expects an answer.
        EXPECT_EQ(ui->GetState(), 1);
        EXPECT_FALSE(ui->IsRunning());
    }
}

// The values tried put the border between 1 and 2: param1 of 0 or 1 gives style 0, while 2 and 255
// give style 1.
TEST_F(UIProtocolTest, ProgressStyleFollowsTheFirstElement)
{
    const struct
    {
        uint32_t param1;
        uint64_t style;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {255, 1}};
    for (const auto& c : cases)
    {
        Renew();
        Ready({{0, c.param1, 0}, {0, 0, 0}});
        ASSERT_EQ(ui->SendProgress(30), 0);
        link.DeliverAll();
        // The second field is the style and the last the progress passed in; the first and third
        // stay 0. Comparing the whole vector also shows that nothing else was sent.
        EXPECT_EQ(instrument.received,
                  (std::vector<Received>{{"CReqProgress", {0, c.style, 0, 30}}}))
            << c.param1;
    }
}

TEST_F(UIProtocolTest, TextGoesToElementZeroWithAtMost33Characters)
{
    Ready({{0, 0, 0}, {0, 0, 0}});
    ASSERT_EQ(ui->SendText("Erasing..."), 0);
    ASSERT_EQ(ui->SendText(std::string(40, 'q')), 0);
    // Ready has already sent its query through this port, so the two texts are counted from the
    // back.
    const auto& sent = link.Host().SentFrames();
    ASSERT_GE(sent.size(), 2u);
    const Bytes erasing = PayloadOf(sent[sent.size() - 2]);
    // 7 bytes come before the text, the last of them its length, and 10 characters follow: 17 in
    // all.
    EXPECT_EQ(erasing.size(), 17u);
    const std::string text = "Erasing...";
    EXPECT_EQ(erasing, Concat({{0, 0, 0, 0, 0, 0, 10}, Bytes(text.begin(), text.end())}));
    const Bytes longText = PayloadOf(sent.back());
    // 40 characters are cut to 33, and the length byte says 33 too. The call still returned 0, so
    // the caller is not told of the cut.
    ASSERT_EQ(longText.size(), 7u + 33u);
    EXPECT_EQ(longText[6], 33);

    link.DeliverAll();
    ASSERT_EQ(instrument.received.size(), 2u);
    // The recorder notes 3 fields and then one for each character.
    EXPECT_EQ(instrument.received[0].fields.size(), 3u + 10u);
}

// Every way an outstanding request can end without an answer reaches the owner as the
// request's own notification with failed = true, exactly once, and leaves the object failed.
TEST_F(UIProtocolTest, SilentFailuresAreReportedAsFailedRequests)
{
    enum class Ending
    {
        kTimeout,
        kPortError,
        kCorruptFrame,
        kSendFailed,
    };
    // Indexed by the value of Ending, so both lists must keep the same order.
    const char* kEndingNames[] = {"timeout", "port error", "corrupt frame", "send failed"};
    const struct
    {
        Request request;
        std::string event;
    } requests[] = {
        {Request::kQueryInfo, "info failed 0"},
        {Request::kBegin, "begin failed"},
        {Request::kEnd, "end failed"},
    };
    // Lets the timeout cases run out within the test; Renew passes the divisor on to each new
    // object.
    ShortenReplies(1000);
    for (Ending ending :
         {Ending::kTimeout, Ending::kPortError, Ending::kCorruptFrame, Ending::kSendFailed})
    {
        for (const auto& r : requests)
        {
            const std::string where =
                std::string(Name(r.request)) + ", " + kEndingNames[static_cast<int>(ending)];
            Renew();
            owner.events.clear();
            // Has to come before Issue, because the send is attempted within that call.
            if (ending == Ending::kSendFailed)
                link.Host().FailSends(1);
            // The request was handed over; with a failed send the report has already come.
            EXPECT_EQ(Issue(r.request), 0) << where;
            switch (ending)
            {
            case Ending::kTimeout:
                // The timeout is an event, so the event loop has to run until the owner hears of
                // it.
                EXPECT_TRUE(TestSupport::RunUntil([&] { return !owner.events.empty(); })) << where;
                break;
            case Ending::kPortError:
                link.Host().NotifyError({20, 5});
                break;
            case Ending::kCorruptFrame:
                link.Host().Inject({0, 0, 0, 18, 0, 0, 0, 6});
                link.DeliverAll();
                break;
            case Ending::kSendFailed:
                break;
            }
            EXPECT_EQ(owner.events, std::vector<std::string>{r.event}) << where;
            EXPECT_EQ(ui->GetState(), 5) << where;
            EXPECT_FALSE(ui->IsRunning()) << where;
            ExpectAllRefused(where);

            // A late answer and a late timer period add nothing.
            link.DeliverAll();
            // One of these three answers fits the request that failed, and in state 5 even that
            // one is dropped.
            AnswerInfo(0, {{0, 0, 0}});
            Answer<U::CAckBegin>([](auto& m) { m.SetResult(0); });
            Answer<U::CAckEnd>([](auto& m) { m.SetResult(0); });
            TestSupport::RunFor(std::chrono::milliseconds(60));
            EXPECT_EQ(owner.events.size(), 1u) << where;
            EXPECT_EQ(ui->GetState(), 5) << where;
        }
    }
}

TEST_F(UIProtocolTest, PortErrorsWhileIdleAreIgnored)
{
    Ready({{0, 0, 0}, {0, 0, 0}});
    link.Host().NotifyError({2, 0});
    EXPECT_EQ(ui->GetState(), 1);
    EXPECT_TRUE(owner.events.empty());
    // Still accepted, so the port error did not move the idle object to the failed state.
    EXPECT_EQ(ui->Begin(), 0);
}

// An answer of the wrong kind is dropped and leaves the outstanding request's timer running:
// the request still ends, by its own answer or by its timeout.
TEST_F(UIProtocolTest, AnswersOfTheWrongKindLeaveTheOutstandingRequestAlone)
{
    ASSERT_EQ(ui->Begin(), 0);
    Answer<U::CAckEnd>([](auto& m) { m.SetResult(0); });
    AnswerInfo(0, {{0, 0, 0}});
    EXPECT_EQ(ui->GetState(), 3);
    EXPECT_TRUE(ui->IsRunning());
    EXPECT_TRUE(owner.events.empty());
    Answer<U::CAckBegin>([](auto& m) { m.SetResult(0); });
    EXPECT_EQ(owner.events, std::vector<std::string>{"begin ok"});
    EXPECT_EQ(ui->GetState(), 1);

    // Set before End starts the reply timer, so that the second half can wait for a real timeout.
    ShortenReplies(1000);
    owner.events.clear();
    ASSERT_EQ(ui->End(), 0);
    Answer<U::CAckBegin>([](auto& m) { m.SetResult(0); });
    // The wrong answer must not stop the timer, or the request would never end.
    EXPECT_TRUE(ui->IsRunning());
    ASSERT_TRUE(TestSupport::RunUntil([&] { return !owner.events.empty(); }));
    EXPECT_EQ(owner.events, std::vector<std::string>{"end failed"});
    EXPECT_EQ(ui->GetState(), 5);
}

TEST_F(UIProtocolTest, AnswersWhileIdleChangeNothing)
{
    Ready({{0, 0, 0}});
    // Three elements against the one that Ready stored: the count staying 1 shows that an unasked
    // reply does not replace them.
    AnswerInfo(0, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    // Refusals are used because an object that accepted them would move to state 5.
    Answer<U::CAckBegin>([](auto& m) { m.SetResult(1); });
    Answer<U::CAckEnd>([](auto& m) { m.SetResult(1); });
    EXPECT_EQ(ui->GetState(), 1);
    EXPECT_EQ(ui->GetElementCount(), 1u);
    EXPECT_TRUE(owner.events.empty());
}

// A refused query leaves the object in state 2, which a later successful reply leaves for
// idle: the display can be used from then on. The owner hears of both replies.
TEST_F(UIProtocolTest, ASuccessfulInfoAfterARefusedOneMakesTheObjectIdleAndIsReported)
{
    ASSERT_EQ(ui->QueryInfo(), 0);
    link.DeliverAll();
    AnswerInfo(1, {});
    ASSERT_EQ(ui->GetState(), 2);
    ASSERT_EQ(owner.events, std::vector<std::string>{"info failed 0"});

    // No new query comes before this reply; in state 2 QueryInfo would return 2.
    AnswerInfo(0, {{0, 2, 0}, {1, 0, 0}});
    EXPECT_EQ(ui->GetState(), 1);
    EXPECT_EQ(ui->GetElementCount(), 2u);
    EXPECT_EQ(owner.events, (std::vector<std::string>{"info failed 0", "info ok 2"}));
    EXPECT_FALSE(ui->IsRunning());
    // The two elements of the second reply are enough for both progress and text.
    EXPECT_EQ(ui->SendProgress(10), 0);
    EXPECT_EQ(ui->SendText("Erasing..."), 0);
    EXPECT_EQ(ui->Begin(), 0);
}
