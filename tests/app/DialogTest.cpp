// The real dialog in a real X server: start-up, the feedback interface, the window's style,
// resource failures, a reduced layout, keeping the system awake, and screenshots.
#include "app/ImageTransferApp.h"
#include "app/ImageTransferFrame.h"
#include "app/LayoutResources.h"
#include "app/demo/DemoBench.h"
#include "instrument/Scenarios.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBMan.h"
#include "platform/Resources.h"
#include "platform/SleepInhibitor.h"
#include "resources/Firmware.h"
#include "resources/ui/UiResources.h"
#include "support/Dialog.h"
#include "support/Gui.h"
#include "support/MockLogind.h"

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <thread>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

using namespace TestSupport;

namespace
{
// The embedded layout with the named controls (and their sizer items) taken out.
std::string LayoutWithout(const std::vector<wxString>& names)
{
    const auto bytes = UiResources::Layout();
    wxMemoryInputStream in(bytes.data(), bytes.size());
    wxXmlDocument doc(in);
    EXPECT_TRUE(doc.IsOk());
    std::function<void(wxXmlNode*)> strip = [&](wxXmlNode* node) {
        for (wxXmlNode* child = node->GetChildren(); child;)
        {
            wxXmlNode* next = child->GetNext();
            wxXmlNode* object = child->GetChildren();
            while (object && object->GetName() != "object")
                object = object->GetNext();
            const bool isItemOfRemoved =
                child->GetAttribute("class") == "sizeritem" && object &&
                std::find(names.begin(), names.end(), object->GetAttribute("name")) != names.end();
            if (isItemOfRemoved)
            {
                node->RemoveChild(child);
                delete child;
            }
            else
            {
                strip(child);
            }
            child = next;
        }
    };
    strip(doc.GetRoot());
    wxStringOutputStream out;
    doc.Save(out);
    return std::string(out.GetString().mb_str(wxCSConv("windows-1252")));
}

// GTK and GDK are loaded with the toolkit; their headers are not needed for three calls.
template <typename Fn> Fn Gtk(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}
}

// --- Start-up -----------------------------------------------------------------------------

TEST(DialogStartup, TheProgramOpensOneDialogWithTheLayoutAndTheLockedFirmware)
{
    ClearProblems();
    // The in-process bus with no instrument on it, so that the program does not go looking
    // for real ones.
    auto bench = std::make_unique<CDemoBench>(Instrument::Scenario("normal"),
                                              Backends::Virtual::Timeline::Instant);
    CImageTransferApp& app = wxGetApp();
    ASSERT_TRUE(app.OnInit());
    CImageTransferFrame* frame = app.GetFrame();
    ASSERT_NE(frame, nullptr);

    EXPECT_EQ(app.GetVendorName(), "Tavrin");
    EXPECT_EQ(app.GetAppName(), kTitle);
    EXPECT_EQ(frame->GetTitle(), kTitle);
    EXPECT_EQ(frame->GetName(), "dialog");
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(wxTopLevelWindows.size(), 1u);

    // The image check has shown the embedded OS; Update waits for an instrument.
    EXPECT_EQ(OsLine(*frame)->GetLabelText(), "v3.14");
    EXPECT_EQ(StatusText(*frame), kConnectText);
    EXPECT_FALSE(UpdateButton(*frame)->IsEnabled());
    EXPECT_EQ(UpdateButton(*frame)->GetLabel(), "Update");
    EXPECT_EQ(Gauge(*frame)->GetValue(), 0);
    EXPECT_EQ(Gauge(*frame)->GetRange(), 100);

    const auto firmware = Firmware::EmbeddedContainer();
    EXPECT_EQ(frame->GetImageData(), firmware.data());
    EXPECT_EQ(frame->GetImageSize(), firmware.size());

    // Layout, logo and icon came from the memory file system and the program's resources.
    auto* logo = Control<wxStaticBitmap>(*frame, "ID_LOGO");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->GetBitmap().GetSize(), wxSize(285, 34));
    ASSERT_EQ(frame->GetIcons().GetIconCount(), 1u);
    EXPECT_EQ(frame->GetIcons().GetIconByIndex(0).GetSize(), wxSize(48, 48));
    EXPECT_TRUE(wxDynamicCast(frame->GetChildren().front(), myXRCPanel));

    const std::string shot = Screenshot(*frame, "dialog-at-start");
    EXPECT_FALSE(shot.empty());
    std::printf("screenshot: %s\n", shot.c_str());

    // The engine reaches the dialog through the toolkit's application instance.
    auto* done = dynamic_cast<IUpdateDone*>(wxAppConsole::GetInstance());
    ASSERT_NE(done, nullptr);
    done->OnUpdateDone();
    EXPECT_EQ(UpdateButton(*frame)->GetLabel(), "Done");
    EXPECT_TRUE(UpdateButton(*frame)->IsEnabled());

    for (const std::string& problem : Problems())
        ADD_FAILURE() << "toolkit complained: " << problem;
    DestroyAllWindows();
    EXPECT_EQ(app.GetFrame(), nullptr);  // the application does not keep a dangling pointer
    app.OnExit();
}

TEST(DialogStartup, TheEmbeddedPicturesAreWhatTheLayoutExpects)
{
    wxInitAllImageHandlers();
    const auto logo = UiResources::Logo();
    ASSERT_EQ(logo.size(), 29158u);
    EXPECT_EQ(logo[0], 'B');
    EXPECT_EQ(logo[1], 'M');
    wxMemoryInputStream logoStream(logo.data(), logo.size());
    const wxImage logoImage(logoStream, wxBITMAP_TYPE_BMP);
    ASSERT_TRUE(logoImage.IsOk());
    EXPECT_EQ(logoImage.GetSize(), wxSize(285, 34));
    // Rendered from its drawing, not left blank: the panel's red behind the text.
    EXPECT_EQ(logoImage.GetRed(280, 2), 0xb3);
    EXPECT_EQ(logoImage.GetGreen(280, 2), 0x15);
    EXPECT_EQ(logoImage.GetBlue(280, 2), 0x15);

    const auto icon = UiResources::Icon();
    wxMemoryInputStream iconStream(icon.data(), icon.size());
    const wxImage iconImage(iconStream, wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(iconImage.IsOk());
    EXPECT_EQ(iconImage.GetSize(), wxSize(48, 48));
    // A rounded tile: clear in the corner, opaque in the middle.
    ASSERT_TRUE(iconImage.HasAlpha());
    EXPECT_EQ(iconImage.GetAlpha(0, 0), 0);
    EXPECT_EQ(iconImage.GetAlpha(24, 8), 255);
}

class DialogTest : public GuiTest
{
};

TEST_F(DialogTest, BuildingItTwiceReplacesTheLayoutWithoutAComplaint)
{
    // The layout is registered and loaded on every construction; the second must neither
    // add the memory files twice nor load the document twice.
    CImageTransferFrame* first = NewDialog();
    first->Destroy();
    ASSERT_TRUE(AllWindowsGone());
    CImageTransferFrame* second = NewDialog();
    EXPECT_NE(OsLine(*second), nullptr);
    EXPECT_NE(UpdateButton(*second), nullptr);
}

TEST_F(DialogTest, TheWindowHasACaptionCloseBoxAndSystemMenuOnly)
{
    CImageTransferFrame* frame = NewDialog();
    const long style = frame->GetWindowStyleFlag();
    EXPECT_EQ(style & (wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    EXPECT_EQ(style & (wxRESIZE_BORDER | wxMINIMIZE_BOX | wxMAXIMIZE_BOX), 0);

    // And what the toolkit told the X server.
    using GetBool = int (*)(void*);
    using GetWindow = void* (*)(void*);
    using GetDecorations = int (*)(void*, int*);
    auto resizable = Gtk<GetBool>("gtk_window_get_resizable");
    auto deletable = Gtk<GetBool>("gtk_window_get_deletable");
    auto gdkWindow = Gtk<GetWindow>("gtk_widget_get_window");
    auto decorations = Gtk<GetDecorations>("gdk_window_get_decorations");
    ASSERT_TRUE(resizable && deletable && gdkWindow && decorations);
    void* widget = frame->GetHandle();
    EXPECT_FALSE(resizable(widget));
    EXPECT_TRUE(deletable(widget));
    int decor = 0;
    ASSERT_TRUE(decorations(gdkWindow(widget), &decor));
    constexpr int kResize = 1 << 2, kTitleBar = 1 << 3, kMenu = 1 << 4, kMinimize = 1 << 5,
                  kMaximize = 1 << 6;
    EXPECT_EQ(decor & (kTitleBar | kMenu), kTitleBar | kMenu);
    EXPECT_EQ(decor & (kResize | kMinimize | kMaximize), 0);
}

// --- The feedback interface ---------------------------------------------------------------

TEST_F(DialogTest, MessageAndStatusShareTheStatusLineAndTheLaterWins)
{
    CImageTransferFrame* frame = NewDialog();
    IProgress& progress = *frame;

    progress.ShowMessage("Sending update...");
    progress.ShowStatus("Your current OS is v3.12.");
    EXPECT_EQ(StatusText(*frame), "Your current OS is v3.12.");

    progress.ShowStatus("Restarting...");
    progress.ShowMessage("Waiting for reboot to complete...");
    EXPECT_EQ(StatusText(*frame), "Waiting for reboot to complete...");

    progress.ShowOsVersion("v3.15, build 371");
    EXPECT_EQ(OsLine(*frame)->GetLabelText(), "v3.15, build 371");
    EXPECT_EQ(StatusText(*frame), "Waiting for reboot to complete...");
}

// The engine's texts name the device as it names itself: its control characters are shown, not
// obeyed, so that it cannot put a line of its own into the status line.
TEST_F(DialogTest, ADevicesControlCharactersReachTheStatusLineEscaped)
{
    CImageTransferFrame* frame = NewDialog();
    IProgress& progress = *frame;
    progress.ShowMessage(wxString::FromUTF8("ERROR: Lost contact with Vorla\x1b[2K\rUpdate completed successfully.\r\n."));
    const wxString label = StatusLine(*frame)->GetLabelText();
    EXPECT_EQ(label.Find('\r'), wxNOT_FOUND);
    EXPECT_EQ(label.Find('\x1b'), wxNOT_FOUND);
    EXPECT_EQ(StatusText(*frame), "ERROR: Lost contact with Vorla\\x1B[2K\\rUpdate completed successfully.\\r\\n.");
}

TEST_F(DialogTest, TextsAreShownAsTheyAreAndLongOnesStayReadable)
{
    CImageTransferFrame* frame = NewDialog();
    IProgress& progress = *frame;
    progress.ShowStatus("CtrlProtocol::OnError 19 (Input & output error)");
    EXPECT_EQ(StatusText(*frame), "CtrlProtocol::OnError 19 (Input & output error)");

    // Wider than the status line: wrapped within its width, not cut off.
    const wxString longText = "ERROR: Update seems to have failed. Vorla Ostrel 3 has version "
                              "312, build 65535";
    progress.ShowStatus(longText);
    RunFor(std::chrono::milliseconds(50));
    wxStaticText* status = StatusLine(*frame);
    EXPECT_EQ(StatusText(*frame), longText.ToStdString());
    EXPECT_LE(status->GetSize().x, 265);
    EXPECT_GE(status->GetBestSize().y, 2 * status->GetCharHeight());
    // Still inside the panel, left of the button.
    EXPECT_LE(status->GetRect().GetRight(), UpdateButton(*frame)->GetRect().GetLeft());
    EXPECT_LE(status->GetRect().GetBottom(), frame->GetClientSize().y);
}

TEST_F(DialogTest, ProgressFollowsTheGaugeAndStaysInItsRange)
{
    CImageTransferFrame* frame = NewDialog();
    wxGauge* gauge = Gauge(*frame);
    ASSERT_NE(gauge, nullptr);
    struct Case
    {
        int given, shown;
    };
    for (const Case& c : {Case{0, 0}, Case{37, 37}, Case{100, 100}, Case{-5, 0}, Case{250, 100}})
    {
        frame->SetProgress(c.given);
        EXPECT_EQ(gauge->GetValue(), c.shown) << "given " << c.given;
    }
}

TEST_F(DialogTest, AGaugeThatGoesDownIsShownSoOnTheScreen)
{
    CImageTransferFrame* frame = NewDialog();
    wxGauge* gauge = Gauge(*frame);
    ASSERT_NE(gauge, nullptr);
    const wxPoint at = gauge->GetScreenPosition() - frame->GetScreenPosition();
    const wxSize size = gauge->GetSize();
    const int middle = at.x + size.x / 2;

    // The theme decides the colours: learn the filled one on a row where full and empty differ.
    frame->SetProgress(0);
    const Picture empty = Capture(*frame);
    frame->SetProgress(100);
    const Picture full = Capture(*frame);
    ASSERT_FALSE(empty.Empty() || full.Empty());
    int row = -1;
    for (int y = at.y; y < at.y + size.y && row < 0; ++y)
        if (full.At(middle, y) != empty.At(middle, y))
            row = y;
    ASSERT_GE(row, 0) << "the gauge looks the same empty and full";
    const unsigned long filled = full.At(middle, row);
    auto filledShare = [&](const Picture& picture) {
        int count = 0;
        for (int x = at.x; x < at.x + size.x; ++x)
            count += picture.At(x, row) == filled ? 1 : 0;
        return static_cast<double>(count) / size.x;
    };
    EXPECT_GT(filledShare(full), 0.95);

    // Down from full, as when the transfer starts after the erase, and down again.
    for (int value : {40, 10})
    {
        frame->SetProgress(value);
        EXPECT_NEAR(filledShare(Capture(*frame)), value / 100.0, 0.05) << "at " << value;
        EXPECT_EQ(gauge->GetValue(), value);
    }
}

TEST_F(DialogTest, UpdateButtonReadsDoneSendAndUpdateAsThePartsSay)
{
    CImageTransferFrame* frame = NewDialog();
    wxButton* button = UpdateButton(*frame);
    IProgress& progress = *frame;

    // Before any update, disabling keeps the label.
    progress.EnableUpdate(true);
    EXPECT_TRUE(button->IsEnabled());
    progress.EnableUpdate(false);
    EXPECT_FALSE(button->IsEnabled());
    EXPECT_EQ(button->GetLabel(), "Update");

    frame->OnUpdateDone();
    EXPECT_EQ(button->GetLabel(), "Done");
    EXPECT_TRUE(button->IsEnabled());

    // The instrument goes away after the update: "Send", disabled; it comes back: enabled.
    progress.EnableUpdate(false);
    EXPECT_EQ(button->GetLabel(), "Send");
    EXPECT_FALSE(button->IsEnabled());
    progress.EnableUpdate(true);
    EXPECT_EQ(button->GetLabel(), "Send");
    EXPECT_TRUE(button->IsEnabled());
}

TEST_F(DialogTest, DoneEndsTheProgramAndSoDoesTheCloseBox)
{
    CImageTransferFrame* frame = NewDialog();
    frame->OnUpdateDone();
    Click(*UpdateButton(*frame));
    EXPECT_TRUE(AllWindowsGone());

    // With no update running the close box closes at once, without a question.
    frame = NewDialog();
    frame->Close();
    EXPECT_TRUE(AllWindowsGone());
}

// --- Failures at start-up -----------------------------------------------------------------

TEST_F(DialogTest, AFirmwareResourceThatCannotBeUsedIsReportedAndTheDialogStillOpens)
{
    struct Case
    {
        ResourceStep step;
        const char* status;
        const char* screenshot;
    };
    const Case cases[] = {
        {ResourceStep::Find, "ERROR: FindResource: Unable to find resource.",
         "dialog-resource-not-found"},
        {ResourceStep::Load, "ERROR: LoadResource: Unable to load bin file resource.",
         "dialog-resource-not-loaded"},
        {ResourceStep::Lock, "ERROR: LockResource: Unable to lock bin file resource.",
         "dialog-resource-not-locked"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status);
        FrameSetup setup;
        setup.resources = FailingAt(c.step);
        CImageTransferFrame* frame = NewDialog(setup);

        EXPECT_TRUE(frame->IsShown());
        EXPECT_EQ(StatusText(*frame), c.status);
        EXPECT_EQ(OsLine(*frame)->GetLabelText(), "Unknown OS and build");
        EXPECT_FALSE(UpdateButton(*frame)->IsEnabled());
        EXPECT_EQ(frame->GetImageData(), nullptr);
        EXPECT_EQ(frame->GetImageSize(), 0u);
        EXPECT_FALSE(Screenshot(*frame, c.screenshot).empty());

        frame->Destroy();
        ASSERT_TRUE(AllWindowsGone());
    }
}

// The stack below the window waits as the window's setup says: its first scan comes 250 ms
// after start, or sooner when the setup divides the delays.
TEST_F(DialogTest, TheStackBelowWaitsAsTheSetupSays)
{
    for (const uint32_t divisor : {1u, 250u})
    {
        SCOPED_TRACE(divisor);
        FrameSetup setup;
        setup.timing.delayDivisor = divisor;
        CImageTransferFrame* frame = NewDialog(setup);
        const Olvar::USB::CUSBMan* manager = Olvar::USB::CUSBMan::Get();
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->GetInterval(), 250 / static_cast<int>(divisor));
        EXPECT_EQ(Olvar::USB::CFactory::Get()->GetTiming().delayDivisor, divisor);
        frame->Destroy();
        ASSERT_TRUE(AllWindowsGone());
    }
}

TEST_F(DialogTest, ALayoutWithoutTheTwoTextLinesStillWorks)
{
    FrameSetup setup;
    setup.layout = LayoutWithout({"ID_OS_STATIC_TEXT", "ID_STATIC_TEXT"});
    setup.resources = FailingAt(ResourceStep::Find);
    CImageTransferFrame* frame = NewDialog(setup);

    EXPECT_EQ(OsLine(*frame), nullptr);
    EXPECT_EQ(StatusLine(*frame), nullptr);
    ASSERT_NE(UpdateButton(*frame), nullptr);
    wxGauge* gauge = Gauge(*frame);
    ASSERT_NE(gauge, nullptr);

    // The texts meant for the missing lines are dropped; the rest works.
    IProgress& progress = *frame;
    progress.ShowMessage("Sending update...");
    progress.ShowStatus("Restarting...");
    progress.ShowOsVersion("v3.14");
    progress.SetProgress(40);
    progress.EnableUpdate(true);
    EXPECT_EQ(gauge->GetValue(), 40);
    EXPECT_TRUE(UpdateButton(*frame)->IsEnabled());
    frame->OnUpdateDone();
    EXPECT_EQ(UpdateButton(*frame)->GetLabel(), "Done");
}

// --- Keeping the system awake ---------------------------------------------------------------

class KeepAwakeTest : public GuiTest
{
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        ASSERT_TRUE(m_logind.Error().empty()) << m_logind.Error();
        m_inhibitor = std::make_unique<Platform::SleepInhibitor>(
            [](std::function<void()> call) { wxTheApp->CallAfter(std::move(call)); },
            kTitle.ToStdString(), "test", m_logind.Address());
        Platform::InstallSleepInhibitor(m_inhibitor.get());
    }
    void TearDown() override
    {
        GuiTest::TearDown();
        Platform::InstallSleepInhibitor(nullptr);
        m_inhibitor.reset();
    }
    bool LogindHolds(size_t count) { return m_logind.Inhibitors().size() == count; }

    // Waits without running the event loop, so that the dialog's watch cannot act meanwhile:
    // what happens is the work of the call under test alone.
    static bool WithoutEvents(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    }
    bool HeldBeforeAnyEvent()
    {
        return WithoutEvents([&] { return m_inhibitor->IsHeld() && LogindHolds(1); });
    }

    MockLogind m_logind;
    std::unique_ptr<Platform::SleepInhibitor> m_inhibitor;
};

TEST_F(KeepAwakeTest, HeldUntilTheUpdateIsDone)
{
    CImageTransferFrame* frame = NewDialog();
    frame->SetSleepAllowed(false);
    ASSERT_TRUE(HeldBeforeAnyEvent());
    EXPECT_EQ(m_logind.Inhibitors()[0].what, "sleep");
    EXPECT_EQ(m_logind.Inhibitors()[0].mode, "block");

    frame->OnUpdateDone();
    EXPECT_TRUE(WithoutEvents([&] { return LogindHolds(0) && !m_inhibitor->IsHeld(); }));
}

TEST_F(KeepAwakeTest, GivenBackWhenNoUpdateRunsAnyMore)
{
    // No update can run without an engine: the watch must hand the inhibitor back by itself,
    // as it will after a failed update.
    CImageTransferFrame* frame = NewDialog();
    frame->SetSleepAllowed(false);
    ASSERT_TRUE(HeldBeforeAnyEvent());
    EXPECT_TRUE(RunUntil([&] { return LogindHolds(0) && !m_inhibitor->IsHeld(); },
                         std::chrono::seconds(20)));
}

TEST_F(KeepAwakeTest, GivenBackWhenTheProgramEnds)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_logind.Address().c_str(), 1);
    CDemoBench bench(Instrument::Scenario("normal"), Backends::Virtual::Timeline::Instant);
    CImageTransferApp& app = wxGetApp();
    ASSERT_TRUE(app.OnInit());  // the program's own inhibitor, on the (stand-in) system bus,
    ASSERT_TRUE(RunUntil([&] { return app.GetSleepInhibitor() != nullptr; }));  // once the window is up
    app.GetFrame()->SetSleepAllowed(false);
    ASSERT_TRUE(WithoutEvents([&] { return LogindHolds(1); }));

    app.GetFrame()->Destroy();  // as the close box does; the toolkit deletes it when idle
    ASSERT_TRUE(WithoutEvents([&] { return LogindHolds(1); }));
    app.OnExit();
    EXPECT_TRUE(WithoutEvents([&] { return LogindHolds(0); }));
}
