// The USB backend a run of the terminal front end talks through, built from its options: the
// virtual instruments of --virtual on a bus of their own, the one a test gives, or the system's;
// with --trace the wire tap around it, with --record the recorder around that. It owns what it
// built (the bus and its instruments, the recorder, the trace file).
#pragma once

#include "cli/lib/CliOptions.h"
#include "cli/lib/SessionSeams.h"
#include "cli/lib/TerminalProgress.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace Olvar::USB
{
class IUSBBackend;
}
namespace Backends::Virtual
{
class CVirtualBus;
}
namespace Backends::Record
{
class CRecordingBackend;
class IRecordSink;
}
namespace Instrument
{
class CVirtualInstrument;
}

namespace Cli
{
class CSessionBackend
{
public:
    // given, when set, stands in for the virtual and the system's backends (a replay).
    explicit CSessionBackend(std::shared_ptr<Olvar::USB::IUSBBackend> given) : m_backend(std::move(given)) {}
    ~CSessionBackend();
    CSessionBackend(const CSessionBackend&) = delete;
    CSessionBackend& operator=(const CSessionBackend&) = delete;

    // Builds the backend; says what went wrong through progress and returns the exit status
    // for it (kExitSuccess when built). recordSink, when set, takes --record's lines instead of
    // its file.
    int Build(const CliOptions& options, const SessionSeams& seams, CTerminalProgress& progress,
              std::unique_ptr<Backends::Record::IRecordSink> recordSink);

    // The outermost backend, for the manager (null until built).
    const std::shared_ptr<Olvar::USB::IUSBBackend>& Backend() const { return m_backend; }
    // The recorder of --record, null without it.
    Backends::Record::CRecordingBackend* Recorder() const { return m_recorder.get(); }
    // The virtual instruments leave the bus (before the manager lets go of the backend).
    void UnplugInstruments() { m_synths.clear(); }
    // Lets go of the backends, outermost first.
    void Release();

private:
    std::shared_ptr<Olvar::USB::IUSBBackend> m_backend;
    std::shared_ptr<Backends::Virtual::CVirtualBus> m_bus;
    std::vector<std::shared_ptr<Instrument::CVirtualInstrument>> m_synths;
    std::shared_ptr<Backends::Record::CRecordingBackend> m_recorder;
    FILE* m_traceFile = nullptr;
};
}
