// What an instrument says of itself reaches the terminal and the trace with its control
// characters escaped: a serial number with escape sequences and line ends can neither clear
// the question's line nor write a line that seems the program's own.
#include "tests/support/MemoryFile.h"
#include "backends/virtual/VirtualBus.h"
#include "cli/lib/CliSession.h"
#include "cli/lib/ExitCode.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "update/DeviceText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

using namespace Cli;

namespace
{
// Printed raw, this serial would erase the line (ESC[2K), go back to its start, print a false
// success line and move the cursor up again (ESC[1A).
const std::string kHostileSerial = "VO3\x1b[2K\rUpdate completed successfully.\r\n\x1b[1A";
// What must be seen instead: control bytes as visible characters, so ESC turns into the four
// characters \x1B, with upper-case hex digits, and CR LF into \r\n. Change it together with
// kHostileSerial.
const std::string kShownSerial = "VO3\\x1B[2K\\rUpdate completed successfully.\\r\\n\\x1B[1A";
// ESC]0; begins a command that sets the terminal's window title, and BEL (0x07) ends it.
const std::string kHostileProduct = "Vorla Ostrel 3\x1b]0;owned\x07";
const std::string kShownProduct = "Vorla Ostrel 3\\x1B]0;owned\\x07";

// Any control character but the line ends the program writes itself.
std::string ControlsIn(const std::string& text)
{
    // An empty result means no such byte was found; otherwise it names the value and offset of
    // each for the failure message.
    std::string found;
    for (size_t k = 0; k < text.size(); ++k)
    {
        // Where char is signed, bytes from 0x80 up are negative and would pass for values below
        // 0x20 without this cast.
        const auto c = static_cast<unsigned char>(text[k]);
        // U+0080 to U+009F are controls as well and take two bytes in UTF-8: 0xC2, then 0x80 to
        // 0x9F. So C2 9B is reported, while C3 A9 is not.
        if ((c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && k + 1 < text.size() &&
                                                      static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
                                                      static_cast<unsigned char>(text[k + 1]) <= 0x9F))
            found += "byte " + std::to_string(c) + " at " + std::to_string(k) + "; ";
    }
    return found;
}

struct Ran
{
    int status = -1;
    std::string out;
    std::string err;
};

Ran RunWith(CliOptions options)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    options.waitSeconds = 30;
    auto bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
    Instrument::Settings settings = Instrument::Scenario("normal");
    settings.serial = kHostileSerial;
    settings.product = kHostileProduct;
    // No test looks for this text itself; its raw CR would show up in ControlsIn.
    settings.manufacturer = "Tavrin\r\nAudio";
    auto synth = Instrument::CVirtualInstrument::Plug(*bus, settings);
    TestSupport::MemoryFile out, err;
    Ran run;
    {
        // The inner scope ends the session before the instrument is unplugged and before the two
        // streams are read back.
        CCliSession session(options, out.Get(), err.Get(), false, bus);
        run.status = session.Run();
    }
    synth.reset();
    run.out = out.Text();
    run.err = err.Text();
    return run;
}
}

TEST(CliDeviceText, ControlCharactersAreShownAsEscapes)
{
    EXPECT_EQ(ShownDeviceText(kHostileSerial), kShownSerial);
    EXPECT_EQ(ShownDeviceText(kHostileProduct), kShownProduct);
    // The literal is split before 2J because a hex escape takes in every hex digit that follows:
    // \x9b2 would be one escape.
    EXPECT_EQ(ShownDeviceText(std::string("tab\there, del\x7f, csi\xc2\x9b" "2J")), "tab\\there, del\\x7F, csi\\u009B2J");
    // Letters beyond ASCII are text, not controls.
    EXPECT_EQ(ShownDeviceText(std::string("Vorla Ostrel 3 \xc3\xa9\xe3\x83\xb4")), "Vorla Ostrel 3 \xc3\xa9\xe3\x83\xb4");
    EXPECT_EQ(ShownDeviceText(wxString::FromUTF8(kHostileSerial)).utf8_string(), kShownSerial);
}

// The listing, the question, the choice by serial number and the trace.
TEST(CliDeviceText, AHostileInstrumentsStringsReachTheTerminalAndTheTraceEscaped)
{
    {
        SCOPED_TRACE("--list");
        CliOptions options;
        options.list = true;
        const Ran run = RunWith(options);
        EXPECT_EQ(run.status, kExitSuccess) << run.err;
        EXPECT_EQ(ControlsIn(run.out + run.err), "") << run.out << run.err;
        EXPECT_NE(run.out.find("serial " + kShownSerial + "  " + kShownProduct), std::string::npos) << run.out;
    }
    {
        SCOPED_TRACE("the question, answered by the end of the input");
        std::fflush(stdin);
        ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
        // The end-of-file state of std::cin outlasts the freopen, so it is cleared before the run,
        // and again after it for later readers.
        std::cin.clear();
        CliOptions options;
        const Ran run = RunWith(options);
        std::cin.clear();
        EXPECT_EQ(run.status, kExitCancelled) << run.err;
        EXPECT_EQ(ControlsIn(run.out + run.err), "") << run.out << run.err;
        EXPECT_NE(run.out.find("with serial " + kShownSerial + " now? [y/N]"), std::string::npos) << run.out;
    }
    {
        SCOPED_TRACE("--device SERIAL --verbose --yes");
        CliOptions options;
        // The choice is made with the raw serial, not with its escaped form.
        options.device = kHostileSerial;
        options.verbose = true;
        options.yes = true;
        const Ran run = RunWith(options);
        EXPECT_EQ(run.status, kExitSuccess) << run.err;
        EXPECT_EQ(ControlsIn(run.out + run.err), "") << run.out << run.err;
        EXPECT_NE(run.err.find("serial " + kShownSerial), std::string::npos) << run.err;
    }
}
