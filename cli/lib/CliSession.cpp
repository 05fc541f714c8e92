#include "cli/lib/CliSession.h"

#include "backends/record/RecordingBackend.h"
#include "backends/virtual/VirtualBus.h"
#include "cli/lib/WireTap.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "olvar/port/PortUSB.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBBackend.h"
#include "olvar/usb/USBEvents.h"
#include "platform/Resources.h"
#include "update/UpdateEngine.h"
#ifdef OSTREL_CLI_LIBUSB
#include "backends/libusb/LibusbBackend.h"
#endif

#include <wx/app.h>
#include <wx/evtloop.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace Cli
{
namespace
{
constexpr const char* kProduct = CUpdateEngine::kProductName;
constexpr const char* kDone = "Update completed successfully.";

std::string AsError(const std::string& text)
{
    return text.rfind("ERROR: ", 0) == 0 ? text : "ERROR: " + text;
}
}

CCliSession::CCliSession(CliOptions options, FILE* out, FILE* err, bool terminal,
                         std::shared_ptr<Olvar::USB::IUSBBackend> backend)
    : m_options(std::move(options)), m_out(out), m_err(err), m_progress(out, terminal), m_backend(std::move(backend))
{
}

CCliSession::~CCliSession()
{
    m_progress.EndBar();
    m_engine.reset();
    m_port.reset();
    m_factory.reset();
    m_synth.reset();
    Olvar::USB::SetBackend(nullptr);
    m_backend.reset();
    m_bus.reset();
    m_activeLoop.reset();
    m_loop.reset();
    if (m_traceFile)
        std::fclose(m_traceFile);
}

int CCliSession::SetUpBackend()
{
    std::string backendName = "virtual";
    if (m_backend)
        backendName = "given";
    else if (m_options.virtualScenario)
    {
        const auto settings = Instrument::FindScenario(*m_options.virtualScenario);
        if (!settings)
            return kExitUsage;
        m_bus = std::make_shared<Backends::Virtual::CVirtualBus>(
            m_options.instant ? Backends::Virtual::Timeline::Instant : Backends::Virtual::Timeline::Realistic);
        m_synth = Instrument::CVirtualInstrument::Plug(*m_bus, *settings);
        m_backend = m_bus;
        m_progress.Line("Using a virtual " + std::string(kProduct) + " (scenario " +
                        *m_options.virtualScenario + (m_options.instant ? ", no delays)." : ")."));
    }
    else
    {
#ifdef OSTREL_CLI_LIBUSB
        Backends::Libusb::CreatedBackend created = Backends::Libusb::CreateBackend();
        if (!created.backend)
        {
            std::fprintf(m_err, "ERROR: USB is not available: %s\n", created.error.c_str());
            return kExitNoUsb;
        }
        m_backend = created.backend;
        backendName = "libusb";
#else
        std::fprintf(m_err,
                     "ERROR: This build of the program cannot reach an instrument over USB yet: "
                     "its USB backend is not part of it.\n"
                     "Use --virtual to try it with a virtual %s.\n",
                     kProduct);
        return kExitNoUsb;
#endif
    }
    if (!m_options.traceFile.empty())
    {
        m_traceFile = std::fopen(m_options.traceFile.c_str(), "w");
        if (!m_traceFile)
        {
            std::fprintf(m_err, "ERROR: Cannot write the trace file %s: %s\n",
                         m_options.traceFile.c_str(), std::strerror(errno));
            return kExitUsage;
        }
        m_backend = std::make_shared<CWireTap>(m_backend, m_traceFile);
    }
    if (!m_options.recordFile.empty())
    {
        std::string error;
        m_backend = Backends::Record::CRecordingBackend::Create(m_backend, m_options.recordFile, backendName, error);
        if (!m_backend)
        {
            std::fprintf(m_err, "ERROR: Cannot write the recording file %s: %s\n", m_options.recordFile.c_str(),
                         error.c_str());
            return kExitUsage;
        }
    }
    Olvar::USB::SetBackend(m_backend);
    return kExitSuccess;
}

bool CCliSession::LocateImage(const uint8_t*& data, uint32_t& size)
{
    const Platform::Resource* found = Platform::FindResource("BIN", 101);
    if (!found)
    {
        m_progress.ShowStatus("ERROR: FindResource: Unable to find resource.");
        return false;
    }
    const Platform::Resource* loaded = Platform::LoadResource(found);
    if (!loaded)
    {
        m_progress.ShowStatus("ERROR: LoadResource: Unable to load bin file resource.");
        return false;
    }
    data = Platform::LockResource(loaded);
    if (!data)
    {
        m_progress.ShowStatus("ERROR: LockResource: Unable to lock bin file resource.");
        return false;
    }
    size = Platform::SizeofResource(loaded);
    return true;
}

bool CCliSession::Ready() const
{
    return m_engine->GetState() == CUpdateEngine::kIdle && m_progress.IsUpdateEnabled();
}

bool CCliSession::EngineFailed() const { return m_engine->GetState() == CUpdateEngine::kFailed; }

int CCliSession::Run()
{
    if (!m_loop)
    {
        m_loop = std::make_unique<wxEventLoop>();
        m_activeLoop = std::make_unique<wxEventLoopActivator>(m_loop.get());
    }

    RunOutcome outcome;
    outcome.checkOnly = m_options.check;
    if (const int status = SetUpBackend(); status != kExitSuccess)
        return status;

    // A device that could not be identified (held by another program) never arrives; its
    // reason reaches the sink only, so say it here rather than wait in silence.
    m_sink.Bind(Olvar::USB::EVT_DEVICE_ERROR, [this](Olvar::USB::CEvent& event) {
        m_deviceError = event.GetText().ToStdString();
        m_progress.Line(m_deviceError);
    });
    m_factory = std::make_unique<Olvar::USB::CFactory>(&m_sink, -1);
    m_port = std::make_unique<Olvar::Port::CPortUSB>(m_factory.get(), Olvar::USB::USBDeviceFilter{{7}, 0},
                                                     &m_sink, false);
    m_engine = std::make_unique<CUpdateEngine>(&m_progress, m_port.get());

    const uint8_t* image = nullptr;
    uint32_t imageSize = 0;
    if (!LocateImage(image, imageSize) || !m_engine->CheckImage(image, imageSize))
        return Finish(outcome, m_progress.LastText());
    outcome.imageChecked = true;

    m_progress.Line(wxString::Format("Please connect your %s to the USB port.", kProduct).ToStdString());
    m_progress.Line("Waiting for it for up to " + std::to_string(m_options.waitSeconds) +
                    (m_options.waitSeconds == 1 ? " second..." : " seconds..."));
    const auto deadline = Clock::now() + std::chrono::seconds(m_options.waitSeconds);
    // Once the instrument is there, reading its versions takes what it takes.
    Pump([&] { return Ready() || EngineFailed() || (Clock::now() >= deadline && !m_port->IsConnected()); });
    if (m_quit)
        return Finish({.imageChecked = true, .cancelled = true}, "Cancelled.");
    if (EngineFailed())
        return Finish({.imageChecked = true, .instrumentFound = true}, m_progress.LastText());
    if (!Ready())
        return Finish(outcome, wxString::Format("ERROR: No %s found within %d second%s.%s", kProduct,
                                                m_options.waitSeconds, m_options.waitSeconds == 1 ? "" : "s",
                                                m_deviceError.empty() ? "" : " " + m_deviceError + ".")
                                   .ToStdString());
    outcome.instrumentFound = true;
    if (m_options.check)
        return Finish(outcome);

    if (!m_options.yes)
    {
        const std::string question = "Install OS " + m_progress.OsVersionText() + " on the " + kProduct +
                                     " now? [y/N] ";
        if (!Ask(question))
        {
            outcome.cancelled = true;
            return Finish(outcome, "Update cancelled; nothing was changed.");
        }
    }

    // What happened while the question was open (the instrument leaving) counts first.
    Pump([] { return true; });
    if (!m_engine->StartUpdate(image, imageSize))
        return Finish(outcome, m_progress.LastText());
    Pump([&] { return !m_engine->IsBusy(); });
    if (m_quit)
    {
        outcome.cancelled = true;
        return Finish(outcome, wxString::Format("Update interrupted: the %s may not have its new OS. "
                                                "Run the update again.",
                                                kProduct)
                                   .ToStdString());
    }
    outcome.updateConfirmed = m_updateDone && m_engine->GetState() == CUpdateEngine::kIdle &&
                              m_progress.LastText() == kDone;
    return Finish(outcome, m_progress.LastText());
}

int CCliSession::Finish(const RunOutcome& outcome, const std::string& error)
{
    const ExitCode status = DecideExit(outcome);
    m_progress.EndBar();
    if (status != kExitSuccess && !error.empty())
    {
        std::fflush(m_out);
        const std::string text = status == kExitCancelled ? error : AsError(error);
        std::fprintf(m_err, "%s\n", text.c_str());
        std::fflush(m_err);
    }
    return status;
}

bool CCliSession::Ask(const std::string& question)
{
    m_progress.EndBar();
    std::fputs(question.c_str(), m_out);
    std::fflush(m_out);
    std::string answer;
    bool answered = false;
    // The event loop goes on while the question waits, so Ctrl-C and the instrument are heard.
    Pump([&] {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 0) <= 0)
            return false;
        if (!std::getline(std::cin, answer))
        {
            // End of input: no answer, and no line end from the user either.
            answer.clear();
            std::fputc('\n', m_out);
        }
        answered = true;
        return true;
    });
    if (!answered)
        std::fputc('\n', m_out);
    return answered && (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes");
}

bool CCliSession::Pump(const std::function<bool()>& done, std::optional<Clock::time_point> deadline)
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    wxAppConsole* app = wxAppConsole::GetInstance();
    for (;;)
    {
        if (app)
            app->ProcessPendingEvents();
        if (done())
            return true;
        if (m_quit || (deadline && Clock::now() >= *deadline))
            return false;
        while (loop && loop->Pending())
            loop->Dispatch();
        // Dispatching takes the wake-up that announced events queued by the I/O threads: those
        // are handled before the loop may sleep again.
        if (app && app->HasPendingEvents())
            continue;
        if (loop)
            loop->DispatchTimeout(20);
        if (app)
        {
            app->ProcessPendingEvents();
            app->CheckSignal();
        }
    }
}

void CCliSession::OnInterrupt()
{
    if (m_engine && m_engine->IsBusy() && m_interrupts++ == 0)
    {
        m_progress.Line(std::string(kQuitQuestion) + " Press Ctrl-C again to quit.");
        return;
    }
    m_quit = true;
}
}
