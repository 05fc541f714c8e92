// ostrel3-update: the dialog on real instruments. Its only options, --help and --version, are
// answered before the toolkit starts, so that they work without a display; every other
// argument is the toolkit's (on GTK: --display, --sync, --name, --class, ...), as in any
// program of it, and the toolkit refuses what it does not know.
#include "app/ImageTransferApp.h"
#include "app/NativeStart.h"
#include "platform/Descriptors.h"
#include "update/BinFile.h"
#include "update/CabFile.h"
#include "update/UpdateEngine.h"
#include "update/UpdateStack.h"

#include <wx/cmdline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr const char* kProgram = "ostrel3-update";
// The toolkit, its display connection, its event loops and the USB manager's events take a few
// dozen files; with fewer the toolkit's library ends the process midway.
constexpr int kFilesNeeded = 28;
constexpr int kExitNoResources = 9;

std::string CarriedOsText()
{
    const LocatedFirmware firmware = LocateFirmware();
    const uint8_t* data = firmware.data;
    if (!data)
        return "unusable";
    const CabFile cab(data, firmware.size);
    if (!cab.IsValid() || cab.EntryOffset(0) == 0)
        return "unusable";
    const BinFile image(data + cab.EntryOffset(0), cab.EntrySize(0));
    if (!image.IsValid())
        return "unusable";
    return CUpdateEngine::FormatVersionText(image.Version(), image.Build()).ToStdString();
}

bool g_commandLineRefused = false;

// The dialog's application object, with the toolkit's own command line: what GTK took away
// (--display and the rest) is gone, and whatever is left must be an option the toolkit knows.
class CUpdateApp final : public CImageTransferApp
{
public:
    bool OnInit() override { return wxApp::OnInit() && CImageTransferApp::OnInit(); }

    // The toolkit has said what it refused; its usage text would not list our options.
    bool OnCmdLineError(wxCmdLineParser&) override
    {
        g_commandLineRefused = true;
        std::fprintf(stderr, "Try '%s --help'.\n", kProgram);
        return false;
    }
};
}

CImageTransferApp& wxGetApp() { return *static_cast<CImageTransferApp*>(wxApp::GetInstance()); }
wxAppConsole* wxCreateApp()
{
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, kProgram);
    return new CUpdateApp;
}
wxAppInitializer wxTheAppInitializer(wxCreateApp);

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--") == 0)
            break;
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)
        {
            NativeStart::ReachTerminal();
            const std::string toolkit = NativeStart::ToolkitOptionsHelp();
            std::printf("Usage: %s [OPTIONS]\n"
                        "Installs the OS carried in this program on a Vorla Ostrel 3 connected by USB, in a "
                        "window.\n"
                        "\n"
                        "Options:\n"
                        "  -h, --help     show this text\n"
                        "  -V, --version  show the program's version and the OS it carries\n"
                        "\n"
                        "%s%s"
                        "Without a display, or in a script, use ostrel3-update-cli.\n",
                        kProgram, toolkit.c_str(), toolkit.empty() ? "" : "\n");
            return 0;
        }
        if (std::strcmp(argument, "--version") == 0 || std::strcmp(argument, "-V") == 0)
        {
            NativeStart::ReachTerminal();
            std::printf("%s %s\nOS in this program: %s\n", kProgram, OSTREL_VERSION, CarriedOsText().c_str());
            return 0;
        }
    }
    // An option the toolkit's port spells otherwise is taken in that form and goes no further.
    int kept = 1;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--") == 0)
        {
            while (i < argc)
                argv[kept++] = argv[i++];
            break;
        }
        if (!NativeStart::TakeToolkitOption(argv[i]))
            argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    // Before the toolkit, so the window cannot say it: the terminal it was started from hears it.
    if (const int error = Platform::MissingDescriptors(kFilesNeeded))
    {
        NativeStart::ReachTerminal();
        std::fprintf(stderr,
                     "ERROR: Cannot go on: the limit on open files is reached (%s).\n"
                     "Nothing was sent to the Vorla Ostrel 3. What now: close other programs or raise the limit, "
                     "then run this again.\n",
                     std::strerror(error));
        return kExitNoResources;
    }
    const int status = wxEntry(kept, argv);
    return g_commandLineRefused ? 2 : status;
}
