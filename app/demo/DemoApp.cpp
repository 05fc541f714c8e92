/*
 * Turns the demo's command line into a scenario and a timeline, then runs the dialog's own
 * application over a virtual bench. The options wait in a file-level variable, because the toolkit
 * creates the application object without arguments; SetOptions therefore has to run before OnInit
 * reads them. Start and end mirror each other: the bench exists before the base class starts and
 * is released after the base class has shut down.
 */
#include "app/demo/DemoApp.h"

#include "app/demo/DemoBench.h"
#include "app/demo/InstrumentDisplayFrame.h"
#include "instrument/Scenarios.h"

#include <algorithm>
#include <optional>

namespace
{
DemoOptions g_options;

std::string Usage()
{
    std::string text =
        "Usage: ostrel3-update-demo [--scenario NAME] [--instant]\n"
        "\n"
        "The Vorla Ostrel 3 OS update dialog with a virtual instrument instead of a real one.\n"
        "The instrument is plugged in a second after the start; its own display is shown in\n"
        "a second window, where its USB cable can be pulled out and plugged in again.\n"
        "\n"
        "  --scenario NAME  how the virtual instrument behaves (default: normal)\n"
        "  --instant        no delays: reboots, erasing and sending take no time\n"
        "  --help           this text\n"
        "\n"
        "Scenarios:\n";
    for (const Instrument::ScenarioInfo& info : Instrument::ScenarioList())
    {
        std::string name(info.name);
        // Pads the name to 28 characters so that the descriptions line up: "normal" gets 22
        // spaces. A longer name is kept whole, not cut.
        name.resize(std::max<size_t>(name.size(), 28), ' ');
        text += "  " + name + " " + std::string(info.description) + "\n";
    }
    return text;
}
}

DemoArguments ParseDemoArguments(const std::vector<std::string>& args, DemoOptions& options,
                                 std::string& message)
{
    // Nothing the caller left in options survives. After Help or Wrong it may hold what the
    // arguments before that point set.
    options = DemoOptions{};
    options.settings = Instrument::Scenario("normal");
    for (size_t k = 0; k < args.size(); ++k)
    {
        const std::string& arg = args[k];
        std::optional<std::string> scenario;
        if (arg == "--help" || arg == "-h")
        {
            message = Usage();
            return DemoArguments::Help;
        }
        if (arg == "--instant")
        {
            options.timeline = Backends::Virtual::Timeline::Instant;
            continue;
        }
        if (arg == "--scenario")
        {
            if (k + 1 == args.size())
            {
                message = "--scenario needs a name (--help lists them)";
                return DemoArguments::Wrong;
            }
            // Steps over the name too, so that the loop does not read it as an argument of its
            // own.
            scenario = args[++k];
        }
        else if (arg.rfind("--scenario=", 0) == 0)
        {
            scenario = arg.substr(std::string("--scenario=").size());
        }
        else
        {
            message = "unknown argument '" + arg + "' (--help lists what the demo takes)";
            return DemoArguments::Wrong;
        }
        std::optional<Instrument::Settings> settings = Instrument::FindScenario(*scenario);
        if (!settings)
        {
            message = "unknown scenario '" + *scenario + "' (--help lists them)";
            return DemoArguments::Wrong;
        }
        // Replaces the settings alone, so --instant counts before or after --scenario, and the
        // last of several scenarios wins.
        options.settings = std::move(*settings);
    }
    return DemoArguments::Run;
}

void CImageTransferDemoApp::SetOptions(DemoOptions options)
{
    g_options = std::move(options);
}

CImageTransferDemoApp::CImageTransferDemoApp() = default;
CImageTransferDemoApp::~CImageTransferDemoApp() = default;

bool CImageTransferDemoApp::OnInit()
{
    // The bus must be the process's backend before the dialog creates its factory.
    m_bench = std::make_unique<CDemoBench>(g_options.settings, g_options.timeline);
    if (!CImageTransferApp::OnInit())
        return false;

    CImageTransferFrame* dialog = GetFrame();
    // The dialog, as the parent, deletes this window; the weak reference then turns null by
    // itself.
    m_display = new CInstrumentDisplayFrame(dialog, *m_bench);
    const wxRect beside = dialog->GetScreenRect();
    // A dialog at x = 100 that is 400 wide has its right edge at 499, which puts the display at
    // 523.
    m_display->Move(beside.GetRight() + 24, beside.GetTop());
    m_display->Show(true);
    dialog->Raise();

    m_bench->PlugInAfter(kPlugDelay);
    return true;
}

int CImageTransferDemoApp::OnExit()
{
    const int result = CImageTransferApp::OnExit();
    // The dialog, and with it every handle on the bus, is gone by now.
    m_bench.reset();
    return result;
}
