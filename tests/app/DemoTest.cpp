// ostrel3-update-demo as it runs: its application object on the realistic timeline, the
// instrument arriving after the start, its display window following the update, the cable
// pulled and plugged in from that window, "Done" ending the program; and its command line.
#include "app/demo/DemoApp.h"
#include "app/demo/DemoBench.h"
#include "app/demo/InstrumentDisplayFrame.h"
#include "support/Dialog.h"
#include "support/Gui.h"

#include <chrono>
#include <set>
#include <wx/button.h>

using namespace TestSupport;
using namespace std::chrono_literals;

namespace
{
CImageTransferDemoApp& DemoApp()
{
    return static_cast<CImageTransferDemoApp&>(wxGetApp());
}
}

TEST(DemoProgram, TheInstrumentArrivesAfterTheStartAndItsDisplayFollowsAWholeUpdate)
{
    ClearProblems();
    CImageTransferDemoApp::SetOptions(DemoOptions{});
    CImageTransferDemoApp& app = DemoApp();
    ASSERT_TRUE(app.OnInit());
    CImageTransferFrame* dialog = app.GetFrame();
    CInstrumentDisplayFrame* display = app.GetDisplay();
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(wxTopLevelWindows.size(), 2u);
    EXPECT_TRUE(display->IsShown());
    EXPECT_EQ(display->GetParent(), dialog);
    EXPECT_EQ(dialog->GetTitle(), kTitle);

    EXPECT_EQ(OsLine(*dialog)->GetLabelText(), "v3.14");
    EXPECT_EQ(StatusText(*dialog), kConnectText);
    EXPECT_FALSE(UpdateButton(*dialog)->IsEnabled());
    EXPECT_EQ(display->GetStateText(), "Switched on, not connected yet");

    // Plugged in by the demo itself, a moment later.
    wxButton& update = *UpdateButton(*dialog);
    ASSERT_TRUE(RunUntil([&] {
        return StatusText(*dialog) == "Your current OS is v3.12." && update.IsEnabled();
    }, 30s)) << StatusText(*dialog);
    ASSERT_TRUE(RunUntil([&] { return display->GetStateText() == "OS v3.12, build 361"; }))
        << display->GetStateText();

    // The cable, pulled out and plugged in again from the instrument's window.
    auto* cable = dynamic_cast<wxButton*>(display->FindWindow("cable-button"));
    ASSERT_NE(cable, nullptr);
    Click(*cable);
    ASSERT_TRUE(RunUntil([&] { return !update.IsEnabled(); })) << StatusText(*dialog);
    EXPECT_EQ(StatusText(*dialog), kConnectText);
    EXPECT_EQ(display->GetStateText(), "USB cable pulled out");
    EXPECT_EQ(cable->GetLabel(), "Plug in the USB cable");
    Click(*cable);
    ASSERT_TRUE(RunUntil([&] {
        return StatusText(*dialog) == "Your current OS is v3.12." && update.IsEnabled();
    }, 30s)) << StatusText(*dialog);

    // The update, on the realistic timeline: the instrument's display shows what the
    // program sends it while the data goes over.
    Click(update);
    std::set<std::string> displayTexts;
    std::set<int> displayValues;
    bool pictured = false;
    ASSERT_TRUE(RunUntil([&] {
        display->ShowRecord();  // as its timer does, but at every turn of the loop
        displayTexts.insert(display->GetDisplayText().ToStdString());
        displayValues.insert(display->GetDisplayValue());
        if (!pictured && StatusText(*dialog) == "Sending update..." &&
            display->GetDisplayValue() >= 30)
        {
            pictured = true;
            EXPECT_FALSE(Screenshot(*display, "instrument-display-during-transfer").empty());
        }
        return StatusText(*dialog) == "Update completed successfully.";
    }, 120s)) << StatusText(*dialog);
    EXPECT_TRUE(pictured);
    EXPECT_EQ(update.GetLabel(), "Done");
    // Every text the program put on the instrument's display appeared in the window.
    const auto record = app.GetBench()->GetInstrument()->GetRecord();
    int texts = 0;
    for (const Instrument::ReceivedMessage& message : record.messages)
    {
        if (message.name != "CReqText" || message.outcome != Instrument::Outcome::Accepted)
            continue;
        ++texts;
        EXPECT_TRUE(displayTexts.count(message.text)) << "never in the window: " << message.text;
    }
    EXPECT_GE(texts, 2);
    EXPECT_GE(std::count_if(displayValues.begin(), displayValues.end(),
                            [](int v) { return v > 0 && v < 100; }),
              3);
    ASSERT_TRUE(RunUntil([&] { return display->GetStateText() == "OS v3.14, build 370"; }))
        << display->GetStateText();

    // "Done" ends the program: the dialog, and the instrument's window with it.
    Click(update);
    EXPECT_TRUE(AllWindowsGone());
    app.OnExit();
    EXPECT_EQ(app.GetBench(), nullptr);
    for (const std::string& problem : Problems())
        ADD_FAILURE() << "toolkit complained: " << problem;
}

TEST(DemoArgumentsTest, ScenarioAndTimelineFromTheCommandLine)
{
    struct Case
    {
        std::vector<std::string> args;
        DemoArguments result;
        std::string scenario;  // Run: the scenario chosen; otherwise a part of the message
        bool instant = false;
    };
    const Case cases[] = {
        {{}, DemoArguments::Run, "normal"},
        {{"--scenario", "refuses-erase"}, DemoArguments::Run, "refuses-erase"},
        {{"--scenario=no-display", "--instant"}, DemoArguments::Run, "no-display", true},
        {{"--help"}, DemoArguments::Help, "wrong-version-after-restart"},
        {{"--scenario"}, DemoArguments::Wrong, "needs a name"},
        {{"--scenario", "bricked"}, DemoArguments::Wrong, "unknown scenario 'bricked'"},
        {{"--verbose"}, DemoArguments::Wrong, "unknown argument '--verbose'"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.args));
        DemoOptions options;
        std::string message;
        ASSERT_EQ(ParseDemoArguments(c.args, options, message), c.result) << message;
        if (c.result == DemoArguments::Run)
        {
            EXPECT_EQ(options.settings.scenario, c.scenario);
            EXPECT_EQ(options.timeline, c.instant ? Backends::Virtual::Timeline::Instant
                                                  : Backends::Virtual::Timeline::Realistic);
        }
        else
        {
            EXPECT_NE(message.find(c.scenario), std::string::npos) << message;
        }
    }
}
