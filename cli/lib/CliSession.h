// One run of the terminal front end: the same engine, port, factory and manager as the
// dialog, on the USB backend or a virtual instrument, with the window replaced by lines on a
// terminal. Runs on the main thread inside an initialised wxBase application.
#pragma once

#include "cli/lib/CliOptions.h"
#include "cli/lib/ExitCode.h"
#include "cli/lib/TerminalProgress.h"

#include <wx/event.h>
#include <wx/evtloop.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class CUpdateEngine;
namespace Olvar::Port
{
class CPortUSB;
}
namespace Olvar::USB
{
class CFactory;
class IUSBBackend;
}
namespace Backends::Virtual
{
class CVirtualBus;
}
namespace Instrument
{
class CVirtualInstrument;
}

namespace Cli
{
class CCliSession
{
public:
    // Status lines go to out, the final error to err; terminal: out is a terminal. backend,
    // when given, stands in for the USB backend (a replay in the tests).
    CCliSession(CliOptions options, FILE* out, FILE* err, bool terminal,
                std::shared_ptr<Olvar::USB::IUSBBackend> backend = nullptr);
    ~CCliSession();
    CCliSession(const CCliSession&) = delete;
    CCliSession& operator=(const CCliSession&) = delete;

    // The whole run; returns the exit status.
    int Run();

    // Ctrl-C, delivered on the main thread: during an update the first one only warns.
    void OnInterrupt();
    // The engine confirmed the update (through the application object).
    void OnUpdateDone() { m_updateDone = true; }

    static constexpr const char* kQuitQuestion = "Update is in progress. Are you sure you want to quit?";

private:
    using Clock = std::chrono::steady_clock;

    int SetUpBackend();
    bool LocateImage(const uint8_t*& data, uint32_t& size);
    int Finish(const RunOutcome& outcome, const std::string& error = {});
    bool Ask(const std::string& question);
    // Runs the event loop until done() or the deadline, or until the user quits.
    bool Pump(const std::function<bool()>& done, std::optional<Clock::time_point> deadline = std::nullopt);
    bool Ready() const;
    bool EngineFailed() const;

    const CliOptions m_options;
    FILE* m_out;
    FILE* m_err;
    CTerminalProgress m_progress;

    // The session's main loop lives until the manager's threads are gone: they wake it.
    std::unique_ptr<wxEventLoopBase> m_loop;
    std::unique_ptr<wxEventLoopActivator> m_activeLoop;
    FILE* m_traceFile = nullptr;
    std::shared_ptr<Backends::Virtual::CVirtualBus> m_bus;
    std::shared_ptr<Instrument::CVirtualInstrument> m_synth;
    std::shared_ptr<Olvar::USB::IUSBBackend> m_backend;
    wxEvtHandler m_sink; // the port's and factory's events end here unhandled, as in the dialog
    std::unique_ptr<Olvar::USB::CFactory> m_factory;
    std::unique_ptr<Olvar::Port::CPortUSB> m_port;
    std::unique_ptr<CUpdateEngine> m_engine;

    std::string m_deviceError; // the last device the factory could not identify, and why
    int m_interrupts = 0;
    bool m_quit = false;
    bool m_updateDone = false;
};
}
