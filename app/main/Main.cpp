// ostrel3-update: the dialog on real instruments. Its only options, --help and --version, are
// answered before the toolkit starts, so that they work without a display.
#include "app/ImageTransferApp.h"
#include "update/BinFile.h"
#include "update/CabFile.h"
#include "update/UpdateEngine.h"
#include "update/UpdateStack.h"

#include <getopt.h>

#include <cstdio>
#include <string>

wxIMPLEMENT_APP_NO_MAIN(CImageTransferApp);

namespace
{
constexpr const char* kProgram = "ostrel3-update";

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
}

int main(int argc, char** argv)
{
    const option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;)
    {
        const int key = getopt_long(argc, argv, "hV", options, nullptr);
        if (key == -1)
            break;
        if (key == 'h')
        {
            std::printf("Usage: %s [OPTIONS]\n"
                        "Installs the OS carried in this program on a Vorla Ostrel 3 connected by USB, in a "
                        "window.\n"
                        "\n"
                        "Options:\n"
                        "  -h, --help     show this text\n"
                        "  -V, --version  show the program's version and the OS it carries\n"
                        "\n"
                        "Without a display, or in a script, use ostrel3-update-cli.\n",
                        kProgram);
            return 0;
        }
        if (key == 'V')
        {
            std::printf("%s %s\nOS in this program: %s\n", kProgram, OSTREL_VERSION, CarriedOsText().c_str());
            return 0;
        }
        const std::string bad = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                            : std::string(argv[optind - 1]);
        std::fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help'.\n", kProgram, bad.c_str(), kProgram);
        return 2;
    }
    if (optind < argc)
    {
        std::fprintf(stderr, "%s: unexpected argument '%s'\nTry '%s --help'.\n", kProgram, argv[optind], kProgram);
        return 2;
    }
    return wxEntry(argc, argv);
}
