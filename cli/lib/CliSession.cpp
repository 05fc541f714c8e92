#include "cli/lib/CliSession.h"

#include "backends/SystemBackend.h"
#include "backends/record/RecordingBackend.h"
#include "backends/virtual/VirtualBus.h"
#include "cli/lib/DeviceChoice.h"
#include "cli/lib/WireTap.h"
#include "cli/lib/os/Console.h"
#include "i18n/Translate.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "olvar/port/PortUSB.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBBackend.h"
#include "olvar/usb/USBDriver.h"
#include "olvar/usb/USBEvents.h"
#include "olvar/usb/USBMan.h"
#include "olvar/usb/USBResult.h"
#include "platform/SleepInhibitor.h"
#include "platform/Trace.h"
#include "platform/UsbAccess.h"
#include "transfer/ITProtocol.h"
#include "update/BinFile.h"
#include "update/CabFile.h"
#include "update/FailureAdvice.h"
#include "update/OsOrder.h"
#include "update/UnusableInstrument.h"
#include "update/UpdateEngine.h"
#include "update/UpdateStack.h"

#include <nlohmann/json.hpp>
#include <wx/app.h>
#include <wx/evtloop.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#ifndef OSTREL_VERSION
#define OSTREL_VERSION "unknown"
#endif

namespace Cli
{
namespace
{
constexpr const char* kProduct = CUpdateEngine::kProductName;
constexpr const char* kDone = "Update completed successfully.";
constexpr uint16_t kLoaderImage = Olvar::USB::UpdateLoaderImageType;

std::string AsError(const std::string& text)
{
    const std::string prefix = FailurePrefix();
    return text.rfind("ERROR: ", 0) == 0 || text.rfind(prefix, 0) == 0 ? text : prefix + text;
}

bool IsNoPermission(const wxString& text)
{
    using Olvar::USB::USBResult;
    return text == Olvar::USB::GetResultText(USBResult{USBResult::OpenFailed, EACCES});
}

}

CCliSession::CCliSession(CliOptions options, FILE* out, FILE* err, bool terminal,
                         std::shared_ptr<Olvar::USB::IUSBBackend> backend, SessionSeams seams)
    : m_options(std::move(options)), m_seams(std::move(seams)), m_out(out), m_err(err),
      m_progress(out, err, terminal, m_options.json), m_backend(std::move(backend))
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
    m_recorder.reset();
    m_backend.reset();
    m_bus.reset();
    m_activeLoop.reset();
    m_loop.reset();
    if (m_traceFile)
        std::fclose(m_traceFile);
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
    m_synths.clear();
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

int CCliSession::SetUpBackend()
{
    std::string backendName = "virtual";
    if (m_backend)
        backendName = "given";
    else if (!m_options.virtualScenarios.empty())
    {
        m_bus = std::make_shared<Backends::Virtual::CVirtualBus>(
            m_options.instant ? Backends::Virtual::Timeline::Instant : Backends::Virtual::Timeline::Realistic);
        int number = 0;
        for (const std::string& scenario : m_options.virtualScenarios)
        {
            auto settings = Instrument::FindScenario(scenario);
            if (!settings)
                return kExitUsage;
            if (!m_seams.virtualDeviceNode.empty())
                settings->deviceNode = m_seams.virtualDeviceNode;
            // Each one its own serial number, so that --device can tell them apart.
            if (number > 0)
                settings->serial += "-" + std::to_string(number + 1);
            ++number;
            m_synths.push_back(Instrument::CVirtualInstrument::Plug(*m_bus, *settings));
            m_progress.Line(I18n::Fill(m_options.instant ? _("Using a virtual %s (scenario %s, no delays).")
                                                         : _("Using a virtual %s (scenario %s)."),
                                       {kProduct, scenario}));
        }
        m_backend = m_bus;
    }
    else
    {
        if (const std::string none = Backends::NoUsbOnThisSystem(); !none.empty())
        {
            m_progress.Error(I18n::Fill(_("ERROR: USB is not available: %s."), {none}));
            m_progress.Error(I18n::Fill(_("What now: connect the %s to a computer with USB; in a container or virtual "
                                          "machine, give it the USB devices."),
                                        {kProduct}));
            return kExitNoUsb;
        }
        Backends::CreatedBackend created = Backends::CreateSystemBackend();
        if (!created.backend)
        {
            m_progress.Error(I18n::Fill(_("ERROR: USB is not available: %s"), {created.error}));
            return kExitNoUsb;
        }
        m_backend = created.backend;
        backendName = Backends::SystemBackendName();
    }
    if (!m_options.traceFile.empty())
    {
        m_traceFile = std::fopen(m_options.traceFile.c_str(), "wb");
        if (!m_traceFile)
        {
            m_progress.Error(
                I18n::Fill(_("ERROR: Cannot write the trace file %s: %s"), {m_options.traceFile, std::strerror(errno)}));
            return kExitUsage;
        }
        m_backend = std::make_shared<CWireTap>(m_backend, m_traceFile);
    }
    if (!m_options.recordFile.empty())
    {
        std::string error;
        m_recorder = m_recordSink ? Backends::Record::CRecordingBackend::Create(m_backend, std::move(m_recordSink),
                                                                                backendName, error)
                                  : Backends::Record::CRecordingBackend::Create(m_backend, m_options.recordFile,
                                                                                backendName, error);
        if (!m_recorder)
        {
            m_progress.Error(
                I18n::Fill(_("ERROR: Cannot write the recording file %s: %s"), {m_options.recordFile, error}));
            m_progress.Error(I18n::Fill(_("Nothing was sent to the %s. What now: record to a place with room to "
                                          "write, or run without --record."),
                                        {kProduct}));
            return kExitRecordingFailed;
        }
        m_backend = m_recorder;
    }
    Olvar::USB::SetBackend(m_backend);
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

bool CCliSession::Ready() const
{
    return m_stack.engine->GetState() == CUpdateEngine::kIdle && m_progress.IsUpdateEnabled();
}

bool CCliSession::EngineFailed() const { return m_stack.engine->GetState() == CUpdateEngine::kFailed; }

std::string CCliSession::PathOfSlot(int slot) const
{
    const Olvar::USB::CUSBMan* manager = m_stack.factory ? m_stack.factory->GetManager() : nullptr;
    if (!manager || !m_backend)
        return {};
    for (const Olvar::USB::Guid& interfaceClass : Olvar::USB::EnumerationOrder)
    {
        std::vector<Olvar::USB::USBInterfaceEntry> entries;
        if (m_backend->EnumerateInterfaces(interfaceClass, entries) != 0)
            continue;
        for (const Olvar::USB::USBInterfaceEntry& entry : entries)
            if (!entry.path.empty() && manager->FindSlotByPath(entry.path) == slot)
                return entry.path;
    }
    return {};
}

std::vector<CCliSession::Listed> CCliSession::ConnectedInstruments() const
{
    std::vector<Listed> found;
    const Olvar::USB::CUSBMan* manager = m_stack.factory->GetManager();
    for (int slot = 0; slot < manager->GetSlotCount(); ++slot)
    {
        const Olvar::USB::USBDeviceInfo* info = manager->GetDeviceInfo(slot);
        if (info && InstrumentFilter().Matches(*info))
            found.push_back({PathOfSlot(slot), info});
    }
    return found;
}

std::string CCliSession::Describe(uint16_t version, uint16_t build) const
{
    if (version == CUpdateEngine::kNoVersion)
        return _("unknown");
    // TRANSLATORS: "v3.14 (version 314, build 370)".
    return I18n::Fill(_("%s (version %s, build %s)"), {CUpdateEngine::FormatVersionText(version, build).utf8_string(),
                                                       std::to_string(version), std::to_string(build)});
}

int CCliSession::RunList()
{
    // Every device present at the start is identified by the manager's first scan.
    const Olvar::USB::CUSBMan* manager = m_stack.factory->GetManager();
    Pump([&] { return !manager->IsRunning(); }, Clock::now() + std::chrono::seconds(10));
    if (m_signal || m_quit)
        return Interrupted({.cancelled = true});
    const std::vector<Listed> instruments = ConnectedInstruments();
    const std::vector<std::string> leftOut = LeftOutInstruments(*manager);
    if (m_options.json)
    {
        nlohmann::json list = nlohmann::json::array();
        for (const Listed& i : instruments)
        {
            const bool known = i.info->osVersion != CUpdateEngine::kNoVersion;
            list.push_back({{"path", i.path},
                            {"serial", i.info->serialNumber.ToStdString()},
                            {"product", i.info->productName.ToStdString()},
                            {"os_version", known ? nlohmann::json(i.info->osVersion) : nlohmann::json()},
                            {"os_build", known ? nlohmann::json(i.info->osBuild) : nlohmann::json()},
                            {"update_loader", i.info->imageType == kLoaderImage}});
        }
        nlohmann::json unusable = nlohmann::json::array();
        for (const std::string& error : m_deviceErrors)
            unusable.push_back(error);
        for (const std::string& reason : leftOut)
            unusable.push_back(reason);
        WriteJson({{"instruments", list}, {"unusable", unusable}});
    }
    else
    {
        if (instruments.empty())
            m_progress.Line(I18n::Fill(_("No %s is connected."), {kProduct}));
        for (const Listed& i : instruments)
            // TRANSLATORS: one instrument of --list: path, serial number, product, OS; the columns are
            // two spaces apart.
            m_progress.Line(I18n::Fill(i.info->imageType == kLoaderImage ? _("%s  serial %s  %s  OS %s  in its update loader")
                                                                         : _("%s  serial %s  %s  OS %s"),
                                       {i.path, i.info->serialNumber.ToStdString(), i.info->productName.ToStdString(),
                                        Describe(i.info->osVersion, i.info->osBuild)}));
    }
    for (const std::string& error : m_deviceErrors)
        m_progress.Error(I18n::Fill(_("A device could not be used: %s."), {error}));
    for (const std::string& reason : leftOut)
        m_progress.Error(I18n::Fill(_("A device could not be used: %s."), {reason}));
    if (m_noPermission)
    {
        for (const std::string& line :
             Platform::NoPermissionHelp(kProduct, _("run this again"), Platform::FindInstalledUdevRule()))
            m_progress.Error(line);
        return kExitNoPermission;
    }
    return kExitSuccess;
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
    status = m_recorder ? EndRecording(status) : status;
    if (m_options.json && !m_jsonWritten)
        WriteJsonFailure(status);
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

    RunOutcome outcome;
    outcome.checkOnly = m_options.check;
    if (const int status = SetUpBackend(); status != kExitSuccess)
        return status;
    // A device that could not be identified (held by another program) never arrives; its
    // reason reaches the sink only, so say it here rather than wait in silence.
    m_sink.Bind(Olvar::USB::EVT_DEVICE_ERROR, [this](Olvar::USB::CEvent& event) {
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
    m_stack.Build(&m_sink, m_options.list ? nullptr : &m_progress);
    m_unusable.Watch(*m_stack.factory->GetManager());
    if (m_options.device || !m_options.list)
    {
        m_choice = std::make_unique<CDeviceChoice>(*this, m_options.device.value_or(std::string()));
        m_stack.factory->PushHandler(m_choice.get());
    }
    // Only now that the stack's threads run: the connection to the login manager starts a
    // thread of the system's library, which ends the whole process when it cannot, so a
    // limit that refuses threads must meet ours first, where it is said and nothing is sent.
    if (!m_options.check && !m_options.list)
        SetUpKeepAwake();
    if (m_options.list)
        return RunList();
    m_stack.engine->SetUpdateDoneTarget(this);
    if (const auto hint = m_seams.rebootHintDelay)
        m_stack.engine->SetRebootHintDelay(static_cast<int>(hint->count()));

    const LocatedFirmware firmware = LocateFirmware();
    if (!firmware.data)
        m_progress.ShowStatus(firmware.error);
    if (!firmware.data || !m_stack.engine->CheckImage(firmware.data, firmware.size))
        return Finish(outcome, m_progress.LastText(),
                      {_("What now: this copy of the program is damaged; install it again.")});
    outcome.imageChecked = true;

    // The manager's first scan finds what is connected already, however short the wait (--wait 0
    // looks once); "Please connect" only when none is, and its arrivals reach the port.
    const Olvar::USB::CUSBMan& manager = *m_stack.factory->GetManager();
    Pump([&] { return manager.GetRefreshCount() > 0 || m_noPermission; }, Clock::now() + std::chrono::seconds(10));
    Pump([] { return true; });
    for (const std::string& reason : LeftOutInstruments(manager))
        m_progress.Error(I18n::Fill(_("A device could not be used: %s."), {reason}));
    const bool connected = AnyInstrumentConnected(manager);
    if (!connected)
        m_progress.Line(I18n::Fill(_("Please connect your %s to the USB port."), {kProduct}));
    if (!connected || m_unusable.Any())
        m_progress.Line(I18n::Fill(m_options.waitSeconds == 1 ? _("Waiting for it for up to %s second...")
                                                              : _("Waiting for it for up to %s seconds..."),
                                   {std::to_string(m_options.waitSeconds)}));
    auto deadline = Clock::now() + std::chrono::seconds(m_options.waitSeconds);
    // Once the instrument is there, reading its versions takes what it takes.
    const auto waitForInstrument = [&] {
        Pump([&] { return Ready() || EngineFailed() || m_noPermission || m_choice->ChoiceAwaited() ||
                          (Clock::now() >= deadline && !m_stack.port->IsConnected()); },
             deadline);
    };
    waitForInstrument();
    if (m_choice->ChoiceAwaited() && !m_quit)
    {
        if (const int status = ChooseInstrument(outcome); status != kExitSuccess)
            return status;
        // The chosen one gets the whole wait, however long the answer took.
        deadline = Clock::now() + std::chrono::seconds(m_options.waitSeconds);
        waitForInstrument();
    }
    if (!Ready() && !EngineFailed() && !m_noPermission && m_stack.port->IsConnected() && !m_quit)
        Pump([&] { return Ready() || EngineFailed() || m_noPermission; });
    if (m_quit)
        return Interrupted({.imageChecked = true, .cancelled = true, .signal = m_signal});
    if (m_noPermission)
    {
        outcome.noPermission = true;
        return Finish(outcome, m_progress.LastText(),
                      Platform::NoPermissionHelp(kProduct, _("run this again"), Platform::FindInstalledUdevRule()));
    }
    if (EngineFailed())
        return Finish({.imageChecked = true, .instrumentFound = true}, m_progress.LastText(),
                      {I18n::Fill(_("What now: unplug the %s and plug it in again, then run this again."), {kProduct})});
    if (!Ready())
    {
        const bool one = m_options.waitSeconds == 1;
        const std::string seconds = std::to_string(m_options.waitSeconds);
        std::string error = I18n::Fill(one ? _("ERROR: No %s found within %s second.") : _("ERROR: No %s found within %s seconds."),
                                       {kProduct, seconds});
        if (m_options.device)
            error = I18n::Fill(one ? _("ERROR: No %s matching --device %s found within %s second.")
                                   : _("ERROR: No %s matching --device %s found within %s seconds."),
                               {kProduct, *m_options.device, seconds});
        if (m_unusable.Any() && !m_options.device)
            error = I18n::Fill(one ? _("ERROR: No usable %s found within %s second.")
                                   : _("ERROR: No usable %s found within %s seconds."),
                               {kProduct, seconds});
        for (const std::string& reason : m_deviceErrors)
            if (!m_unusable.Said(reason))
                // TRANSLATORS: a text, then a reason it adds (which comes without its full stop).
                error = I18n::Fill(_("%s %s."), {error, reason});
        std::vector<std::string> next;
        if (m_unusable.Any())
            next.push_back(m_unusable.WhatNow());
        else if (!m_deviceErrors.empty())
            next = AdviceFor(m_unreadableDevice ? DeviceProblem::Unreadable : DeviceProblem::Held, FrontEnd::Terminal)
                       .lines;
        else if (m_options.device && m_choice && m_choice->Passed() > 0)
            next.push_back(_("What now: --list shows the paths and serial numbers of the connected instruments."));
        else
            next.push_back(I18n::Fill(_("What now: connect the %s with a USB cable, switch it on and run this again "
                                        "(--wait sets how long to wait)."),
                                      {kProduct}));
        return Finish(outcome, error, next);
    }
    outcome.instrumentFound = true;
    m_choice->Settle();

    const uint16_t osVersion = m_stack.engine->GetOsVersion();
    const uint16_t osBuild = m_stack.engine->GetOsBuild();
    const uint16_t imageVersion = m_stack.engine->GetImageVersion();
    const uint16_t imageBuild = m_stack.engine->GetImageBuild();
    const bool known = osVersion != CUpdateEngine::kNoVersion && osBuild != CUpdateEngine::kNoVersion;
    const Olvar::USB::USBDeviceInfo* info = m_stack.port->GetDeviceInfo();
    const bool inLoader = info && info->imageType == kLoaderImage;
    const OsOrder order = CompareCarriedOs(*m_stack.engine, info);
    const std::string product = info ? info->productName.ToStdString() : std::string(kProduct);

    if (m_options.check)
    {
        const char* verdict = order == OsOrder::Unknown ? "unknown"
                              : order == OsOrder::Newer ? "available"
                              : order == OsOrder::Same  ? "up-to-date"
                                                        : "older";
        if (m_options.json)
        {
            const nlohmann::json os = known ? nlohmann::json{{"version", osVersion}, {"build", osBuild},
                                                             {"text", CUpdateEngine::FormatVersionText(osVersion, osBuild).ToStdString()}}
                                            : nlohmann::json();
            const nlohmann::json answer = {
                {"program", {{"name", "ostrel3-update-cli"}, {"version", OSTREL_VERSION}}},
                {"image", {{"version", imageVersion}, {"build", imageBuild}, {"text", m_progress.OsVersionText()}}},
                {"instrument",
                 {{"path", info ? PathOfSlot(info->slotIndex) : std::string()},
                  {"serial", info ? info->serialNumber.ToStdString() : std::string()},
                  {"product", product},
                  {"os", os},
                  {"update_loader", inLoader}}},
                {"update", verdict}};
            WriteJson(answer);
        }
        else if (known && !inLoader)
        {
            m_progress.Line(order == OsOrder::Newer ? I18n::Fill(_("An update to %s is available."),
                                                                 {m_progress.OsVersionText()})
                            : order == OsOrder::Same
                                ? I18n::Fill(_("The %s is up to date."), {product})
                                : I18n::Fill(_("The %s runs a newer OS than this program carries."), {product}));
        }
        return Finish(outcome);
    }

    if (order == OsOrder::Same && !m_options.reinstall)
    {
        m_progress.Line(I18n::Fill(_("The %s already runs OS %s; nothing to do (--reinstall installs it again)."),
                                   {product, m_progress.OsVersionText()}));
        outcome.upToDate = true;
        return Finish(outcome);
    }
    if (order == OsOrder::Older && !m_options.allowOlder)
    {
        outcome.newerInstalled = true;
        return Finish(outcome,
                      I18n::Fill(_("ERROR: The %s runs OS %s, newer than %s in this program; it was not installed."),
                                 {product, Describe(osVersion, osBuild), Describe(imageVersion, imageBuild)}),
                      {_("What now: get a newer version of this program, or use --allow-older to install the older OS "
                         "all the same.")});
    }

    if (!m_options.yes)
    {
        const std::string serial = info ? info->serialNumber.ToStdString() : std::string();
        // TRANSLATORS: the answer stays y or n, whatever the language.
        const std::string question =
            serial.empty() || serial == "(unknown)"
                ? I18n::Fill(_("Install OS %s on the %s now? [y/N] "), {m_progress.OsVersionText(), kProduct})
                : I18n::Fill(_("Install OS %s on the %s with serial %s now? [y/N] "),
                             {m_progress.OsVersionText(), kProduct, serial});
        if (!Ask(question))
        {
            outcome.cancelled = true;
            outcome.signal = m_signal;
            if (m_signal)
                return Interrupted(outcome);
            return Finish(outcome, _("Update cancelled; nothing was changed."));
        }
    }

    if (m_quit)
        return Interrupted({.imageChecked = true, .instrumentFound = true, .cancelled = true, .signal = m_signal});
    // What happened while the question was open (the instrument leaving) counts first.
    Pump([] { return true; });
    if (m_quit)
        return Interrupted({.imageChecked = true, .instrumentFound = true, .cancelled = true, .signal = m_signal});
    Platform::AllowSystemSleep(false);
    m_keptAwake = true;
    if (!m_stack.engine->StartUpdate(firmware.data, firmware.size))
        return Finish(outcome, m_progress.LastText(),
                      {I18n::Fill(_("What now: check that the %s is connected, then run this again."), {kProduct})});
    Platform::Trace("CLI: update started");
    m_updateStarted = true;
    NoteStage();
    const RebootWait late = PumpUpdate();
    // Once the update is confirmed, a signal that came after it changes nothing.
    if (m_quit && !m_updateDone)
    {
        outcome.cancelled = true;
        outcome.signal = m_signal;
        return Interrupted(outcome);
    }
    if (late != RebootWait::None)
        return RebootTimedOut(outcome, late);
    outcome.updateConfirmed = m_updateDone && m_stack.engine->GetState() == CUpdateEngine::kIdle &&
                              m_progress.LastText() == _(kDone);
    return Finish(outcome, m_progress.LastText(), AdviceAfterFailure());
}

std::vector<std::string> CCliSession::AdviceAfterFailure() const
{
    const FailureKind kind = m_stack.engine ? m_stack.engine->GetFailure() : FailureKind::None;
    Platform::Trace("CLI: failure %s", FailureKindName(kind));
    return AdviceFor(kind == FailureKind::None ? FailureKind::LostContact : kind, FrontEnd::Terminal,
                     m_options.recordFile)
        .lines;
}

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
        const bool asItIs = outcome.cancelled || outcome.signal || m_progress.SaidAsFailure(error);
        m_progress.Error(asItIs ? error : AsError(error));
        for (const std::string& line : next)
            m_progress.Error(line);
    }
    return status;
}

bool CCliSession::Ask(const std::string& question)
{
    const std::optional<std::string> answer = AskLine(question);
    return answer && (*answer == "y" || *answer == "Y" || *answer == "yes" || *answer == "YES" || *answer == "Yes");
}

std::optional<std::string> CCliSession::AskLine(const std::string& question)
{
    m_progress.EndBar();
    std::fputs(question.c_str(), m_out);
    std::fflush(m_out);
    std::string answer;
    bool answered = false;
    {
        Os::CLineInput input;
        Pump([&] {
            if (!input.Ready())
                return false;
            const std::optional<std::string> line = input.Take();
            // End of input: no answer, and no line end from the user either.
            if (!line)
                std::fputc('\n', m_out);
            answer = line.value_or(std::string());
            answered = true;
            return true;
        });
    }
    if (!answered)
    {
        std::fputc('\n', m_out);
        return std::nullopt;
    }
    return answer;
}

bool CCliSession::Pump(const std::function<bool()>& done, std::optional<Clock::time_point> deadline)
{
    return m_wait.Until(done, deadline);
}

}
