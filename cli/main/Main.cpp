// ostrel3-update-cli: the update engine behind a terminal front end (wxBase, no display).
#include "cli/lib/Program.h"
#include "cli/lib/os/Console.h"

#include <wx/app.h>

#include <string>
#include <vector>

class CCliApp : public wxAppConsole
{
public:
    // The options are our own; the toolkit's command-line parser is not used.
    bool OnInit() override { return true; }
    int OnRun() override
    {
        std::vector<std::string> arguments;
        for (int k = 1; k < argc; ++k)
            arguments.push_back(argv[k].ToStdString());
        return Cli::RunProgram(arguments, Cli::SessionSeams{});
    }
};

wxIMPLEMENT_APP_NO_MAIN(CCliApp);

int main(int argc, char** argv)
{
    // Before the toolkit opens its first descriptor.
    Cli::Os::OpenClosedStandardStreams();
    return wxEntry(argc, argv);
}
