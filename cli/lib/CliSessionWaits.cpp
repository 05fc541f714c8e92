// Every wait of the terminal front end's session, each through the one loop wait (CLoopWait),
// which hands on signals and requests to end at every turn and never sleeps through what it
// waits for.
#include "cli/lib/CliSession.h"

#include "cli/lib/os/Console.h"
#include "olvar/port/PortUSB.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBMan.h"
#include "platform/Trace.h"
#include "update/UpdateEngine.h"

namespace Cli
{
bool CCliSession::Pump(const std::function<bool()>& done, std::optional<Clock::time_point> deadline)
{
    return m_wait.Until(done, deadline);
}

void CCliSession::WaitForFirstScan()
{
    // However short the wait (--wait 0 looks once), the first scan finds what is connected
    // already; then what it reported is handled.
    const Olvar::USB::CUSBMan& manager = Manager();
    Pump([&] { return manager.GetRefreshCount() > 0 || m_noPermission; }, Clock::now() + std::chrono::seconds(10));
    Pump([] { return true; });
}

void CCliSession::WaitForInstrument(Clock::time_point deadline)
{
    // Once the instrument is there, reading its versions takes what it takes.
    Pump([&] { return Ready() || EngineFailed() || m_noPermission || m_missingDriver || m_choice->ChoiceAwaited() ||
                      (Clock::now() >= deadline && !m_stack.port->IsConnected()); },
         deadline);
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

RebootWait CCliSession::PumpUpdate()
{
    CRebootLimit limit(std::chrono::seconds(m_options.rebootTimeoutSeconds));
    const auto state = [this] { return m_stack.engine->GetState(); };
    for (;;)
    {
        const auto until = limit.Follow(state(), Clock::now());
        const RebootWait waiting = limit.Waiting();
        // Woken when the update ends or another wait begins, which has a time of its own.
        Pump([&] { return !m_stack.engine->IsBusy() || RebootWaitOf(state()) != waiting; }, until);
        if (m_quit || !m_stack.engine->IsBusy())
            return RebootWait::None;
        const auto now = Clock::now();
        limit.Follow(state(), now);
        if (limit.Expired(now))
        {
            Platform::Trace("CLI: no reboot within %d s (engine state %d)", m_options.rebootTimeoutSeconds, state());
            return limit.Waiting();
        }
    }
}
}
