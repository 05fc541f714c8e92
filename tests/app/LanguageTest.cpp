// The window in German and Japanese, started as "LANGUAGE=de ostrel3-update" is, with no
// locale chosen: the catalogs' texts on the status line, the button and in the explanation
// after a failure; the fixed layout holds the longer German texts (wrapped, never cut) and the
// Japanese ones; pictures at idle, during the transfer and after a failure.
#include "app/ImageTransferApp.h"
#include "app/ImageTransferFrame.h"
#include "app/NativeLook.h"
#include "app/demo/DemoBench.h"
#include "i18n/Translate.h"
#include "instrument/Scenarios.h"
#include "support/Dialog.h"
#include "support/Gui.h"

#include <clocale>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/translation.h>

using namespace TestSupport;
using namespace std::chrono_literals;

namespace
{
// The environment and the C library's locale of a program started with only LANGUAGE set;
// everything as it was afterwards, and no catalog.
class OnlyLanguage
{
public:
    // Saves each variable, clears it, then sets LANGUAGE alone. LC_CTYPE is recorded but not
    // changed here, so that the destructor can undo a change made by the program run in between.
    explicit OnlyLanguage(const char* language)
    {
        for (const char* name : kNames)
        {
            const char* value = std::getenv(name);
            // An unset variable is kept as nullopt, apart from an empty one, so the destructor
            // knows whether to set or unset it. The value is copied before unsetenv, which may
            // invalidate what getenv returned.
            m_saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        // With a null locale setlocale only asks. A later call may overwrite its result, so both
        // names are copied before "C" is set.
        m_messages = std::setlocale(LC_MESSAGES, nullptr);
        m_characters = std::setlocale(LC_CTYPE, nullptr);
        std::setlocale(LC_MESSAGES, "C");
        setenv("LANGUAGE", language, 1);
    }
    ~OnlyLanguage()
    {
        I18n::SetLookup(nullptr);
        wxTranslations::Set(nullptr);
        for (size_t k = 0; k < std::size(kNames); ++k)
        {
            if (m_saved[k])
                setenv(kNames[k], m_saved[k]->c_str(), 1);
            else
                unsetenv(kNames[k]);
        }
        std::setlocale(LC_MESSAGES, m_messages.c_str());
        std::setlocale(LC_CTYPE, m_characters.c_str());
    }
    OnlyLanguage(const OnlyLanguage&) = delete;
    OnlyLanguage& operator=(const OnlyLanguage&) = delete;

private:
    // The constructor saves one value per name in this order and the destructor pairs them by
    // index.
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
    std::vector<std::optional<std::string>> m_saved;
    std::string m_messages;
    std::string m_characters;
};

// Every message box answered with OK, its text kept.
class AnswerBoxes : public wxModalDialogHook
{
public:
    AnswerBoxes() { Register(); }
    ~AnswerBoxes() override { Unregister(); }
    std::vector<std::string> texts;

protected:
    // A result other than wxID_NONE makes ShowModal return it without showing the dialog, so the
    // test does not block. Another kind of dialog gets OK too, but leaves no text.
    int Enter(wxDialog* dialog) override
    {
        if (const auto* box = dynamic_cast<wxMessageDialog*>(dialog))
            texts.push_back(box->GetMessage().utf8_string());
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

// The status line's text as it was given, whatever lines it was wrapped onto: what a screen
// reader is told.
std::string Utf8Status(wxWindow& frame)
{
    wxStaticText* line = StatusLine(frame);
    if (line == nullptr)
        return "(no status line)";
    return NativeLook::GetAccessibleName(*line).utf8_string();
}

// The status line shows its whole text: each wrapped line within its width, as high as its
// lines, and inside the panel and the window.
::testing::AssertionResult HoldsStatus(CImageTransferFrame& frame)
{
    wxStaticText* line = StatusLine(frame);
    if (line == nullptr)
        return ::testing::AssertionFailure() << "no status line";
    const wxRect shown = line->GetRect();
    const wxString label = line->GetLabel();
    int widest = 0;
    // The label contains the line breaks of the wrapping, so each part is measured alone. The '\0'
    // turns off wxSplit's escape character, which would otherwise be the backslash.
    for (const wxString& part : wxSplit(label, '\n', '\0'))
        widest = std::max(widest, line->GetTextExtent(part).x);
    const int high = line->GetBestSize().y;
    const wxSize panel = line->GetParent()->GetClientSize();
    // GetRight and GetBottom give the last pixel inside, hence >=: in a panel 300 wide, a line at
    // x 10 and 290 wide ends at 299 and fits; 291 wide, it ends at 300 and fails.
    if (widest > shown.width || high > shown.height || shown.GetRight() >= panel.x || shown.GetBottom() >= panel.y ||
        line->GetParent()->GetRect().GetBottom() >= frame.GetClientSize().y)
        return ::testing::AssertionFailure() << "\"" << label.utf8_string() << "\": lines up to " << widest << " x "
                                             << high << " px in " << shown.width << " x " << shown.height
                                             << " px, panel " << panel.x << " x " << panel.y;
    return ::testing::AssertionSuccess();
}

struct LanguageCase
{
    const char* language;
    const char* ready;
    const char* connect;
    const char* sending;
    const char* done;
    const char* doneButton;
    const char* refused;
    const char* adviceStart;
};

// Filled by position, and all fields have one type, so two swapped texts still compile. The
// version, block and result numbers have to match what the scenario's instrument reports.
const LanguageCase kCases[] = {
    {"de", "Ihr aktuelles OS ist v3.12.", "Bitte schließen Sie Ihren Vorla Ostrel 3 an den USB-Anschluss an.",
     "Update wird gesendet …", "Das Update wurde erfolgreich abgeschlossen.", "Fertig",
     "FEHLER: Der Synthesizer hat Datenblock 5 von 152 des Updates abgelehnt (Ergebnis 10).",
     "Ein erneutes Update hilft nicht: der Vorla Ostrel 3 lehnt das neue OS ab."},
    {"ja", "現在の OS は v3.12 です。", "Vorla Ostrel 3 を USB ポートに接続してください。", "アップデートを送信しています…",
     "アップデートが正常に完了しました。", "完了", "エラー: シンセがアップデートのデータブロック 5 / 152 を拒否しました（結果 10）。",
     "もう一度アップデートしても解決しません: Vorla Ostrel 3 が新しい OS を拒否しています。"},
};

class WindowLanguageTest : public GuiTest
{
protected:
    // Windows go first, then the program, then the bench with its bus. After a passing test the
    // loop has already called OnExit, so this is one more call, and the reset finds an empty
    // pointer.
    void TearDown() override
    {
        GuiTest::TearDown();
        wxGetApp().OnExit();
        m_bench.reset();
    }
    CImageTransferFrame* Open(std::string_view scenario)
    {
        // The bench and the frame setup both have to be in place before OnInit starts the program
        // on them. A failing OnInit does not stop the test here, so callers check the frame for
        // null.
        m_bench = std::make_unique<CDemoBench>(Instrument::Scenario(scenario), Backends::Virtual::Timeline::Instant);
        CImageTransferApp& app = wxGetApp();
        FrameSetup setup;
        setup.catalogFolder = OSTREL_TEST_CATALOG_FOLDER; // the build tree's catalogs
        app.SetFrameSetup(setup);
        EXPECT_TRUE(app.OnInit());
        return app.GetFrame();
    }
    // Each text the status line shows on the way is held whole.
    bool RunUntilStatus(CImageTransferFrame& frame, const std::string& text)
    {
        // The layout check is an EXPECT inside the condition: a text that does not fit fails the
        // test, but the wait goes on.
        return RunUntil([&] {
            EXPECT_TRUE(HoldsStatus(frame));
            return Utf8Status(frame) == text;
        }, 60s);
    }

    std::unique_ptr<CDemoBench> m_bench;
};

TEST_F(WindowLanguageTest, AWholeUpdateInTheLanguageWithPicturesAtIdleAndDuringTheTransfer)
{
    for (const LanguageCase& c : kCases)
    {
        SCOPED_TRACE(c.language);
        // Set before Open, so that OnInit already sees the language, and undone at the end of the
        // pass, after the program and bench are gone.
        const OnlyLanguage language(c.language);
        CImageTransferFrame* frame = Open("normal");
        ASSERT_NE(frame, nullptr);
        wxButton* button = UpdateButton(*frame);
        wxGauge* gauge = Gauge(*frame);
        ASSERT_NE(button, nullptr);
        ASSERT_NE(gauge, nullptr);
        EXPECT_EQ(Utf8Status(*frame), c.connect);
        EXPECT_TRUE(HoldsStatus(*frame));
        m_bench->PlugIn();
        ASSERT_TRUE(RunUntil([&] { return Utf8Status(*frame) == c.ready && button->IsEnabled(); }))
            << Utf8Status(*frame);
        EXPECT_FALSE(Screenshot(*frame, std::string("window-") + c.language + "-idle").empty());

        Click(*button);
        ASSERT_TRUE(RunUntil([&] {
            EXPECT_TRUE(HoldsStatus(*frame));
            return Utf8Status(*frame) == c.sending && gauge->GetValue() >= 40;
        }, 60s)) << Utf8Status(*frame);
        // Events posted by the USB side now wait, so text and gauge stay as they are for the check
        // and the picture. Without the resume below, the update would not reach its end.
        wxTheApp->SuspendProcessingOfPendingEvents();
        EXPECT_TRUE(HoldsStatus(*frame));
        EXPECT_FALSE(Screenshot(*frame, std::string("window-") + c.language + "-transfer").empty());
        wxTheApp->ResumeProcessingOfPendingEvents();

        ASSERT_TRUE(RunUntilStatus(*frame, c.done)) << Utf8Status(*frame);
        EXPECT_EQ(button->GetLabel().utf8_string(), c.doneButton);
        Click(*button);
        ASSERT_TRUE(AllWindowsGone());
        // TearDown runs once, after both languages, so each pass ends its own program and bench
        // before the next one opens.
        wxGetApp().OnExit();
        m_bench.reset();
    }
}

TEST_F(WindowLanguageTest, AFailureSaysWhatHappenedAndWhatToDoInTheLanguage)
{
    for (const LanguageCase& c : kCases)
    {
        SCOPED_TRACE(c.language);
        const OnlyLanguage language(c.language);
        // Registered before the update starts, since the explanation is modal and would otherwise
        // wait for a user. A new object per pass starts with no texts.
        AnswerBoxes boxes;
        CImageTransferFrame* frame = Open("refuses-data");
        ASSERT_NE(frame, nullptr);
        wxButton* button = UpdateButton(*frame);
        ASSERT_NE(button, nullptr);
        m_bench->PlugIn();
        ASSERT_TRUE(RunUntil([&] { return button->IsEnabled(); })) << Utf8Status(*frame);
        Click(*button);
        ASSERT_TRUE(RunUntilStatus(*frame, c.refused)) << Utf8Status(*frame);
        // The box may come after the status text, so it is waited for separately.
        ASSERT_TRUE(RunUntil([&] { return !boxes.texts.empty(); })) << "the explanation";
        // rfind from position 0 can match only at the start, so this checks a prefix and leaves
        // the rest of the explanation open.
        EXPECT_EQ(boxes.texts.front().rfind(c.adviceStart, 0), 0u) << boxes.texts.front();
        EXPECT_TRUE(HoldsStatus(*frame));
        EXPECT_FALSE(Screenshot(*frame, std::string("window-") + c.language + "-failure").empty());
        // Destroy only queues a top-level window for deletion, so the windows have to be gone
        // before the program is ended.
        frame->Destroy();
        ASSERT_TRUE(AllWindowsGone());
        wxGetApp().OnExit();
        m_bench.reset();
    }
}
}
