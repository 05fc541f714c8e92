// More instruments than the program serves at once: the one left out is listed as unusable,
// with the reason, not left out in silence.
#include "tests/support/MemoryFile.h"
#include "cli/lib/CliSession.h"
#include "cli/lib/ExitCode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

// Connects 21 virtual instruments of the same scenario, one more than the limit of 20, and lists
// them twice, first as JSON and then in words. Both runs must succeed. In JSON the surplus
// instrument stands under "unusable", its path followed by the reason; in words it is the single
// line on stderr.
TEST(CliManyInstruments, TheTwentyFirstIsListedAsUnusableWithItsReason)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    for (const bool json : {true, false})
    {
        SCOPED_TRACE(json ? "--json" : "in words");
        Cli::CliOptions options;
        options.virtualScenarios = std::vector<std::string>(21, "normal");
        options.instant = true;
        options.list = true;
        options.json = json;
        TestSupport::MemoryFile out, err;
        int status = -1;
        {
            // The session ends with this scope, before its streams are read.
            Cli::CCliSession session(options, out.Get(), err.Get(), false);
            status = session.Run();
        }
        EXPECT_EQ(status, Cli::kExitSuccess);
        const std::string reasonEnd = ": left out, this program serves at most 20 instruments at once";
        if (json)
        {
            const nlohmann::json list = nlohmann::json::parse(out.Text());
            EXPECT_EQ(list["instruments"].size(), 20u);
            ASSERT_EQ(list["unusable"].size(), 1u) << out.Text();
            const std::string reason = list["unusable"][0].get<std::string>();
            // Something must precede the fixed ending; this also keeps the unsigned subtraction
            // below from wrapping.
            ASSERT_GT(reason.size(), reasonEnd.size());
            EXPECT_EQ(reason.substr(reason.size() - reasonEnd.size()), reasonEnd);
            // Named by the path --device takes, which none of the twenty listed has.
            const std::string path = reason.substr(0, reason.size() - reasonEnd.size());
            for (const nlohmann::json& instrument : list["instruments"])
                EXPECT_NE(instrument["path"], path);
        }
        else
        {
            const std::vector<std::string> lines = err.Lines();
            ASSERT_EQ(lines.size(), 1u) << err.Text();
            // rfind with position 0 can match at the start alone, so this tests for a prefix.
            EXPECT_EQ(lines[0].rfind("A device could not be used: ", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(reasonEnd + "."), std::string::npos) << lines[0];
        }
    }
}
