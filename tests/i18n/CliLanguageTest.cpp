// The terminal program's whole update on the virtual instrument in each language: the texts
// come from the catalogs installed in the build tree, the exit statuses are those of English,
// and a "C" locale keeps today's English byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
// What one run of the program left behind; status stays -1 unless the process ended by exiting.
struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string. Binary mode keeps the bytes as they were
// written.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines without the progress percentages (" 40%"), which read the same in every language.
std::vector<std::string> Words(const std::string& text)
{
    // Empty lines are kept, and the newline at the end adds no extra line: "Restarting...\n
    // 40%\nDone\n" gives "Restarting..." and "Done".
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.empty() || line.back() != '%')
            lines.push_back(line);
    return lines;
}

// environment: assignments for env(1) after every locale variable was removed.
Outcome RunCli(const std::string& environment, const std::string& arguments)
{
    // mkdtemp writes the unique name over the X characters, so the pattern must be a writable
    // array. Each run has its own directory, and runs side by side do not mix their output.
    char pattern[] = "/tmp/ostrel-i18n-cli-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    // The shell splits this string, so environment and arguments must not need quoting. Standard
    // input is /dev/null: a question from the program would meet end of file instead of waiting
    // for a key.
    const std::string command = "env -u LC_ALL -u LC_MESSAGES -u LANG -u LANGUAGE " + environment + " " +
                                OSTREL_CLI_PROGRAM + " " + arguments + " </dev/null >" + dir + "/out 2>" + dir +
                                "/err";
    // std::system returns a wait status, not the exit code, hence the macros.
    const int raw = std::system(command.c_str());
    Outcome run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadAll(dir + "/out");
    run.err = ReadAll(dir + "/err");
    std::system(("rm -rf " + dir).c_str());
    return run;
}

// Holds the words alone; the expected exit statuses and the number of advice lines are taken from
// the English runs.
struct LanguageCase
{
    const char* language;
    std::vector<std::string> update; // a normal update's stdout, without the percentages
    std::string refused;             // the first line on stderr when the instrument refuses the data
    std::string upToDate;            // the last line when there is nothing to do
};

TEST(CliLanguage, TheWholeUpdateSpeaksTheLanguageAndEndsWithTheSameStatus)
{
    const LanguageCase cases[] = {
        {"de",
         {"Virtueller Vorla Ostrel 3 wird verwendet (Szenario normal, ohne Wartezeiten).",
          "OS in diesem Programm: v3.14", "Ihr aktuelles OS ist v3.12.", "Neustart in den Update-Modus …",
          "Speicher für das Update wird freigegeben …", "Update wird gesendet …", "Neustart …",
          "Warten, bis der Neustart abgeschlossen ist …", "Das Update wurde erfolgreich abgeschlossen."},
         "FEHLER: Der Synthesizer hat Datenblock 5 von 152 des Updates abgelehnt (Ergebnis 10).",
         "Auf dem Vorla Ostrel 3 läuft bereits OS v3.14; nichts zu tun (--reinstall installiert es erneut)."},
        {"fr",
         {"Utilisation d’un Vorla Ostrel 3 virtuel (scénario normal, sans délais).",
          "OS de ce programme\u00a0: v3.14", "Votre OS actuel est v3.12.", "Redémarrage en mode mise à jour…",
          "Libération de la place pour la mise à jour…", "Envoi de la mise à jour…", "Redémarrage…",
          "Attente de la fin du redémarrage…", "La mise à jour s’est terminée avec succès."},
         "ERREUR\u00a0: le synthé a refusé le bloc de données 5 sur 152 de la mise à jour (résultat 10).",
         "Le Vorla Ostrel 3 a déjà l’OS v3.14\u00a0; rien à faire (--reinstall le réinstalle)."},
        {"ja",
         {"仮想 Vorla Ostrel 3 を使用します（シナリオ normal、待ち時間なし）。", "このプログラムの OS: v3.14",
          "現在の OS は v3.12 です。", "アップデートモードで再起動しています…", "アップデート用の領域を空けています…",
          "アップデートを送信しています…", "再起動しています…", "再起動の完了を待っています…",
          "アップデートが正常に完了しました。"},
         "エラー: シンセがアップデートのデータブロック 5 / 152 を拒否しました（結果 10）。",
         "Vorla Ostrel 3 ではすでに OS v3.14 が動いています。何もする必要はありません（--reinstall で再インストールします）。"},
    };
    const Outcome englishUpdate = RunCli("", "--virtual --instant --yes");
    const Outcome englishRefused = RunCli("", "--virtual=refuses-data --instant --yes");
    const Outcome englishUpToDate = RunCli("", "--virtual=up-to-date --instant --yes");
    // The statuses are pinned to numbers here, since the loop only compares each language with
    // English and two equally wrong statuses would agree.
    ASSERT_EQ(englishUpdate.status, 0);
    ASSERT_EQ(englishRefused.status, 1);
    ASSERT_EQ(englishUpToDate.status, 0);
    for (const LanguageCase& c : cases)
    {
        const std::string language = std::string("LANGUAGE=") + c.language;
        const Outcome update = RunCli(language, "--virtual --instant --yes");
        EXPECT_EQ(update.status, englishUpdate.status) << c.language;
        EXPECT_EQ(Words(update.out), c.update) << c.language;
        EXPECT_EQ(update.err, "") << c.language;

        const Outcome refused = RunCli(language, "--virtual=refuses-data --instant --yes");
        EXPECT_EQ(refused.status, englishRefused.status) << c.language;
        // front() on an empty vector is undefined, so an empty output has to end the test before
        // the next line; the same goes for back() further down.
        ASSERT_FALSE(Words(refused.err).empty()) << c.language;
        EXPECT_EQ(Words(refused.err).front(), c.refused) << c.language;
        // The advice is translated, so its lines are counted rather than compared: a line lost or
        // added in one language shows up here.
        EXPECT_EQ(Words(refused.err).size(), Words(englishRefused.err).size()) << c.language << ": the same advice";

        const Outcome upToDate = RunCli(language, "--virtual=up-to-date --instant --yes");
        EXPECT_EQ(upToDate.status, englishUpToDate.status) << c.language;
        ASSERT_FALSE(Words(upToDate.out).empty()) << c.language;
        EXPECT_EQ(Words(upToDate.out).back(), c.upToDate) << c.language;
    }
}

TEST(CliLanguage, ACLocaleKeepsTodaysEnglishByteForByte)
{
    const Outcome english = RunCli("", "--virtual --instant --yes");
    // gettext ignores LANGUAGE when the locale is C or POSIX, so these runs stay English even with
    // de, ja or fr asked for. The test above sets LANGUAGE with no locale variable at all and
    // expects a translation, so an explicit C must be told apart from nothing being set.
    for (const char* environment : {"LANG=C", "LANG=C LANGUAGE=de", "LC_ALL=C LANGUAGE=ja", "LANG=POSIX LANGUAGE=fr"})
    {
        const Outcome c = RunCli(environment, "--virtual --instant --yes");
        EXPECT_EQ(c.status, english.status) << environment;
        EXPECT_EQ(c.out, english.out) << environment;
        EXPECT_EQ(c.err, english.err) << environment;
    }
    const Outcome refusedC = RunCli("LANG=C LANGUAGE=de", "--virtual=refuses-data --instant --yes");
    // The failure path is compared on stderr, where the error and its advice are printed.
    EXPECT_EQ(refusedC.err, RunCli("", "--virtual=refuses-data --instant --yes").err);
    // The comparisons above only show that the runs are equal; this one pins the baseline itself
    // to English.
    EXPECT_EQ(Words(english.out).back(), "Update completed successfully.");
}
}
