// One run of the terminal front end: the same engine, port, factory and manager as the
// dialog, on the USB backend or virtual instruments, with the window replaced by lines on a
// terminal. Runs on the main thread inside an initialised wxBase application.
#pragma once

#include "cli/lib/Answers.h"
#include "cli/lib/CliOptions.h"
#include "cli/lib/DeviceChoice.h"
#include "cli/lib/ExitCode.h"
#include "cli/lib/LoopWait.h"
#include "cli/lib/RebootLimit.h"
#include "cli/lib/SessionBackend.h"
#include "cli/lib/SessionSeams.h"
#include "cli/lib/TerminalProgress.h"
#include "i18n/Translate.h"
#include "cli/lib/UnusableReport.h"
#include "update/IUpdateDone.h"
#include "update/UpdateStack.h"

#include <wx/event.h>
#include <wx/evtloop.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Olvar::USB
{
class CUSBMan;
class IUSBBackend;
}
namespace Platform
{
class SleepInhibitor;
}
namespace Backends::Record
{
class IRecordSink;
}

namespace Cli
{
// How far an update got, as what an interruption leaves behind: nothing changed; the
// instrument on its way to (or in) its update loader with its OS whole; its old OS erased in
// part or whole; the new OS partly written; the new OS sent whole and acknowledged, the
// instrument still in its loader, not yet asked to restart; the restart requested; the update
// confirmed.
enum class Stage : int
{
    BeforeReboot = 0,
    WaitingForLoader,
    Erase,
    Transfer,
    Sent,
    Restart,
    Done,
};

const char* StageName(Stage stage);

class CCliSession : private IUpdateDone
{
public:
    // Status lines go to out, failures and what to do about them to err; terminal: out is a
    // terminal. backend, when given, stands in for the USB backend (a replay in the tests);
    // seams are what a test changes (the program users run passes the defaults).
    CCliSession(CliOptions options, FILE* out, FILE* err, bool terminal,
                std::shared_ptr<Olvar::USB::IUSBBackend> backend = nullptr, SessionSeams seams = {});
    virtual ~CCliSession();
    CCliSession(const CCliSession&) = delete;
    CCliSession& operator=(const CCliSession&) = delete;

    // The whole run; returns the exit status.
    int Run();

    // Ctrl-C, delivered on the main thread: during an update the first one only warns, and a
    // second one quits only within the interrupt window after it.
    void OnInterrupt();
    // SIGTERM or SIGHUP, delivered on the main thread: ends the run as a confirmed Ctrl-C does.
    void OnTerminate(int signal);
    // The system asks the run to end without a signal (a console window that closes, a logoff, a
    // shutdown), delivered on the main thread: ends it as a confirmed Ctrl-C does, saying why
    // first; once the update is confirmed nothing changes.
    void OnEndRequest(const std::string& why);
    // The engine confirmed the update.
    void OnUpdateDone() override;

    // How far the update got (BeforeReboot until it has started).
    Stage CurrentStage();
    // A test seam: called on the main thread as the update enters each stage, BeforeReboot
    // once the update has started; a signal handled inside it counts as one that arrived at
    // that moment.
    void SetStageHook(std::function<void(Stage)> hook) { m_stageHook = std::move(hook); }
    // Ends the run from outside, as a confirmed Ctrl-C does, saying why first (the replay
    // tool's deadline for a recording that stalls).
    void Stop(const std::string& why);
    // A test seam: --record writes into this sink instead of its file.
    void RecordInto(std::unique_ptr<Backends::Record::IRecordSink> sink);

    const SessionSeams& Seams() const { return m_seams; }
    // SIGUSR2 under the interrupt window's seam, delivered on the main thread.
    void OnInterruptWindowSignal();
    // SIGUSR1 under the reboot hint's seam, delivered on the main thread.
    void OnRebootHintSignal();
    // "v3.14" for the OS this program carries; empty when its container is unusable.
    static std::string CarriedOsText();

    static constexpr const char* kQuitQuestion = N_("Update is in progress. Are you sure you want to quit?");

private:
    using Clock = std::chrono::steady_clock;

    // The run, without the failures of the system's limits (Run catches them).
    int RunSession();
    // Everything the run needs before it looks for an instrument: the main loop, the trace,
    // the backend, the stack and what listens to it.
    int SetUp();
    void SetUpKeepAwake();
    // Stops the manager, the port and the engine (the recording sees the handles close).
    void ShutDown();
    int RunList();
    // The update (or --check) from the image check to its end (CliSessionUpdate.cpp).
    int RunUpdate();
    // Waits for the instrument and has its versions read (choosing among several first);
    // kExitSuccess once it is there, otherwise how the run ended.
    int FindInstrument(RunOutcome& outcome);
    // No instrument that can be used came within the wait: what went wrong and what to do.
    int NoInstrument(RunOutcome outcome);
    // Several instruments are connected and none was named: asks which one on a terminal,
    // refuses otherwise. kExitSuccess when one was chosen.
    int ChooseInstrument(RunOutcome& outcome);
    // The "What now:" lines after a failed update, for what the engine says went wrong.
    std::vector<std::string> AdviceAfterFailure() const;
    // Says what the system refused and what to do; the status for it.
    int OutOfResources(const std::string& what);
    int Finish(RunOutcome outcome, const std::string& error = {}, const std::vector<std::string>& next = {});

    // The waits, all through m_wait (CliSessionWaits.cpp). Pump runs the event loop, asleep
    // until something happens, until done() or the deadline, or until the user quits.
    bool Pump(const std::function<bool()>& done, std::optional<Clock::time_point> deadline = std::nullopt);
    // Until the manager's first scan is done (it finds what is connected already).
    void WaitForFirstScan();
    // Until the instrument's versions are read, the engine fails, the deadline passes with no
    // instrument, or several instruments await a choice.
    void WaitForInstrument(Clock::time_point deadline);
    bool Ask(const std::string& question);
    // The line the user typed; none at the end of the input or when the run is ended.
    std::optional<std::string> AskLine(const std::string& question);
    // Runs the update to its end; the reboot that took longer than allowed, if one did.
    RebootWait PumpUpdate();

    // How a run ends (CliSessionEnd.cpp).
    int Interrupted(RunOutcome outcome);
    int RebootTimedOut(RunOutcome outcome, RebootWait wait);
    // From the first erase until the update has ended a hangup does not stop it: true when
    // this one is ridden out.
    bool RidesOutHangup();
    // Follows the update to its next stage, and tells the stage hook.
    void NoteStage();
    Stage StageNow() const;
    // Says it once, as soon as a line of the recording could not be written.
    void WatchRecording();
    // Ends the recording; says when it is incomplete and sets the status for it.
    int EndRecording(int status);

    bool Ready() const;
    bool EngineFailed() const;
    const Olvar::USB::CUSBMan& Manager() const;

    const CliOptions m_options;
    const SessionSeams m_seams;
    FILE* m_out;
    FILE* m_err;
    CTerminalProgress m_progress;
    CAnswers m_answers{m_options, m_progress, m_out};

    // The session's main loop lives until the manager's threads are gone: they wake it.
    std::unique_ptr<wxEventLoopBase> m_loop;
    std::unique_ptr<wxEventLoopActivator> m_activeLoop;
    bool m_traceToStderr = false;
    CSessionBackend m_usb;
    std::unique_ptr<Backends::Record::IRecordSink> m_recordSink;
    std::unique_ptr<Platform::SleepInhibitor> m_inhibitor;
    bool m_recordingWarned = false;
    wxEvtHandler m_sink; // the port's and factory's events end here, as in the dialog
    CUpdateStack m_stack;
    std::unique_ptr<CDeviceChoice> m_choice;

    std::vector<std::string> m_deviceErrors; // why devices could not be identified
    CUnusableReport m_unusable{m_progress, m_options.list};
    bool m_noPermission = false;
    bool m_missingDriver = false; // an instrument is plugged in, its driver is not installed
    bool m_unreadableDevice = false; // the system lists a device whose description it cannot read
    std::optional<Clock::time_point> m_lastInterrupt;
    int m_signal = 0;
    std::string m_stopReason;
    bool m_quit = false;
    bool m_updateDone = false;
    bool m_keptAwake = false;
    bool m_updateStarted = false;
    std::optional<Stage> m_stage; // the furthest stage seen, once the update has started
    std::function<void(Stage)> m_stageHook;
    bool m_hangupRiddenOut = false;
    CLoopWait m_wait{[this] {
                         m_progress.Settle();
                         WatchRecording();
                         NoteStage();
                     },
                     [this] { return m_quit; }};
};
}
