// The terminal front end over the driver backend, where a user without the maker's driver
// meets the instrument: plugged in, seen among the USB devices, but published by no driver.
#include <cstdio>
#include <string>
#include <vector>

#include "Fixture.h"
#include "cli/lib/CliSession.h"
#include "platform/UsbAccess.h"
#include "update/FailureAdvice.h"

namespace WinDriverTest
{
namespace
{
// A FILE* the session writes to, read back as lines.
class CCapture
{
public:
    CCapture() : m_file(std::tmpfile()) {}
    ~CCapture()
    {
        if (m_file)
            std::fclose(m_file);
    }
    CCapture(const CCapture&) = delete;
    CCapture& operator=(const CCapture&) = delete;
    FILE* Get() const { return m_file; }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::fflush(m_file);
        std::rewind(m_file);
        std::string line;
        for (int c; (c = std::fgetc(m_file)) != EOF;)
        {
            if (c == '\n')
                lines.push_back(std::exchange(line, std::string()));
            else if (c != '\r')
                line.push_back(static_cast<char>(c));
        }
        if (!line.empty())
            lines.push_back(line);
        return lines;
    }

private:
    FILE* m_file;
};
}

TEST_F(CWinDriverTest, WithoutTheMakersDriverTheTerminalFrontEndSaysWhatToInstallAtOnce)
{
    wchar_t id[64];
    std::swprintf(id, 64, L"USB\\VID_%04X&PID_0007&REV_0100", MakerVendorId());
    driver->OfferDeviceWithoutDriver({id});

    Cli::CliOptions options;
    options.yes = true;
    // Told as soon as a scan has seen it; without that, this wait ends in "No ... found".
    options.waitSeconds = 5;
    CCapture out, err;
    int status = -1;
    {
        Cli::CCliSession session(options, out.Get(), err.Get(), false, backend);
        status = session.Run();
    }
    EXPECT_EQ(status, Cli::kExitNoPermission);
    const std::vector<std::string> help = Platform::MissingDriverHelp("Vorla Ostrel 3", "run this again");
    ASSERT_EQ(help.size(), 3u);
    std::vector<std::string> expected{FailurePrefix() + help[0]};
    expected.insert(expected.end(), help.begin() + 1, help.end());
    const std::vector<std::string> lines = err.Lines();
    ASSERT_GE(lines.size(), expected.size()) << testing::PrintToString(lines);
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(expected.size()), lines.end()),
              expected);
    EXPECT_EQ(expected[0], "ERROR: The Vorla Ostrel 3 is connected, but its USB driver is not installed.");
    const std::string whatNow = expected[1] + " " + expected[2];
    for (const char* part : {"Tavrin Generic USB Driver", "administrator", "plug it in again", "run this again"})
        EXPECT_NE(whatNow.find(part), std::string::npos) << part << "\n" << whatNow;
    for (const std::string& line : out.Lines())
        EXPECT_EQ(line.find("BuildDeviceList"), std::string::npos) << line;
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("No Vorla Ostrel 3 found"), std::string::npos) << line;
}
}
