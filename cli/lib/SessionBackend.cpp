/*
 * Builds the chain of USB backends for a run and takes it down again. Build picks the innermost
 * backend (given, virtual or the system's), then wraps it in the wire tap and that in the
 * recorder, with m_backend moving outward at each step. A step that fails returns its exit status
 * at once, and what was built so far stays in the members until Release or the destructor. The
 * trace file must outlive the tap that writes to it.
 */
#include "cli/lib/SessionBackend.h"

#include "backends/SystemBackend.h"
#include "backends/record/RecordingBackend.h"
#include "backends/virtual/VirtualBus.h"
#include "cli/lib/ExitCode.h"
#include "cli/lib/WireTap.h"
#include "i18n/Translate.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "update/UpdateEngine.h"

#include <cerrno>
#include <cstring>

namespace Cli
{
namespace
{
constexpr const char* kProduct = CUpdateEngine::kProductName;
}

CSessionBackend::~CSessionBackend()
{
    // The backends go before the file is closed, because the wire tap flushes the file as it is
    // destroyed. Others that share the backend must have let go of it by now.
    Release();
    if (m_traceFile)
        std::fclose(m_traceFile);
}

void CSessionBackend::Release()
{
    m_synths.clear();
    // With recording on, m_backend holds the same recorder, so this drops only one of two
    // references; the reset of m_backend lets go of the chain.
    m_recorder.reset();
    m_backend.reset();
    m_bus.reset();
}

int CSessionBackend::Build(const CliOptions& options, const SessionSeams& seams, CTerminalProgress& progress,
                           std::unique_ptr<Backends::Record::IRecordSink> recordSink)
{
    std::string backendName = "virtual";
    // A given backend wins over the scenarios in the options, but is still wrapped for tracing and
    // recording below.
    if (m_backend)
        backendName = "given";
    else if (!options.virtualScenarios.empty())
    {
        m_bus = std::make_shared<Backends::Virtual::CVirtualBus>(
            options.instant ? Backends::Virtual::Timeline::Instant : Backends::Virtual::Timeline::Realistic);
        // Counts the instruments plugged so far: the first keeps its scenario's serial number, the
        // second gets "-2" at its end, the third "-3".
        int number = 0;
        for (const std::string& scenario : options.virtualScenarios)
        {
            auto settings = Instrument::FindScenario(scenario);
            if (!settings)
                return kExitUsage;
            if (!seams.virtualDeviceNode.empty())
                settings->deviceNode = seams.virtualDeviceNode;
            // Each one its own serial number, so that --device can tell them apart.
            if (number > 0)
                settings->serial.append("-").append(std::to_string(number + 1));
            ++number;
            m_synths.push_back(Instrument::CVirtualInstrument::Plug(*m_bus, *settings));
            progress.Line(I18n::Fill(options.instant ? _("Using a virtual %s (scenario %s, no delays).")
                                                     : _("Using a virtual %s (scenario %s)."),
                                     {kProduct, scenario}));
        }
        m_backend = m_bus;
    }
    else
    {
        // Asked before a backend is created, so that a system without USB gets advice on what to
        // do, while a failed creation shows its own error. Both end with the same status.
        if (const std::string none = Backends::NoUsbOnThisSystem(); !none.empty())
        {
            progress.Error(I18n::Fill(_("ERROR: USB is not available: %s."), {none}));
            progress.Error(I18n::Fill(_("What now: connect the %s to a computer with USB; in a container or virtual "
                                        "machine, give it the USB devices."),
                                      {kProduct}));
            return kExitNoUsb;
        }
        Backends::CreatedBackend created = Backends::CreateSystemBackend();
        if (!created.backend)
        {
            progress.Error(I18n::Fill(_("ERROR: USB is not available: %s"), {created.error}));
            return kExitNoUsb;
        }
        m_backend = created.backend;
        backendName = Backends::SystemBackendName();
    }
    if (!options.traceFile.empty())
    {
        // Empties a file that is already there.
        m_traceFile = std::fopen(options.traceFile.c_str(), "wb");
        if (!m_traceFile)
        {
            progress.Error(
                I18n::Fill(_("ERROR: Cannot write the trace file %s: %s"), {options.traceFile, std::strerror(errno)}));
            return kExitUsage;
        }
        // The tap only borrows the file; closing it stays with the destructor.
        m_backend = std::make_shared<CWireTap>(m_backend, m_traceFile);
    }
    if (!options.recordFile.empty())
    {
        std::string error;
        // The recorder goes around the tap, if there is one, but is told the name of the innermost
        // backend. The options must name a recording file even when a sink takes its lines.
        m_recorder = recordSink ? Backends::Record::CRecordingBackend::Create(m_backend, std::move(recordSink),
                                                                              backendName, error)
                                : Backends::Record::CRecordingBackend::Create(m_backend, options.recordFile,
                                                                              backendName, error);
        if (!m_recorder)
        {
            progress.Error(I18n::Fill(_("ERROR: Cannot write the recording file %s: %s"), {options.recordFile, error}));
            progress.Error(I18n::Fill(_("Nothing was sent to the %s. What now: record to a place with room to "
                                        "write, or run without --record."),
                                      {kProduct}));
            return kExitRecordingFailed;
        }
        m_backend = m_recorder;
    }
    return kExitSuccess;
}
}
