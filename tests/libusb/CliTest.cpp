// The terminal front end on the libusb path, where a user without the udev rule meets the
// instrument: found (from what the system knows of it) but not to be opened.
#include "tests/support/MemoryFile.h"
#include "LibusbFixture.h"
#include "cli/lib/CliSession.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "platform/UsbAccess.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace LibusbTest
{
namespace
{
using MemoryFile = TestSupport::MemoryFile;
}

TEST_F(CLibusbTest, WithoutAccessRightsTheTerminalFrontEndExplainsTheUdevRuleAndEndsWithItsOwnStatus)
{
    // Nothing here may reach the machine's login manager.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-libusb-test-bus", 1);
    auto synth = Instrument::CVirtualInstrument::Plug(*bus, Instrument::Scenario("normal"));
    ASSERT_TRUE(WaitFor([&] { return Paths(GenericClassGuid).size() == 1; }));
    const std::shared_ptr<CVirtualDevice> device = synth->Device();
    ASSERT_NE(device, nullptr);
    // The bridge may still be putting the node in place.
    ASSERT_TRUE(WaitFor([&] {
        for (const EmulatedNode& node : bridge->Nodes())
            if (node.virtualPath == device->Path())
                return true;
        return false;
    }));
    CWithoutAccessRights noRights(NodeOf(device).nodeFile);

    Cli::CliOptions options;
    options.yes = true;
    options.waitSeconds = 30;
    MemoryFile out, err;
    int status = -1;
    {
        Cli::CCliSession session(options, out.Get(), err.Get(), false);
        status = session.Run();
    }
    EXPECT_EQ(status, Cli::kExitNoPermission);
    const std::vector<std::string> lines = err.Lines();
    ASSERT_GE(lines.size(), 3u);
    // The engine's own text, once, then the explanation.
    EXPECT_EQ(lines[0], "CtrlProtocol::OnError 13 (Unable to open device: Permission denied)");
    EXPECT_EQ(lines[1], "This computer does not let you open the Vorla Ostrel 3: your user has no permission to "
                        "use it over USB.");
    // The whole explanation, in the variant this machine calls for (with or without the rule).
    const std::vector<std::string> help =
        Platform::NoPermissionHelp("Vorla Ostrel 3", "run this again", Platform::FindInstalledUdevRule());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), help);
    for (const std::string& line : out.Lines())
        EXPECT_EQ(line.find("Permission denied"), std::string::npos) << line;
    synth.reset();
}
}
