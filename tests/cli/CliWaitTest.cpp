// The terminal front end's waits never sleep through what they wait for. Each case fires its
// event from the wait's own hook, right after the wait has found that its condition does not
// hold and before it sleeps: the moment a lost wake-up needs, in every run.
#include "cli/lib/LoopWait.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/timer.h>

#include <csignal>
#include <thread>

using namespace Cli;

namespace
{
class CFlagTimer final : public wxTimer
{
public:
    void Notify() override { fired = true; }
    bool fired = false;
};

// Fires the event once, at the first check that finds the condition false, and notes whether
// the loop then went to sleep through it.
struct Probe
{
    CLoopWait wait{nullptr, nullptr};
    bool fired = false;
    bool sleptThroughIt = false;
};

#ifndef _WIN32
volatile std::sig_atomic_t g_delivered = 0;
void OnSignal(int) { g_delivered = 1; }
#endif
}

TEST(CliWait, ATimerDueBetweenTheCheckAndTheSleepEndsTheWaitWithoutSleeping)
{
    // The manager's 250 ms scan is such a timer: --wait 0 and --list wait for it.
    CFlagTimer timer;
    Probe probe;
    probe.wait.SetHooks({[&] {
                             if (probe.fired)
                                 return;
                             probe.fired = true;
                             timer.StartOnce(1);
                             // Due by the time the loop looks: it is handled before any sleep.
                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         },
                         // A timer the system has not yet shown as due may end a sleep at once;
                         // a sleep after it fired sleeps through it.
                         [&](long) { probe.sleptThroughIt = probe.sleptThroughIt || timer.fired; }});
    EXPECT_TRUE(probe.wait.Until([&] { return timer.fired; }));
    EXPECT_TRUE(probe.fired);
    EXPECT_FALSE(probe.sleptThroughIt) << "the wait went to sleep after the timer it waited for had fired";
}

#ifndef _WIN32
TEST(CliWait, ASignalArrivingBetweenTheCheckAndTheSleepIsHandedOnBeforeAnySleep)
{
    // Ctrl-C, SIGTERM and SIGHUP reach the session this way: the handler notes the signal and
    // wakes the loop, and the loop hands it on.
    wxAppConsole* app = wxAppConsole::GetInstance();
    ASSERT_NE(app, nullptr);
    g_delivered = 0;
    app->SetSignalHandler(SIGUSR2, &OnSignal);
    Probe probe;
    probe.wait.SetHooks({[&] {
                             if (probe.fired)
                                 return;
                             probe.fired = true;
                             std::raise(SIGUSR2);
                         },
                         // Its wake-up is taken by what is dispatched: any sleep after it is one
                         // through it.
                         [&](long) { probe.sleptThroughIt = probe.sleptThroughIt || probe.fired; }});
    EXPECT_TRUE(probe.wait.Until([&] { return g_delivered != 0; }));
    app->SetSignalHandler(SIGUSR2, SIG_DFL);
    EXPECT_TRUE(probe.fired);
    EXPECT_FALSE(probe.sleptThroughIt) << "the wait went to sleep after the signal it waited for";
}
#endif
