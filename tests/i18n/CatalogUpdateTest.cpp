// Whole updates on the virtual instrument with the catalogs built here: through gettext (as the
// terminal program reads them) and through wxWidgets' translations (as the window does), the
// engine's, the driver's and the advice's texts come from the catalog; with a language that has
// no catalog every call is what it is without any lookup, byte for byte.
#include "i18n/Gettext.h"
#include "i18n/Translate.h"
#include "i18n/WxCatalog.h"
#include "olvar/usb/USBResult.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"
#include "tests/e2e/Stack.h"
#include "update/FailureAdvice.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <stdlib.h>

namespace
{
using E2E::Stack;

// The environment of a program started with only LANGUAGE set, as in
// "LANGUAGE=de ostrel3-update-cli".
void OnlyLanguage(const char* language)
{
    // LC_ALL, LC_MESSAGES or LANG left over from the shell that runs the tests could decide the
    // language in place of LANGUAGE, so they go first.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        unsetenv(name);
    setenv("LANGUAGE", language, 1);
}

// The lookup and the environment belong to the whole process, not to one test: a test chooses its
// catalog after the fixture is built, and TearDown takes it away again.
class CatalogUpdate : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Without this the next test in the same process would start in this test's language, and
        // the test that records its English baseline before choosing a catalog would record a
        // translation.
        I18n::SetLookup(nullptr);
        unsetenv("LANGUAGE");
    }

    // A normal update from the found instrument to the confirmed version; the calls, condensed.
    static std::vector<std::string> NormalUpdate()
    {
        // The checks are EXPECT because ASSERT needs a function that returns void, so after a
        // failed step the later ones still run.
        Stack stack("normal");
        EXPECT_TRUE(stack.CheckImage());
        EXPECT_TRUE(stack.WaitReady());
        EXPECT_TRUE(stack.StartUpdate());
        EXPECT_TRUE(stack.WaitSettled());
        EXPECT_EQ(stack.done.count, 1);
        return stack.progress.Condensed();
    }
    // Returns just the last text the progress was given, which in a refused or failed run is the
    // failure message.
    static std::string FailedUpdate(const char* scenario)
    {
        Stack stack(scenario);
        EXPECT_TRUE(stack.CheckImage());
        EXPECT_TRUE(stack.WaitReady());
        EXPECT_TRUE(stack.StartUpdate());
        EXPECT_TRUE(stack.WaitSettled());
        return stack.progress.LastText();
    }
    // Keeps the condensed calls that start with M or S and cuts two characters, the letter and the
    // one after it. An empty call is dropped, while a lone "M" would make substr throw.
    static std::vector<std::string> Texts(const std::vector<std::string>& calls)
    {
        std::vector<std::string> texts;
        for (const std::string& call : calls)
            if (call[0] == 'M' || call[0] == 'S')
                texts.push_back(call.substr(2));
        return texts;
    }
};

TEST_F(CatalogUpdate, GettextGivesTheWholeUpdateInGerman)
{
    OnlyLanguage("de");
    I18n::UseGettext(OSTREL_TEST_LOCALE_FOLDER);
    EXPECT_EQ(Texts(NormalUpdate()),
              (std::vector<std::string>{"Ihr aktuelles OS ist v3.12.", "Neustart in den Update-Modus …",
                                        "Speicher für das Update wird freigegeben …", "Update wird gesendet …",
                                        "Neustart …", "Warten, bis der Neustart abgeschlossen ist …",
                                        "Das Update wurde erfolgreich abgeschlossen."}));
    EXPECT_EQ(FailedUpdate("refuses-erase"),
              "FEHLER: Der Synthesizer hat das Löschen von Block 1 von 10 abgelehnt (Ergebnis 10).")
        << "numbers in their places";
    EXPECT_EQ(AdviceFor(FailureKind::TransferRefused, FrontEnd::Terminal).lines.front(),
              "Was jetzt: Das Update noch einmal auszuführen hilft nicht: der Vorla Ostrel 3 lehnt das neue OS ab.");
    EXPECT_EQ(FailurePrefix(), "FEHLER: ");
    // The second half is computed with SystemErrorText, so the expectation holds whatever wording
    // the system has for the error.
    EXPECT_EQ(Olvar::USB::GetResultText({Olvar::USB::USBResult::OpenFailed, Platform::Err::NoPermission}).utf8_string(),
              "Gerät kann nicht geöffnet werden: " + Platform::SystemErrorText(Platform::Err::NoPermission));
    EXPECT_EQ(Olvar::USB::GetResultTraceText({Olvar::USB::USBResult::AlreadyOpened, 0}),
              "Device already opened by another application")
        << "the diagnostic trace stays English";
}

TEST_F(CatalogUpdate, GettextFollowsTheFirstLanguageThatHasACatalog)
{
    // LANGUAGE is a list in order of preference: xx has no catalog, fr is taken, and de behind it
    // must not win.
    OnlyLanguage("xx:fr:de");
    I18n::UseGettext(OSTREL_TEST_LOCALE_FOLDER);
    EXPECT_STREQ(_("Update completed successfully."), "La mise à jour s’est terminée avec succès.");
    EXPECT_EQ(FailurePrefix(), "ERREUR\u00a0: ");
}

TEST_F(CatalogUpdate, WxTranslationsGiveTheWholeUpdateInJapanese)
{
    // ASSERT, because without a catalog the comparisons below would only report English texts.
    ASSERT_TRUE(I18n::UseWxTranslations(OSTREL_TEST_LOCALE_FOLDER, "ja_JP:de"));
    EXPECT_EQ(Texts(NormalUpdate()),
              (std::vector<std::string>{"現在の OS は v3.12 です。", "アップデートモードで再起動しています…",
                                        "アップデート用の領域を空けています…", "アップデートを送信しています…",
                                        "再起動しています…", "再起動の完了を待っています…",
                                        "アップデートが正常に完了しました。"}));
    // rfind with position 0 can match only at the start, so this is a prefix test; what follows
    // the first sentence is left open.
    EXPECT_EQ(FailedUpdate("wrong-version-after-restart").rfind("エラー: アップデートに失敗したようです。", 0), 0u);
}

TEST_F(CatalogUpdate, ALanguageWithoutACatalogLeavesEveryTextAsItIs)
{
    // Both baselines have to be taken before UseGettext, while no lookup is set.
    const std::vector<std::string> english = NormalUpdate();
    const std::string failure = FailedUpdate("refuses-erase");
    OnlyLanguage("en_GB:xx");
    I18n::UseGettext(OSTREL_TEST_LOCALE_FOLDER);
    // Whole condensed calls are compared here, not just their texts, so a change in any other call
    // would show as well.
    EXPECT_EQ(NormalUpdate(), english);
    EXPECT_EQ(FailedUpdate("refuses-erase"), failure);
    EXPECT_FALSE(I18n::UseWxTranslations(OSTREL_TEST_LOCALE_FOLDER, "en_GB:xx"));
    EXPECT_EQ(NormalUpdate(), english);
}
}
