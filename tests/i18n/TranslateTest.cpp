// The lookup the layers call, and the filling of placeholders in the texts they build.
#include "i18n/Translate.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// args only refers to the braced list written in the cases array and lives as long as that array;
// copying a FillCase does not copy the arguments.
struct FillCase
{
    const char* text;
    std::initializer_list<std::string_view> args;
    const char* filled;
};

TEST(Fill, PutsTheArgumentsWhereTheTextSaysInAnyOrder)
{
    // A plain %s takes the next argument, %1$s takes one by number, counted from 1 and reusable,
    // and %% becomes one percent sign. Inserted text is not scanned again, so the argument "50%"
    // arrives whole.
    const FillCase cases[] = {
        {"Send the recording %s to support.", {"x.jsonl.gz"}, "Send the recording x.jsonl.gz to support."},
        {"%s (process %s)", {"sleep", "4242"}, "sleep (process 4242)"},
        {"%2$s hat %1$s", {"eins", "zwei"}, "zwei hat eins"},
        {"Leave the %1$s on. If the %1$s ...", {"Vorla Ostrel 3"}, "Leave the Vorla Ostrel 3 on. If the Vorla Ostrel 3 ..."},
        {"100%% of %s", {"it"}, "100% of it"},
        {"a %s with a %% in it", {"50%"}, "a 50% with a % in it"},
        // What cannot be filled stays as it is.
        {"%s and %s", {"one"}, "one and %s"},
        {"%3$s", {"one", "two"}, "%3$s"},
        {"%0$s %d %", {"one"}, "%0$s %d %"},
        {"", {"one"}, ""},
    };
    for (const FillCase& c : cases)
        EXPECT_EQ(I18n::Fill(c.text, c.args), c.filled) << c.text;
}

// Plays a catalog with a single entry; for any other text it hands back the pointer it was given,
// as gettext does for a missing translation.
const char* German(const char* msgid)
{
    return std::strcmp(msgid, "Restarting...") == 0 ? "Neustart \xE2\x80\xA6" : msgid;
}

TEST(Translate, IsTheSourceItselfWithoutALookupAndTheLookupsTextWithOne)
{
    const char* source = "Restarting...";
    I18n::SetLookup(nullptr);
    // EXPECT_EQ on two char pointers compares the addresses, so a copy with equal text would fail.
    EXPECT_EQ(_(source), source) << "the very same bytes";
    I18n::SetLookup(&German);
    EXPECT_STREQ(_(source), "Neustart \xE2\x80\xA6");
    EXPECT_STREQ(_("Sending update..."), "Sending update...") << "a text the catalog lacks";
    EXPECT_STREQ(_(""), "") << "never the catalog's header";
    I18n::SetLookup(nullptr);
    EXPECT_STREQ(_(source), source);
    EXPECT_STREQ(N_("Restarting..."), "Restarting...");
}
}
