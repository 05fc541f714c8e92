// The sleep inhibitor against a stand-in login manager on a private bus, and without one.
#include "platform/SleepInhibitor.h"
#include "platform/Trace.h"
#include "support/EventLoop.h"
#include "support/MockLogind.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

using Platform::SleepInhibitor;
using TestSupport::Inhibitor;
using TestSupport::MockLogind;
using TestSupport::RunUntil;

namespace
{
constexpr auto kWait = std::chrono::seconds(20);
const std::string kWho = "Vorla Ostrel 3 OS Update";
const std::string kWhy = "Installing a new OS on the instrument";

// CallAfter queues the call on the application object and may be used from another thread. The
// call runs only when the main event loop handles it, which is why the tests wait with RunUntil.
SleepInhibitor::PostToMain ToMainThread()
{
    return [](std::function<void()> call) { wxTheApp->CallAfter(std::move(call)); };
}

// Collects trace lines from any thread.
class TraceLog
{
public:
    // The sink captures this object, so the destructor has to put the previous sink back before
    // the lines and the mutex go. Each line is copied, as the view need not outlive the call.
    TraceLog()
    {
        m_previous = Platform::SetTraceSink([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        });
    }
    ~TraceLog() { Platform::SetTraceSink(std::move(m_previous)); }

    bool Contains(const std::string& part) const
    {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    Platform::TraceSink m_previous;
};

// Works on one copy of the list, and the size test guards list[0]. A second inhibitor, even an
// identical one, makes it false, which is how a doubled request would show.
bool HoldsExactlyOurs(MockLogind& logind)
{
    const std::vector<Inhibitor> list = logind.Inhibitors();
    return list.size() == 1 && list[0].what == "sleep" && list[0].who == kWho &&
           list[0].why == kWhy && list[0].mode == "block";
}

class SleepInhibitorTest : public testing::Test
{
protected:
    // A fatal failure here keeps the test body from running. The fixture is built anew for each
    // test, so each starts with its own login manager.
    void SetUp() override { ASSERT_TRUE(m_logind.Error().empty()) << m_logind.Error(); }

    MockLogind m_logind;
};
}

TEST_F(SleepInhibitorTest, HoldsOneInhibitorUntilSleepIsAllowedAgain)
{
    SleepInhibitor inhibitor(ToMainThread(), kWho, kWhy, m_logind.Address());
    EXPECT_FALSE(inhibitor.IsHeld());

    inhibitor.SetSleepAllowed(false);
    inhibitor.SetSleepAllowed(false);  // a second request keeps the one inhibitor
    // IsHeld is the inhibitor's view and the list is the login manager's; both have to agree.
    ASSERT_TRUE(RunUntil([&] { return inhibitor.IsHeld() && HoldsExactlyOurs(m_logind); }, kWait))
        << m_logind.Inhibitors().size() << " inhibitors";

    // One call undoes the two requests above: they set a state and are not counted.
    inhibitor.SetSleepAllowed(true);
    EXPECT_TRUE(RunUntil([&] { return !inhibitor.IsHeld() && m_logind.Inhibitors().empty(); },
                         kWait));

    // And it can be taken again for a second update.
    inhibitor.SetSleepAllowed(false);
    EXPECT_TRUE(RunUntil([&] { return inhibitor.IsHeld() && HoldsExactlyOurs(m_logind); }, kWait));
}

TEST_F(SleepInhibitorTest, EndingTheProgramReleasesTheInhibitor)
{
    {
        // The inner scope destroys the inhibitor while it still holds, with no
        // SetSleepAllowed(true), so the release has to come from its destruction.
        SleepInhibitor inhibitor(ToMainThread(), kWho, kWhy, m_logind.Address());
        inhibitor.SetSleepAllowed(false);
        ASSERT_TRUE(RunUntil([&] { return HoldsExactlyOurs(m_logind); }, kWait));
    }
    EXPECT_TRUE(RunUntil([&] { return m_logind.Inhibitors().empty(); }, kWait));
}

TEST_F(SleepInhibitorTest, PrepareForSleepReachesTheHandlerOnTheMainThread)
{
    SleepInhibitor inhibitor(ToMainThread(), kWho, kWhy, m_logind.Address());
    struct Call
    {
        bool suspending;
        std::thread::id thread;
    };
    std::vector<Call> calls;
    inhibitor.SetSleepHandler([&](bool suspending) {
        calls.push_back(Call{suspending, std::this_thread::get_id()});
    });
    // A D-Bus signal is not kept for later subscribers, so emitting before the inhibitor listens
    // would lose it.
    ASSERT_TRUE(RunUntil([&] { return inhibitor.IsListening(); }, kWait));

    m_logind.EmitPrepareForSleep(true);
    m_logind.EmitPrepareForSleep(false);
    ASSERT_TRUE(RunUntil([&] { return calls.size() == 2; }, kWait));
    EXPECT_TRUE(calls[0].suspending);
    EXPECT_FALSE(calls[1].suspending);
    for (const Call& call : calls)
        EXPECT_EQ(call.thread, std::this_thread::get_id());
}

TEST_F(SleepInhibitorTest, TheProcessWideRoutineUsesTheInstalledInhibitor)
{
    std::vector<bool> seen;
    // Set while no inhibitor is installed, so the handler has to be kept and passed on to the one
    // installed afterwards.
    Platform::SetSleepHandler([&](bool suspending) { seen.push_back(suspending); });  // before
    SleepInhibitor inhibitor(ToMainThread(), kWho, kWhy, m_logind.Address());
    Platform::InstallSleepInhibitor(&inhibitor);

    Platform::AllowSystemSleep(false);
    EXPECT_TRUE(RunUntil([&] { return HoldsExactlyOurs(m_logind); }, kWait));
    Platform::AllowSystemSleep(true);
    EXPECT_TRUE(RunUntil([&] { return m_logind.Inhibitors().empty(); }, kWait));

    ASSERT_TRUE(RunUntil([&] { return inhibitor.IsListening(); }, kWait));
    m_logind.EmitPrepareForSleep(true);
    EXPECT_TRUE(RunUntil([&] { return seen == std::vector<bool>{true}; }, kWait));

    // The installed pointer refers to a local object and the handler to a local vector, so both
    // are withdrawn before the scope ends.
    Platform::InstallSleepInhibitor(nullptr);
    Platform::SetSleepHandler(nullptr);
}

// Without a bus, or with a bus but no login manager, nothing is held and the trace says why.
TEST(SleepInhibitorWithoutLogind, DoesNothingAndTracesWhy)
{
    struct Case
    {
        const char* name;
        bool bus;
        const char* traced;
    };
    for (const Case& c : {Case{"no bus", false, "no system bus at"},
                          Case{"no logind", true, "Inhibit: "}})
    {
        SCOPED_TRACE(c.name);
        // Declared before the inhibitor, so that its first lines are caught and the sink outlives
        // it.
        TraceLog trace;
        MockLogind busOnly(false);
        ASSERT_TRUE(busOnly.Error().empty()) << busOnly.Error();
        const std::string address = c.bus ? busOnly.Address() : "unix:path=/nonexistent/ostrel3/bus";
        SleepInhibitor inhibitor(ToMainThread(), kWho, kWhy, address);
        inhibitor.SetSleepAllowed(false);
        EXPECT_TRUE(RunUntil([&] { return trace.Contains("sleep is not inhibited"); }, kWait));
        // Checked without waiting: the reason has to be traced no later than the line waited for
        // above.
        EXPECT_TRUE(trace.Contains(c.traced));
        EXPECT_FALSE(inhibitor.IsHeld());
        // Allowing sleep again has to work with nothing held, as after an update that ran without
        // an inhibitor.
        inhibitor.SetSleepAllowed(true);
    }
}

TEST(SleepInhibitorWithoutLogind, TheRoutineWithNothingInstalledOnlyTraces)
{
    TraceLog trace;
    Platform::InstallSleepInhibitor(nullptr);
    Platform::AllowSystemSleep(false);
    Platform::AllowSystemSleep(true);
    // No event loop runs before this check, so the routine has to trace before it returns.
    EXPECT_TRUE(trace.Contains("none installed"));
}
