// The session's life: what it sets up (the loop, the trace, the backend, the stack and what
// listens to it), how it runs (a listing, or the update of CliSessionUpdate.cpp) and what it
// says when the system refuses what it needs, and how each run ends its output.
#include "cli/lib/CliSession.h"

#include "backends/record/RecordingBackend.h"
#include "cli/lib/os/Console.h"
#include "i18n/Translate.h"
#include "olvar/port/PortUSB.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBBackend.h"
#include "olvar/usb/USBEvents.h"
#include "olvar/usb/USBMan.h"
#include "olvar/usb/USBResult.h"
#include "platform/Descriptors.h"
#include "platform/SleepInhibitor.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"
#include "transfer/ITProtocol.h"
#include "update/BinFile.h"
#include "update/CabFile.h"
#include "update/FailureAdvice.h"
#include "update/UpdateEngine.h"

#include <wx/app.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace Cli
{
namespace
{
constexpr const char* kProduct = CUpdateEngine::kProductName;
// Files the run opens once it has started, beside the standard streams and the signals' wake-up:
// four for an update on the virtual instrument, and a margin for a real one.
constexpr int kFilesNeeded = 6;
// The keep-awake worker and the two threads the login manager's library starts beside it.
constexpr int kLoginManagerThreads = 3;

std::string AsError(const std::string& text)
{
    const std::string prefix = FailurePrefix();
    return text.rfind("ERROR: ", 0) == 0 || text.rfind(prefix, 0) == 0 ? text : prefix + text;
}

bool IsNoPermission(const wxString& text)
{
    using Olvar::USB::USBResult;
    return text == Olvar::USB::GetResultText(USBResult{USBResult::OpenFailed, Platform::Err::NoPermission});
}

bool IsMissingDriver(const wxString& text)
{
    using Olvar::USB::USBResult;
    return text == Olvar::USB::GetResultText(USBResult{USBResult::BuildDeviceListFailed, Platform::Err::NoDriver});
}
}

CCliSession::CCliSession(CliOptions options, FILE* out, FILE* err, bool terminal,
                         std::shared_ptr<Olvar::USB::IUSBBackend> backend, SessionSeams seams)
    : m_options(std::move(options)), m_seams(std::move(seams)), m_out(out), m_err(err),
      m_progress(out, err, terminal, m_options.json), m_usb(std::move(backend))
{
    // The engine and its driver show a text as they enter the erase, the transfer and the
    // restart; the stage is followed from there, in the same handler.
    m_progress.SetShownHook([this] { NoteStage(); });
    m_progress.SetFailureProbe([this] {
        CTerminalProgress::Failed failed;
        if (const CUpdateEngine* engine = m_stack.engine.get())
        {
            failed.engine = engine->GetState() == CUpdateEngine::kFailed || engine->GetFailure() != FailureKind::None;
            const CITProtocol* driver = engine->GetDriver();
            failed.driver = driver && driver->GetFailure() != FailureKind::None;
        }
        return failed;
    });
}

CCliSession::~CCliSession()
{
    m_progress.Settle();
    m_progress.SetShownHook(nullptr);
    m_progress.SetFailureProbe(nullptr);
    m_stageHook = nullptr;
    ShutDown();
    m_usb.Release();
    m_activeLoop.reset();
    m_loop.reset();
    if (m_traceToStderr)
        Platform::SetTraceSink(nullptr);
}

void CCliSession::ShutDown()
{
    m_progress.EndBar();
    if (m_inhibitor)
    {
        Platform::SetSleepHandler(nullptr);
        Platform::InstallSleepInhibitor(nullptr);
        m_inhibitor.reset();
    }
    if (m_stack.factory && m_choice)
        m_stack.factory->RemoveHandler(m_choice.get());
    m_stack.TearDown();
    m_choice.reset();
    m_usb.UnplugInstruments();
    Olvar::USB::SetBackend(nullptr);
}

void CCliSession::OnRebootHintSignal()
{
    if (m_stack.engine)
        m_stack.engine->EndRebootHintDelay();
}

std::string CCliSession::CarriedOsText()
{
    const LocatedFirmware firmware = LocateFirmware();
    if (!firmware.data)
        return {};
    const uint8_t* data = firmware.data;
    const CabFile cab(data, firmware.size);
    if (!cab.IsValid() || cab.EntryOffset(0) == 0)
        return {};
    const BinFile image(data + cab.EntryOffset(0), cab.EntrySize(0));
    if (!image.IsValid())
        return {};
    return CUpdateEngine::FormatVersionText(image.Version(), image.Build()).ToStdString();
}

int CCliSession::Run()
{
    int status = kExitFailed;
    // What the system refuses (a limit set with ulimit) ends the run with its name, not a crash.
    try
    {
        status = RunSession();
    }
    catch (const std::bad_alloc&)
    {
        status = OutOfResources(_("not enough memory (the system refused to give more; is its address space limited?)"));
    }
    catch (const std::system_error& e)
    {
        const int code = e.code().value();
        const std::string text = e.code().message();
        if (code == EMFILE || code == ENFILE)
            status = OutOfResources(I18n::Fill(_("the limit on open files is reached (%s)"), {text}));
        else if (code == EAGAIN || code == ENOMEM)
            status = OutOfResources(
                I18n::Fill(_("the system refused to start a thread (%s): memory or address space is limited"), {text}));
        else
            status = OutOfResources(I18n::Fill(_("the system refused what the program needs (%s)"), {text}));
    }
    status = m_usb.Recorder() ? EndRecording(status) : status;
    if (m_options.json && !m_answers.Written())
        m_answers.WriteJsonFailure(status);
    return status;
}

int CCliSession::OutOfResources(const std::string& what)
{
    m_progress.Error(I18n::Fill(_("ERROR: Cannot go on: %s."), {what}));
    if (!m_updateStarted)
        m_progress.Error(I18n::Fill(_("Nothing was sent to the %s. What now: close other programs or raise the limit, "
                                      "then run this again."),
                                    {kProduct}));
    else
        for (const std::string& line : AdviceFor(FailureKind::LostContact, FrontEnd::Terminal).lines)
            m_progress.Error(line);
    return kExitNoResources;
}

int CCliSession::RunSession()
{
    // The loop's wake-up, the manager's events and the instrument's handles need a few files
    // of their own; with fewer the run could not even wait, so it ends before anything is sent.
    if (const int error = Platform::MissingDescriptors(kFilesNeeded))
        throw std::system_error(error, std::generic_category());
    if (const int status = SetUp(); status != kExitSuccess)
        return status;
    return m_options.list ? RunList() : RunUpdate();
}

int CCliSession::SetUp()
{
    if (!m_loop)
    {
        m_loop = std::make_unique<wxEventLoop>();
        m_activeLoop = std::make_unique<wxEventLoopActivator>(m_loop.get());
    }
    if (m_options.verbose)
    {
        // Trace lines come from any thread; each is written whole.
        FILE* err = m_err;
        const auto start = Clock::now();
        Platform::SetTraceSink([err, start](std::string_view line) {
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            std::fprintf(err, "[%8.3f] %.*s\n", s, static_cast<int>(line.size()), line.data());
            std::fflush(err);
        });
        m_traceToStderr = true;
    }
    if (const int status = m_usb.Build(m_options, m_seams, m_progress, std::move(m_recordSink)); status != kExitSuccess)
        return status;
    Olvar::USB::SetBackend(m_usb.Backend());

    // A device that could not be identified (held by another program) never arrives; its
    // reason reaches the sink only, so say it here rather than wait in silence.
    m_sink.Bind(Olvar::USB::EVT_DEVICE_ERROR, [this](Olvar::USB::CEvent& event) {
        if (IsMissingDriver(event.GetText()))
        {
            m_missingDriver = true;
            return;
        }
        const std::string text = m_unusable.Named(event.GetText().ToStdString());
        // The same device fails the same way at every scan: its reason is told once.
        if (std::find(m_deviceErrors.begin(), m_deviceErrors.end(), text) != m_deviceErrors.end())
            return;
        m_deviceErrors.push_back(text);
        const auto* result = dynamic_cast<const Olvar::USB::CResultEvent*>(&event);
        if (result && result->GetResult().code == Olvar::USB::USBResult::BuildDeviceListFailed)
            m_unreadableDevice = true;
        if (IsNoPermission(event.GetText()))
            m_noPermission = true;
        else if (!m_options.list && !m_unusable.Said(text))
            m_progress.Line(text);
    });
    m_sink.Bind(Olvar::Port::EVT_PORT_ERROR, [this](Olvar::Port::CPortUSBEvent& event) {
        if (IsNoPermission(event.GetText()))
            m_noPermission = true;
    });
    // A listing takes no engine: it asks the instruments nothing.
    m_stack.Build(&m_sink, m_options.list ? nullptr : &m_progress, m_seams.timing);
    m_unusable.Watch(*m_stack.factory->GetManager());
    if (m_options.device || !m_options.list)
    {
        m_choice = std::make_unique<CDeviceChoice>(Manager(), *m_usb.Backend(), m_options.device.value_or(std::string()));
        m_stack.factory->PushHandler(m_choice.get());
    }
    // Only now that the stack's threads run: the connection to the login manager starts a
    // thread of the system's library, which ends the whole process when it cannot, so a
    // limit that refuses threads must meet ours first, where it is said and nothing is sent.
    if (!m_options.check && !m_options.list)
    {
        // The login manager's library starts threads of its own (its worker, its bus) and ends
        // the whole process when it cannot: without room for them the run ends here, first.
        if (!Os::RoomForThreads(kLoginManagerThreads))
            throw std::system_error(EAGAIN, std::generic_category());
        SetUpKeepAwake();
    }
    return kExitSuccess;
}

// As the window program does: the login manager keeps the system awake while an update runs,
// and its suspend and resume notices reach the USB manager.
void CCliSession::SetUpKeepAwake()
{
    m_inhibitor = std::make_unique<Platform::SleepInhibitor>(
        [](std::function<void()> call) { wxTheApp->CallAfter(std::move(call)); }, "ostrel3-update-cli",
        std::string("Installing a new OS on the ") + kProduct);
    if (!m_inhibitor->StartProblem().empty())
        m_progress.Error(I18n::Fill(_("WARNING: The computer cannot be kept from going to sleep during the update: "
                                      "%s. Do not let it sleep until the update is done."),
                                    {m_inhibitor->StartProblem()}));
    Platform::InstallSleepInhibitor(m_inhibitor.get());
    Platform::SetSleepHandler([this](bool suspending) {
        if (!m_stack.factory)
            return;
        const auto event = suspending ? Olvar::USB::USBPowerEvent::Suspending
                                      : Olvar::USB::USBPowerEvent::ResumeAutomatic;
        m_stack.factory->GetManager()->OnPowerBroadcast(static_cast<int>(event));
    });
}

int CCliSession::RunList()
{
    // Every device present at the start is identified by the manager's first scan.
    const Olvar::USB::CUSBMan& manager = Manager();
    Pump([&] { return !manager.IsRunning(); }, Clock::now() + std::chrono::seconds(10));
    if (m_signal || m_quit)
        return Interrupted({.cancelled = true});
    return m_answers.List(manager, *m_usb.Backend(), m_deviceErrors, m_noPermission);
}

bool CCliSession::Ready() const
{
    return m_stack.engine->GetState() == CUpdateEngine::kIdle && m_progress.IsUpdateEnabled();
}

bool CCliSession::EngineFailed() const { return m_stack.engine->GetState() == CUpdateEngine::kFailed; }

const Olvar::USB::CUSBMan& CCliSession::Manager() const { return *m_stack.factory->GetManager(); }

int CCliSession::Finish(RunOutcome outcome, const std::string& error, const std::vector<std::string>& next)
{
    if (m_keptAwake)
    {
        Platform::AllowSystemSleep(true);
        m_keptAwake = false;
    }
    const int status = DecideExit(outcome);
    // The run failed with the engine's last text (a start it refused): that text is the failure.
    if (status != kExitSuccess && !error.empty() && error == m_progress.LastText())
        m_progress.SettleAsFailure();
    m_progress.EndBar();
    if (status != kExitSuccess && !error.empty())
    {
        // The engine's own failure texts are shown as they are, and only once.
        const bool asItIs = outcome.cancelled || outcome.sentUnconfirmed || outcome.signal || m_progress.SaidAsFailure(error);
        m_progress.Error(asItIs ? error : AsError(error));
        for (const std::string& line : next)
            m_progress.Error(line);
    }
    return status;
}
}
