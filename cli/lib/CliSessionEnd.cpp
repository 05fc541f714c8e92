// How a run of the terminal front end ends: the stages of an update and what a signal in
// each leaves (a hangup from the first erase on is ridden out), a reboot that takes longer
// than allowed, and the support recording, which must be whole or say that it is not.
#include "cli/lib/CliSession.h"
#include "i18n/Translate.h"

#include "backends/record/RecordingBackend.h"
#include "cli/lib/os/Console.h"
#include "platform/Trace.h"
#include "transfer/ITProtocol.h"
#include "update/UpdateEngine.h"


namespace Cli
{
namespace
{
constexpr const char* kProduct = CUpdateEngine::kProductName;
}

const char* StageName(Stage stage)
{
    switch (stage)
    {
    case Stage::BeforeReboot: return "before the reboot";
    case Stage::WaitingForLoader: return "waiting for the update loader";
    case Stage::Erase: return "erase";
    case Stage::Transfer: return "transfer";
    case Stage::Sent: return "sent";
    case Stage::Restart: return "restart";
    case Stage::Done: return "done";
    }
    return "?";
}

void CCliSession::OnUpdateDone()
{
    m_updateDone = true;
    NoteStage();
}

Stage CCliSession::StageNow() const
{
    if (m_updateDone)
        return Stage::Done;
    const CUpdateEngine* engine = m_stack.engine.get();
    if (!engine || !m_updateStarted)
        return Stage::BeforeReboot;
    const int state = engine->GetState();
    const CITProtocol* driver = engine->GetDriver();
    // The restart follows what was sent: the engine waits for the restart only once it has
    // asked for it, while the driver's success may wait for the display to close first.
    if (state == CUpdateEngine::kWaitRestart || state == CUpdateEngine::kWaitRestartReconnect)
        return Stage::Restart;
    if (driver && driver->IsSuccess())
        return Stage::Sent;
    if (driver && driver->DataBegun())
        return Stage::Transfer;
    if (driver && driver->EraseBegun())
        return Stage::Erase;
    const bool loader = state == CUpdateEngine::kWaitUpdateModeReboot ||
                        state == CUpdateEngine::kWaitUpdateModeReconnect || state == CUpdateEngine::kWaitProtocols ||
                        state == CUpdateEngine::kStartingTransfer || state == CUpdateEngine::kTransferring;
    if (driver || loader || engine->LoaderRebootRequested())
        return Stage::WaitingForLoader;
    return Stage::BeforeReboot;
}

void CCliSession::NoteStage()
{
    if (!m_updateStarted && !m_updateDone)
        return;
    const Stage now = StageNow();
    // A failure afterwards does not undo what was already done to the instrument.
    if (m_stage && static_cast<int>(now) <= static_cast<int>(*m_stage))
        return;
    m_stage = now;
    Platform::Trace("CLI: stage %s", StageName(now));
    // The text that announced the stage is not a failure: it is out before the stage's hook runs.
    m_progress.Settle();
    if (m_stageHook)
        m_stageHook(now);
}

Stage CCliSession::CurrentStage()
{
    NoteStage();
    return m_stage.value_or(Stage::BeforeReboot);
}

void CCliSession::OnInterruptWindowSignal()
{
    m_lastInterrupt.reset();
    Platform::Trace("CLI: the Ctrl-C window has ended");
}

void CCliSession::OnInterrupt()
{
    const auto now = Clock::now();
    const Stage stage = CurrentStage();
    // The update has completed: there is nothing left to interrupt.
    if (stage == Stage::Done)
        return;
    // Before the reboot request nothing is under way on the instrument: a Ctrl-C quits at once.
    if (stage != Stage::BeforeReboot && m_stack.engine && m_stack.engine->IsBusy())
    {
        const auto window = m_seams.interruptWindow;
        if (m_lastInterrupt && (m_seams.interruptWindowOnSignal || now - *m_lastInterrupt <= window))
        {
            m_quit = true;
            return;
        }
        m_lastInterrupt = now;
        const auto ms = window.count();
        const std::string seconds = ms % 1000 == 0 ? std::to_string(ms / 1000)
                                                   : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
        m_progress.Line(I18n::Fill(ms == 1000 ? _("%s Press Ctrl-C again within %s second to quit.")
                                              : _("%s Press Ctrl-C again within %s seconds to quit."),
                                   {_(kQuitQuestion), seconds}));
        return;
    }
    m_quit = true;
}

void CCliSession::Stop(const std::string& why)
{
    m_stopReason = why;
    m_quit = true;
}

void CCliSession::OnTerminate(int signal)
{
    if (CurrentStage() == Stage::Done)
        return;
    if (Os::IsHangup(signal) && RidesOutHangup())
        return;
    m_signal = signal;
    m_quit = true;
}

void CCliSession::OnEndRequest(const std::string& why)
{
    if (CurrentStage() == Stage::Done)
        return;
    m_stopReason = why;
    m_quit = true;
}

// After a confirmed Ctrl-C, SIGTERM or SIGHUP: what the instrument may now need depends on how
// far the update got.
int CCliSession::Interrupted(RunOutcome outcome)
{
    std::string text;
    std::vector<std::string> next;
    const std::string product = kProduct;
    const Stage stage = CurrentStage();
    switch (stage)
    {
    case Stage::BeforeReboot:
    case Stage::Done: // not reached: a confirmed update ends as a success
        text = _("Cancelled; nothing was changed.");
        break;
    case Stage::Erase:
    case Stage::Transfer:
        text = I18n::Fill(_("Update interrupted while the new OS was being written: the %s has no working OS "
                            "until an update completes."),
                          {product});
        next = {I18n::Fill(_("What now: switch the %s off and on, then run the update again; it is found in its "
                             "update loader and the update completes from there."),
                           {product})};
        break;
    case Stage::Restart:
        text = I18n::Fill(_("The new OS was sent completely and the %s is restarting with it; nothing needs "
                            "repeating."),
                          {product});
        next = {_("--check shows its OS once it is back.")};
        break;
    case Stage::Sent:
        text = I18n::Fill(_("The new OS was sent completely, but the %s was not asked to restart; it is still in "
                            "its update loader."),
                          {product});
        next = {I18n::Fill(_("What now: switch the %s off and on; --check shows its OS once it is back. If it "
                             "stays in its update loader, run the update again."),
                           {product})};
        break;
    case Stage::WaitingForLoader:
        text = _("Update interrupted before the new OS was sent; nothing of it was written.");
        next = {I18n::Fill(_("What now: the %s may be waiting in its update loader; run the update again and it "
                             "completes from there."),
                           {product})};
        break;
    }
    if (outcome.signal)
        // TRANSLATORS: %1$s is a signal's name (SIGTERM), %2$s what the program says next.
        text = I18n::Fill(_("Ended by %1$s. %2$s"), {Os::SignalName(outcome.signal), text});
    else if (!m_stopReason.empty())
        text = I18n::Fill(_("Ended: %1$s. %2$s"), {m_stopReason, text});
    // Once the new OS is sent whole, the run was not cancelled: it ended before the instrument
    // confirmed the update.
    const bool sent = stage == Stage::Sent || stage == Stage::Restart;
    outcome.cancelled = !sent;
    outcome.sentUnconfirmed = sent;
    return Finish(outcome, text, next);
}

int CCliSession::RebootTimedOut(RunOutcome outcome, RebootWait wait)
{
    outcome.rebootTimedOut = true;
    const int seconds = m_options.rebootTimeoutSeconds;
    const std::string within = I18n::Fill(seconds == 1 ? _("%s second (--reboot-timeout)")
                                                       : _("%s seconds (--reboot-timeout)"),
                                          {std::to_string(seconds)});
    const std::string product = CUpdateEngine::kProductName;
    if (wait == RebootWait::Restart)
        return Finish(outcome,
                      I18n::Fill(_("ERROR: The new OS was sent completely, but the %s did not come back from its "
                                   "restart within %s; the update could not be confirmed."),
                                 {product, within}),
                      {I18n::Fill(_("What now: switch the %s off and on; --check shows its OS once it is back. If it "
                                    "stays in its update loader, run the update again."),
                                  {product})});
    return Finish(outcome,
                  I18n::Fill(_("ERROR: The %s did not restart into its update loader within %s; nothing of the "
                               "new OS was written."),
                             {product, within}),
                  {I18n::Fill(_("What now: switch the %s off and on. If it starts its old OS, nothing was changed; "
                                "if it stays in its update loader, run the update again and it completes from "
                                "there."),
                              {product})});
}

bool CCliSession::RidesOutHangup()
{
    const Stage stage = CurrentStage();
    // Stopping from the first erase on would leave the instrument without a working OS; a
    // run stopped before it leaves the OS whole.
    const bool writing =
        stage == Stage::Erase || stage == Stage::Transfer || stage == Stage::Sent || stage == Stage::Restart;
    if (!writing || !m_stack.engine || !m_stack.engine->IsBusy())
        return false;
    Platform::Trace("CLI: SIGHUP in the %s: the update goes on", StageName(stage));
    if (!m_hangupRiddenOut)
        m_progress.Line(_("SIGHUP received: the update goes on to its end; the exit status says how it ended."));
    m_hangupRiddenOut = true;
    return true;
}

void CCliSession::WatchRecording()
{
    if (!m_usb.Recorder() || m_recordingWarned)
        return;
    if (const int error = m_usb.Recorder()->Error())
    {
        m_recordingWarned = true;
        m_progress.Error(I18n::Fill(_("WARNING: The recording file %s could not be written: %s. The update goes "
                                      "on; the recording will be incomplete."),
                                    {m_options.recordFile, Backends::Record::WriteErrorText(error)}));
    }
}

int CCliSession::EndRecording(int status)
{
    // The manager's last exchanges (the handles closing) belong in the recording.
    ShutDown();
    WatchRecording();
    const int error = m_usb.Recorder()->Finish();
    if (!error)
        return status;
    m_progress.Error(I18n::Fill(_("ERROR: The recording file %s is incomplete: %s."),
                                {m_options.recordFile, Backends::Record::WriteErrorText(error)}));
    return status == kExitSuccess ? kExitRecordingFailed : status;
}

void CCliSession::RecordInto(std::unique_ptr<Backends::Record::IRecordSink> sink) { m_recordSink = std::move(sink); }
}
