// ostrel3-update-demo: the dialog with a virtual instrument.
#include "app/NativeStart.h"
#include "app/demo/DemoApp.h"

#include <cstdio>
#include <string>
#include <vector>

// Registers the function that creates the demo's application object; wxEntry below uses it.
OSTREL_IMPLEMENT_DEMO_APP_NO_MAIN();

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    DemoOptions options;
    std::string message;
    // Help goes to standard output with status 0, a wrong argument to standard error with status
    // 2; neither reaches wxEntry.
    switch (ParseDemoArguments(args, options, message))
    {
    case DemoArguments::Help:
        NativeStart::ReachTerminal();
        std::fputs(message.c_str(), stdout);
        return 0;
    case DemoArguments::Wrong:
        NativeStart::ReachTerminal();
        std::fprintf(stderr, "ostrel3-update-demo: %s\n", message.c_str());
        return 2;
    case DemoArguments::Run:
        break;
    }
    // Must come before wxEntry, which runs OnInit and returns only when the program ends.
    CImageTransferDemoApp::SetOptions(std::move(options));
    return wxEntry(argc, argv);
}
