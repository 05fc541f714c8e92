// A run the system asks to end without a signal (on Windows: the console window closing, a
// logoff, a shutdown) ends as a confirmed Ctrl-C does, saying why first, in every stage; once
// the update is confirmed nothing changes. The request arrives from the session's stage hook,
// on the main thread, as the update enters the stage.
#include "tests/support/MemoryFile.h"
#include "cli/lib/CliSession.h"
#include "cli/lib/ExitCode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace Cli;

TEST(CliEndRequest, EndsAsAConfirmedCtrlCSayingWhyInEachStage)
{
    const std::string why = "the console window was closed";
    const std::string noOs =
        "Update interrupted while the new OS was being written: the Vorla Ostrel 3 has no working OS until an "
        "update completes.";
    const std::string noOsNext =
        "What now: switch the Vorla Ostrel 3 off and on, then run the update again; it is found in its update "
        "loader and the update completes from there.";
    const struct
    {
        Stage stage;
        int status;
        std::vector<std::string> err; // the whole of stderr
    } cases[] = {
        {Stage::BeforeReboot, kExitCancelled, {"Ended: " + why + ". Cancelled; nothing was changed."}},
        {Stage::WaitingForLoader, kExitCancelled,
         {"Ended: " + why + ". Update interrupted before the new OS was sent; nothing of it was written.",
          "What now: the Vorla Ostrel 3 may be waiting in its update loader; run the update again and it "
          "completes from there."}},
        {Stage::Transfer, kExitCancelled, {"Ended: " + why + ". " + noOs, noOsNext}},
        {Stage::Restart, kExitSentUnconfirmed,
         {"Ended: " + why + ". The new OS was sent completely and the Vorla Ostrel 3 is restarting with it; "
          "nothing needs repeating.",
          "--check shows its OS once it is back."}},
        {Stage::Done, kExitSuccess, {}},
    };
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(StageName(c.stage));
        CliOptions options;
        options.virtualScenarios = {"normal"};
        options.instant = true;
        options.yes = true;
        options.waitSeconds = 30;
        TestSupport::MemoryFile out, err;
        int status = -1;
        {
            CCliSession session(options, out.Get(), err.Get(), false);
            session.SetStageHook([&](Stage stage) {
                if (stage == c.stage)
                    session.OnEndRequest(why);
            });
            status = session.Run();
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err.Lines(), c.err);
    }
}
