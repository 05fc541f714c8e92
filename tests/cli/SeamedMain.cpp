// The terminal program as the process tests run it: the same program, with the session's seams
// read from this environment (the program users run reads none):
//
//   OSTREL_CLI_REBOOT_HINT_ON_SIGUSR1      SIGUSR1 ends the reboot's delay at once
//   OSTREL_CLI_INTERRUPT_WINDOW_MS=N       a Ctrl-C warning stands N ms
//   OSTREL_CLI_INTERRUPT_WINDOW_ON_SIGUSR2 a Ctrl-C warning stands until SIGUSR2
//   OSTREL_CLI_VIRTUAL_DEVICE_NODE=FILE    the virtual instruments' device node
//   OSTREL_CLI_HANGUP_AT=STAGE             a SIGHUP as the update enters STAGE
//   OSTREL_CLI_HANGUP_OUTPUT=pty|pipe      the output gone before that SIGHUP
#include "cli/lib/Program.h"
#include "cli/lib/os/Console.h"

#include <wx/app.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace
{
std::optional<long> Milliseconds(const char* name, long most)
{
    const char* text = std::getenv(name);
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || ms <= 0 || ms > most)
        return std::nullopt;
    return ms;
}

std::string Text(const char* name)
{
    const char* text = std::getenv(name);
    return text ? text : "";
}

Cli::SessionSeams SeamsFromEnvironment()
{
    Cli::SessionSeams seams;
    seams.rebootHintOnSignal = std::getenv("OSTREL_CLI_REBOOT_HINT_ON_SIGUSR1") != nullptr;
    if (const auto ms = Milliseconds("OSTREL_CLI_INTERRUPT_WINDOW_MS", 24L * 3600 * 1000))
        seams.interruptWindow = std::chrono::milliseconds(*ms);
    seams.interruptWindowOnSignal = std::getenv("OSTREL_CLI_INTERRUPT_WINDOW_ON_SIGUSR2") != nullptr;
    seams.virtualDeviceNode = Text("OSTREL_CLI_VIRTUAL_DEVICE_NODE");
    seams.hangupAt = Text("OSTREL_CLI_HANGUP_AT");
    seams.hangupOutput = Text("OSTREL_CLI_HANGUP_OUTPUT");
    return seams;
}
}

class CSeamedCliApp : public wxAppConsole
{
public:
    bool OnInit() override { return true; }
    int OnRun() override
    {
        std::vector<std::string> arguments;
        for (int k = 1; k < argc; ++k)
            arguments.push_back(argv[k].ToStdString());
        return Cli::RunProgram(arguments, SeamsFromEnvironment());
    }
};

wxIMPLEMENT_APP_NO_MAIN(CSeamedCliApp);

int main(int argc, char** argv)
{
    Cli::Os::OpenClosedStandardStreams();
    return wxEntry(argc, argv);
}
