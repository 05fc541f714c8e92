// The dialog for eyes that see little, for the keyboard and for screen readers: the contrast
// of its texts and its gauge as drawn on the screen in the theme the test runs in (the light
// one, and the dark one through GTK_THEME=Adwaita:dark, see CMakeLists.txt), the names and
// roles a screen reader reads, and a whole update on the virtual instrument done with the
// keyboard alone.
#include "app/ImageTransferApp.h"
#include "app/ImageTransferFrame.h"
#include "app/NativeLook.h"
#include "app/demo/DemoBench.h"
#include "instrument/Scenarios.h"
#include "support/Dialog.h"
#include "support/Gui.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <vector>
#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/uiaction.h>

using namespace TestSupport;
using namespace std::chrono_literals;

namespace
{
// Relative luminance and contrast ratio as the accessibility guidelines define them.
double Luminance(unsigned long rgb)
{
    auto channel = [](unsigned long value) {
        const double c = static_cast<double>(value & 0xff) / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(rgb >> 16) + 0.7152 * channel(rgb >> 8) + 0.0722 * channel(rgb);
}

double Contrast(unsigned long a, unsigned long b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

wxRect InPicture(wxWindow& control, wxTopLevelWindow& frame)
{
    return wxRect(control.GetScreenPosition() - frame.GetScreenPosition(), control.GetSize());
}

// The colour of a text is that of its pixels furthest from the background (the others are
// its edges, blended into the background).
unsigned long TextColour(const Picture& picture, const wxRect& area, unsigned long background)
{
    unsigned long text = background;
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y)
        for (int x = area.GetLeft(); x <= area.GetRight(); ++x)
            if (Contrast(picture.At(x, y), background) > Contrast(text, background))
                text = picture.At(x, y);
    return text;
}

double MeanLuminance(const Picture& picture, const wxRect& area)
{
    double sum = 0;
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y)
        for (int x = area.GetLeft(); x <= area.GetRight(); ++x)
            sum += Luminance(picture.At(x, y));
    return sum / (static_cast<double>(area.GetWidth()) * area.GetHeight());
}

bool DarkThemeAsked()
{
    const char* theme = std::getenv("GTK_THEME");
    return theme != nullptr && std::string(theme).find(":dark") != std::string::npos;
}

// Answers every modal dialog with No and keeps what each asked.
class AnswerNo : public wxModalDialogHook
{
public:
    AnswerNo() { Register(); }
    ~AnswerNo() override { Unregister(); }
    std::vector<std::string> asked;

protected:
    int Enter(wxDialog* dialog) override
    {
        const auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        asked.push_back((box ? box->GetMessage() : dialog->GetTitle()).ToStdString());
        return wxID_NO;
    }
    void Exit(wxDialog*) override {}
};

class ReadableTest : public GuiTest
{
};

class AccessTest : public GuiTest
{
protected:
    void TearDown() override
    {
        GuiTest::TearDown();
        wxGetApp().OnExit();
        m_bench.reset();
    }
    CImageTransferFrame* Open()
    {
        m_bench = std::make_unique<CDemoBench>(Instrument::Scenario("normal"),
                                               Backends::Virtual::Timeline::Instant);
        EXPECT_TRUE(wxGetApp().OnInit());
        return wxGetApp().GetFrame();
    }
    std::unique_ptr<CDemoBench> m_bench;
};
}

// --- Contrast on the screen ------------------------------------------------------------------

TEST_F(ReadableTest, TextsAndTheGaugeStandOutInTheThemeOfThisRun)
{
    CImageTransferFrame* frame = NewDialog();
    frame->SetProgress(50);
    const Picture picture = Capture(*frame);
    ASSERT_FALSE(picture.Empty());

    // The theme is the one asked for: its buttons are dark in the dark theme, light otherwise.
    const double button = MeanLuminance(picture, InPicture(*UpdateButton(*frame), *frame));
    if (DarkThemeAsked())
        EXPECT_LT(button, 0.2) << "the dark theme is not in use";
    else
        EXPECT_GT(button, 0.5) << "the light theme is not in use";

    const wxRect status = InPicture(*StatusLine(*frame), *frame);
    const unsigned long panel = picture.At(status.GetLeft() - 2, status.GetTop());
    EXPECT_EQ(panel, 0xb31515ul);
    const double statusContrast = Contrast(TextColour(picture, status, panel), panel);
    const double osContrast =
        Contrast(TextColour(picture, InPicture(*OsLine(*frame), *frame), panel), panel);

    const wxRect gauge = InPicture(*Gauge(*frame), *frame);
    const int row = gauge.GetTop() + gauge.GetHeight() / 2;
    const unsigned long fill = picture.At(gauge.GetLeft() + gauge.GetWidth() / 4, row);
    const unsigned long trough = picture.At(gauge.GetLeft() + gauge.GetWidth() * 3 / 4, row);
    const double gaugeContrast = Contrast(fill, trough);

    std::printf("theme %s: status line %.2f:1, OS line %.2f:1, gauge fill #%06lx on trough "
                "#%06lx %.2f:1\n",
                DarkThemeAsked() ? "dark" : "light", statusContrast, osContrast, fill, trough,
                gaugeContrast);
    EXPECT_GE(statusContrast, 4.5);
    EXPECT_GE(osContrast, 4.5);
    EXPECT_GE(gaugeContrast, 3.0);
    // The layout's colours: black bar, trough in the panel's red.
    EXPECT_EQ(fill, 0x000000ul);
    EXPECT_EQ(trough, 0xb31515ul);
    EXPECT_FALSE(Screenshot(*frame, DarkThemeAsked() ? "readable-dark" : "readable-light").empty());
}

// --- What a screen reader reads --------------------------------------------------------------

TEST_F(AccessTest, EveryControlHasANameToSpeak)
{
    CImageTransferFrame* frame = Open();
    ASSERT_NE(frame, nullptr);
    auto* logo = Control<wxStaticBitmap>(*frame, "ID_LOGO");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(NativeLook::GetAccessibleName(*logo), "Vorla Ostrel 3");
    EXPECT_EQ(NativeLook::GetAccessibleName(*Gauge(*frame)), "Update progress");
    EXPECT_EQ(NativeLook::GetAccessibleRole(*Gauge(*frame)), "progress bar");
    EXPECT_EQ(NativeLook::GetAccessibleName(*OsLine(*frame)), "OS in this program: v3.14");
    EXPECT_EQ(NativeLook::GetAccessibleName(*StatusLine(*frame)), kConnectText);
    EXPECT_EQ(NativeLook::GetAccessibleRole(*StatusLine(*frame)), "notification");
    EXPECT_EQ(NativeLook::GetAccessibleName(*UpdateButton(*frame)), "Update");

    // A text long enough to be wrapped on the screen is one line to a screen reader.
    const std::string longText =
        "ERROR: Unexpected CRpyInfo message while waiting for the loader. State seems broken (5).";
    frame->ShowStatus(longText);
    ASSERT_NE(StatusLine(*frame)->GetLabel().Find('\n'), wxNOT_FOUND) << "not wrapped";
    EXPECT_EQ(NativeLook::GetAccessibleName(*StatusLine(*frame)), longText);

    // The version line says whose version it is, whatever the version.
    frame->ShowOsVersion("v3.16 (build 401)");
    EXPECT_EQ(NativeLook::GetAccessibleName(*OsLine(*frame)), "OS in this program: v3.16 (build 401)");
}

// How often the status line was shown to screen readers as a new notification, counted from
// its accessible object's own signal.
class ShownCounter
{
public:
    explicit ShownCounter(wxWindow& label)
    {
        using GetAccessible = void* (*)(void*);
        using Connect = unsigned long (*)(void*, const char*, void (*)(), void*, void*, int);
        auto accessible = reinterpret_cast<GetAccessible>(dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
        auto connect = reinterpret_cast<Connect>(dlsym(RTLD_DEFAULT, "g_signal_connect_data"));
        if (accessible && connect)
        {
            m_accessible = accessible(label.GetHandle());
            m_handler = connect(m_accessible, "state-change::showing",
                                reinterpret_cast<void (*)()>(&ShownCounter::OnStateChange), this, nullptr, 0);
        }
    }
    ~ShownCounter()
    {
        using Disconnect = void (*)(void*, unsigned long);
        auto disconnect = reinterpret_cast<Disconnect>(dlsym(RTLD_DEFAULT, "g_signal_handler_disconnect"));
        if (disconnect && m_handler != 0)
            disconnect(m_accessible, m_handler);
    }
    ShownCounter(const ShownCounter&) = delete;
    ShownCounter& operator=(const ShownCounter&) = delete;
    int count = 0;

private:
    void* m_accessible = nullptr;
    unsigned long m_handler = 0;

    static void OnStateChange(void*, const char*, int state, void* self)
    {
        if (state)
            ++static_cast<ShownCounter*>(self)->count;
    }
};

TEST_F(AccessTest, EachNewStatusTextIsShownOnceToScreenReaders)
{
    CImageTransferFrame* frame = Open();
    ASSERT_NE(frame, nullptr);
    ShownCounter shown(*StatusLine(*frame));
    // The engine reports some texts through both operations in turn: said once.
    frame->ShowMessage("Restarting...");
    frame->ShowStatus("Restarting...");
    EXPECT_EQ(shown.count, 1);
    frame->ShowStatus("Waiting for reboot to complete...");
    EXPECT_EQ(shown.count, 2);
    EXPECT_EQ(NativeLook::GetAccessibleName(*StatusLine(*frame)), "Waiting for reboot to complete...");
}

// --- The keyboard ----------------------------------------------------------------------------

TEST_F(AccessTest, EscapeClosesAWindowThatIsNotUpdating)
{
    CImageTransferFrame* frame = Open();
    ASSERT_NE(frame, nullptr);
    AnswerNo answers;
    wxKeyEvent escape(wxEVT_CHAR_HOOK);
    escape.m_keyCode = WXK_ESCAPE;
    escape.SetEventObject(frame);
    frame->GetEventHandler()->ProcessEvent(escape);
    EXPECT_TRUE(AllWindowsGone());
    EXPECT_TRUE(answers.asked.empty());
}

// Real key presses through the X server: Return presses the focused default button, Escape
// asks before quitting during the update, and the keyboard is on the button whenever it can
// be pressed.
TEST_F(AccessTest, AWholeUpdateWithTheKeyboardAlone)
{
    CImageTransferFrame* frame = Open();
    ASSERT_NE(frame, nullptr);
    wxButton& button = *UpdateButton(*frame);
    frame->Raise();
    ASSERT_TRUE(RunUntil([&] { return frame->IsActive(); })) << "the window never became active";
    EXPECT_EQ(frame->GetDefaultItem(), &button);
    // Until Update can be pressed the panel has the keyboard, so that Escape reaches the window.
    EXPECT_TRUE(NativeLook::IsFocusInWindow(*button.GetParent()));

    m_bench->PlugIn();
    ASSERT_TRUE(RunUntil([&] { return button.IsEnabled(); })) << StatusText(*frame);
    EXPECT_TRUE(NativeLook::IsFocusInWindow(button));
    ASSERT_TRUE(RunUntil([&] { return wxWindow::FindFocus() == &button; }));
    EXPECT_EQ(frame->GetDefaultItem(), &button);

    wxUIActionSimulator keys;
    AnswerNo answers;
    keys.Char(WXK_RETURN);
    ASSERT_TRUE(RunUntil([&] { return !button.IsEnabled(); })) << "Return did not press Update";
    ASSERT_TRUE(RunUntil([&] { return StatusText(*frame) == "Sending update..."; }, 60s))
        << StatusText(*frame);
    // The update holds still while Escape is pressed and answered: nothing the USB side
    // posts is handled meanwhile (the key comes from the X server all the same).
    wxTheApp->SuspendProcessingOfPendingEvents();
    EXPECT_TRUE(NativeLook::IsFocusInWindow(*button.GetParent())) << "the keys go nowhere";
    keys.Char(WXK_ESCAPE);
    const bool asked = RunUntil([&] { return !answers.asked.empty(); });
    EXPECT_EQ(StatusText(*frame), "Sending update...");
    wxTheApp->ResumeProcessingOfPendingEvents();
    ASSERT_TRUE(asked) << "Escape asked nothing";
    EXPECT_EQ(answers.asked[0], "Update is in progress. Are you sure you want to quit?");
    EXPECT_EQ(wxTopLevelWindows.size(), 1u);  // No: the update goes on

    ASSERT_TRUE(RunUntil([&] { return StatusText(*frame) == "Update completed successfully."; }, 60s))
        << StatusText(*frame);
    EXPECT_EQ(button.GetLabel(), "Done");
    EXPECT_TRUE(NativeLook::IsFocusInWindow(button));
    ASSERT_TRUE(RunUntil([&] { return wxWindow::FindFocus() == &button; }));
    keys.Char(WXK_RETURN);
    EXPECT_TRUE(AllWindowsGone()) << "Return did not press Done";
    EXPECT_EQ(answers.asked.size(), 1u);
}
