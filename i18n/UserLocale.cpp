#include "i18n/UserLocale.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

#include <stdlib.h>

namespace I18n
{
namespace
{
const char* NonEmptyEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// The locale the environment chooses for messages, as the C library looks for it; null if none.
const char* ChosenLocale()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = NonEmptyEnv(name))
            return value;
    return nullptr;
}

bool IsPlainC(const char* locale)
{
    return std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0;
}

// "de_DE.UTF-8@euro" -> "de_DE": what LANGUAGE takes.
std::string LanguageOf(const char* locale)
{
    std::string language(locale);
    const size_t end = language.find_first_of(".@");
    if (end != std::string::npos)
        language.resize(end);
    return language;
}
}

bool FollowUserLocale()
{
    const char* chosen = ChosenLocale();
    if (chosen && IsPlainC(chosen))
        return false;
    const bool messages = std::setlocale(LC_MESSAGES, "") != nullptr;
    const bool characters = std::setlocale(LC_CTYPE, "") != nullptr;
    if (!chosen)
    {
        if (!NonEmptyEnv("LANGUAGE"))
            return false;
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        std::setlocale(LC_CTYPE, "C.UTF-8");
        return true;
    }
    if (!messages || !characters)
    {
        // Asked for, not installed: the language still counts, the characters are UTF-8.
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        std::setlocale(LC_CTYPE, "C.UTF-8");
        // The C library reads LANGUAGE at each lookup; so does the window's toolkit.
        if (!NonEmptyEnv("LANGUAGE"))
            setenv("LANGUAGE", LanguageOf(chosen).c_str(), 1);
    }
    return true;
}

std::string PreferredLanguages()
{
    const char* chosen = ChosenLocale();
    if (chosen && IsPlainC(chosen))
        return {};
    if (const char* languages = NonEmptyEnv("LANGUAGE"))
        return languages;
    return chosen ? LanguageOf(chosen) : std::string();
}
}
