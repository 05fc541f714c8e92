// The event vocabulary without USB: the private handler chain and how events travel along it,
// the event copies that cross threads, and the device filter.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/event.h>

#include "olvar/EventHandlerEx.h"
#include "olvar/port/PortUSB.h"
#include "olvar/usb/USBDeviceFilter.h"
#include "olvar/usb/USBEvents.h"
#include "support/EventLoop.h"

namespace
{
using namespace Olvar::USB;
using Olvar::CEventHandlerEx;
using namespace std::chrono_literals;

// A chain member that takes or skips EVT_DEVICE_ARRIVED and notes what it saw.
class CMember final : public wxEvtHandler
{
public:
    // The log is shared by the members of a chain, so its order shows the order in which the
    // handlers ran.
    explicit CMember(std::vector<std::string>& log, std::string name, bool handles)
        : m_log(log), m_name(std::move(name)), m_handles(handles)
    {
        Bind(EVT_DEVICE_ARRIVED, [this](CEvent& event) {
            // An entry reads name:id:value, so slot 3 seen by "newer" under owner id 9 becomes
            // "newer:9:3".
            m_log.push_back(m_name + ":" + std::to_string(event.GetId()) + ":" +
                            std::to_string(event.GetValue()));
            // In wxWidgets a skipped event goes on to the next handler in the chain, and one that
            // is not skipped ends here.
            event.Skip(!m_handles);
        });
    }

private:
    std::vector<std::string>& m_log;
    std::string m_name;
    bool m_handles;
};

// One owner with id 9 and three handlers, not linked yet: each test builds the chain it needs. The
// sink handles the event, while the other two note it and let it pass.
class CChain : public testing::Test
{
public:
    // Declared before the members that hold a reference to it, so it is built first and destroyed
    // last.
    std::vector<std::string> log;
    CMember sink{log, "sink", true};
    CMember older{log, "older", false};
    CMember newer{log, "newer", false};
    // Declared last and so destroyed first, while the handlers its chain may still name exist.
    CEventHandlerEx owner{9};

    // The event is made without an id; the 9 that appears in the log is put in by the owner when
    // it posts. The handlers run later, from the event loop.
    void PostArrival(int32_t slot)
    {
        CEvent event(EVT_DEVICE_ARRIVED, slot);
        owner.Post(event);
    }
    // Returns false if fewer than count entries have come after 5 seconds. More entries also
    // satisfy it, so tests that need an exact result compare the log afterwards.
    bool RunUntilLogged(size_t count)
    {
        return TestSupport::RunUntil([&] { return log.size() >= count; }, 5s);
    }
};

TEST_F(CChain, PushLinksNewestFirstInFrontOfTheHead)
{
    owner.SetChainHead(&sink);
    owner.PushHandler(&older);
    owner.PushHandler(&newer);

    EXPECT_EQ(owner.GetChainHead(), &newer);
    EXPECT_EQ(newer.GetNextHandler(), &older);
    EXPECT_EQ(older.GetNextHandler(), &sink);
    // With a head set explicitly, the chain ends at that handler and the owner is not part of it.
    EXPECT_EQ(sink.GetNextHandler(), nullptr);
    EXPECT_EQ(sink.GetPreviousHandler(), &older);
    EXPECT_EQ(older.GetPreviousHandler(), &newer);
    EXPECT_EQ(newer.GetPreviousHandler(), nullptr);
}

TEST_F(CChain, PushOntoAnEmptyChainEndsAtTheOwnerAndRemovingEmptiesIt)
{
    owner.PushHandler(&newer);
    EXPECT_EQ(owner.GetChainHead(), &newer);
    // Without a head, the first handler pushed is linked to the owner itself, so a skipped event
    // would reach the owner last.
    EXPECT_EQ(newer.GetNextHandler(), &owner);
    EXPECT_EQ(owner.GetPreviousHandler(), &newer);

    EXPECT_TRUE(owner.RemoveHandler(&newer));
    EXPECT_EQ(owner.GetChainHead(), nullptr);
    EXPECT_TRUE(newer.IsUnlinked());
    EXPECT_EQ(owner.GetPreviousHandler(), nullptr);
}

TEST_F(CChain, RemoveUnlinksFromAnyPlace)
{
    struct Case
    {
        const char* name;
        // Pointers to members let the table name the fixture's handlers; this->* turns them into
        // the objects of the running test.
        CMember CChain::*removed;
        CMember CChain::*head;
        std::vector<CMember CChain::*> order; // from the head along the next links
    };
    const Case cases[] = {
        {"head", &CChain::newer, &CChain::older, {&CChain::older, &CChain::sink}},
        {"middle", &CChain::older, &CChain::newer, {&CChain::newer, &CChain::sink}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        owner.SetChainHead(&sink);
        owner.PushHandler(&older);
        owner.PushHandler(&newer);

        EXPECT_TRUE(owner.RemoveHandler(&(this->*c.removed)));
        EXPECT_TRUE((this->*c.removed).IsUnlinked());
        // A handler that is no longer in the chain is reported with false, so a second removal
        // does no harm.
        EXPECT_FALSE(owner.RemoveHandler(&(this->*c.removed)));
        EXPECT_EQ(owner.GetChainHead(), &(this->*c.head));

        // Walks the next links and checks each previous link on the way, since a removal has to
        // mend both directions.
        wxEvtHandler* expectedPrevious = nullptr;
        wxEvtHandler* current = owner.GetChainHead();
        for (CMember CChain::*member : c.order)
        {
            ASSERT_EQ(current, &(this->*member));
            EXPECT_EQ(current->GetPreviousHandler(), expectedPrevious);
            expectedPrevious = current;
            current = current->GetNextHandler();
        }
        EXPECT_EQ(current, nullptr);

        // Back to a clean state for the next case.
        owner.RemoveHandler(&older);
        // One of the two calls finds its handler already gone and returns false. Once both are
        // out, the sink has no neighbours left.
        owner.RemoveHandler(&newer);
        EXPECT_TRUE(sink.IsUnlinked());
    }
}

TEST_F(CChain, AHandlerDestroyedInTheMiddleLeavesNoDanglingLink)
{
    owner.SetChainHead(&sink);
    {
        // Destroyed at the end of the block while it stands between newer and sink; the destructor
        // of wxEvtHandler unlinks it and joins its neighbours.
        CMember middle(log, "middle", false);
        owner.PushHandler(&middle);
        owner.PushHandler(&newer);
    }
    EXPECT_EQ(newer.GetNextHandler(), &sink);
    EXPECT_EQ(sink.GetPreviousHandler(), &newer);

    PostArrival(3);
    ASSERT_TRUE(RunUntilLogged(2));
    EXPECT_EQ(log, (std::vector<std::string>{"newer:9:3", "sink:9:3"}));
}

TEST_F(CChain, SkippedEventsTravelOnAndAHandledOneStops)
{
    owner.SetChainHead(&sink);
    owner.PushHandler(&older);
    owner.PushHandler(&newer);

    PostArrival(4);
    ASSERT_TRUE(RunUntilLogged(3));
    EXPECT_EQ(log, (std::vector<std::string>{"newer:9:4", "older:9:4", "sink:9:4"}));

    log.clear();
    // This one does not skip, so as the new head it must keep the event from the three handlers
    // behind it.
    CMember taker(log, "taker", true);
    owner.PushHandler(&taker);
    PostArrival(5);
    ASSERT_TRUE(RunUntilLogged(1));
    // Gives the loop more time, so that an event wrongly passed on would still reach the log
    // before it is compared.
    TestSupport::RunFor(20ms);
    EXPECT_EQ(log, std::vector<std::string>{"taker:9:5"});
    // The taker is a local object and the chain's head. Removing it through the owner moves the
    // head on before the object is destroyed.
    owner.RemoveHandler(&taker);
}

TEST_F(CChain, PostsFromWorkerThreadsAllArriveStamped)
{
    owner.SetChainHead(&sink);
    owner.PushHandler(&newer);
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([this] {
            // The workers only post. The handlers write the log from the event loop on the test's
            // thread, so it needs no lock.
            for (int i = 0; i < kPerThread; ++i)
                PostArrival(i);
        });
    for (std::thread& thread : threads)
        thread.join();

    // Two threads post 200 events each, and newer and sink both note every one: 2 * 200 * 2 = 800
    // entries.
    ASSERT_TRUE(RunUntilLogged(4 * kPerThread));
    for (const std::string& entry : log)
        EXPECT_NE(entry.find(":9:"), std::string::npos) << entry;
}

TEST(USBEvents, CopiesOwnTheirContents)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    CIOEvent read(EVT_USB_READ, 3);
    read.SetResult({USBResult::BulkReadFailed, 5});
    read.SetData(bytes, sizeof bytes);
    read.SetContext(&read);
    read.SetWriteId(17);
    read.SetId(42);

    std::unique_ptr<wxEvent> copy(read.Clone());
    auto* io = dynamic_cast<CIOEvent*>(copy.get());
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->GetEventType(), EVT_USB_READ);
    EXPECT_EQ(io->GetId(), 42);
    EXPECT_EQ(io->GetValue(), 3);
    EXPECT_EQ(io->GetResult(), (USBResult{USBResult::BulkReadFailed, 5}));
    // The context is a plain address that the copy carries over, unlike the data, which gets a
    // buffer of its own.
    EXPECT_EQ(io->GetContext(), &read);
    EXPECT_EQ(io->GetWriteId(), 17);
    ASSERT_EQ(io->GetLength(), sizeof bytes);
    EXPECT_NE(io->GetData(), read.GetData());
    read.SetData(nullptr, 0); // the original's bytes are gone; the copy keeps its own
    EXPECT_EQ(std::vector<uint8_t>(io->GetData(), io->GetData() + io->GetLength()),
              std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));

    CEvent error(EVT_DEVICE_ERROR, -1, "Device already opened by another application");
    std::unique_ptr<wxEvent> errorCopy(error.Clone());
    EXPECT_EQ(dynamic_cast<CEvent&>(*errorCopy).GetText(), error.GetText());
    EXPECT_EQ(dynamic_cast<CEvent&>(*errorCopy).GetValue(), -1);

    // An event made without a result does not start as {0, 0}.
    EXPECT_EQ(CResultEvent(EVT_USB_ERROR).GetResult(), (USBResult{34, 0}));
}

TEST(USBEvents, DataIsCopiedOnlyWhenThereIsSome)
{
    const uint8_t byte = 7;
    struct Case
    {
        const char* name;
        const uint8_t* data;
        uint32_t length;
        bool hasData;
    };
    const Case cases[] = {
        {"write completion: no data, bytes written", nullptr, 18, false},
        {"empty read", &byte, 0, false},
        {"one byte", &byte, 1, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CIOEvent event(EVT_USB_WRITTEN, 0);
        // Gives the event a byte first, so that the next call has to drop old data as well as
        // store new.
        event.SetData(&byte, 1);
        event.SetData(c.data, c.length);
        // The length is kept even when there is no data: a finished write has length 18 and a null
        // pointer. Code that reads the data must therefore check the pointer, not the length.
        EXPECT_EQ(event.GetLength(), c.length);
        EXPECT_EQ(event.GetData() != nullptr, c.hasData);
        std::unique_ptr<wxEvent> copy(event.Clone());
        EXPECT_EQ(dynamic_cast<CIOEvent&>(*copy).GetLength(), c.length);
        EXPECT_EQ(dynamic_cast<CIOEvent&>(*copy).GetData() != nullptr, c.hasData);
    }
}

TEST(USBEvents, TypesAreDistinctAndAllocatedInOrder)
{
    const std::vector<wxEventType> usb = {EVT_USB_ERROR,      EVT_USB_CLOSED,    EVT_USB_OPENED,
                                          EVT_USB_READ,       EVT_USB_INTERRUPT, EVT_USB_WRITTEN,
                                          EVT_DEVICE_ARRIVED, EVT_DEVICE_REMOVED,
                                          EVT_DEVICE_ERROR};
    const std::vector<wxEventType> port = {Olvar::Port::EVT_PORT_ERROR,
                                           Olvar::Port::EVT_PORT_CLOSED,
                                           Olvar::Port::EVT_PORT_OPENED};
    // Strictly rising values within each list also rule out duplicates there, so only pairs across
    // the two lists are left to compare.
    for (const auto* types : {&usb, &port})
        for (size_t i = 1; i < types->size(); ++i)
            EXPECT_LT((*types)[i - 1], (*types)[i]);
    for (wxEventType a : usb)
        for (wxEventType b : port)
            EXPECT_NE(a, b);
}

TEST(USBDeviceFilter, MatchRule)
{
    struct Case
    {
        // A filter is a list of product ids and a mode, and both must fit. -2 accepts any value in
        // either place, while -1 is no such wildcard: {{7}, -2} takes product 7 in mode 1, but
        // {{-1}, 0} does not take product 7.
        USBDeviceFilter filter;
        int32_t productId;
        int32_t mode;
        bool matches;
    };
    const Case cases[] = {
        {{{7}, 0}, 7, 0, true},
        {{{7}, 0}, 7, 1, false},     // the same instrument in trace mode
        {{{7}, 0}, 3, 0, false},
        {{{-2}, -2}, 7, 0, true},
        {{{-2}, -2}, 0xFFFF, 2, true},
        {{{-2}, -2}, -1, -1, true},  // a record identification never filled
        {{{3, 7}, 0}, 7, 0, true},   // any entry of the list
        {{{7}, -2}, 7, 1, true},
        {{{}, -2}, 7, 0, false},     // an empty list accepts nothing
        {{{-1}, 0}, 7, 0, false},
    };
    for (const Case& c : cases)
    {
        // Only the product id and mode are filled in, since these are the two values the cases
        // vary.
        USBDeviceInfo info(0);
        info.productId = c.productId;
        info.mode = c.mode;
        EXPECT_EQ(c.filter.Matches(info), c.matches)
            << "product " << c.productId << " mode " << c.mode << " filter mode " << c.filter.mode;
    }
}
}
