#include "tests/support/MemoryFile.h"
#include "SessionRunner.h"

#include "cli/lib/CliSession.h"
#include "olvar/port/TimeoutHandler.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ReplayTest
{
Cli::CCliSession* g_session = nullptr;

namespace
{
using CMemoryFile = TestSupport::MemoryFile;
}

std::string SessionOutcome::Comparable() const
{
    std::ostringstream text;
    text << "exit " << status << "\n";
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Using a virtual", 0) != 0)
            text << line << "\n";
    std::istringstream errors(err);
    for (std::string line; std::getline(errors, line);)
        text << "stderr: " << line << "\n";
    return text.str();
}

Cli::CliOptions RecordingOptions(int waitSeconds)
{
    Cli::CliOptions options;
    options.yes = true;
    options.waitSeconds = waitSeconds;
    return options;
}

uint32_t TimerDivisorFor(const std::string& scenario)
{
    return scenario.rfind("silent-", 0) == 0 ? 20 : 1;
}

SessionOutcome RunSession(const Cli::CliOptions& options, std::shared_ptr<Olvar::USB::IUSBBackend> backend,
                          uint32_t timerDivisor)
{
    Olvar::Port::CTimeoutHandler::SetPeriodDivisor(timerDivisor);
    SessionOutcome outcome;
    CMemoryFile out;
    CMemoryFile err;
    {
        Cli::CCliSession session(options, out.Get(), err.Get(), false, std::move(backend));
        g_session = &session;
        outcome.status = session.Run();
        g_session = nullptr;
    }
    Olvar::Port::CTimeoutHandler::SetPeriodDivisor(1);
    outcome.out = out.Text();
    outcome.err = err.Text();
    return outcome;
}

SessionOutcome RunSession(const Cli::CliOptions& options, std::unique_ptr<Backends::Record::IRecordSink> recordSink)
{
    SessionOutcome outcome;
    CMemoryFile out;
    CMemoryFile err;
    {
        Cli::CCliSession session(options, out.Get(), err.Get(), false);
        session.RecordInto(std::move(recordSink));
        g_session = &session;
        outcome.status = session.Run();
        g_session = nullptr;
    }
    outcome.out = out.Text();
    outcome.err = err.Text();
    return outcome;
}

std::string ReadText(const std::string& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteText(const std::string& file, const std::string& text)
{
    std::ofstream out(file);
    out << text;
    return static_cast<bool>(out);
}
}
