// The user's language for the program's texts, from the environment as the C library reads it:
// LC_ALL, then LC_MESSAGES, then LANG name the locale; LANGUAGE may list languages in order of
// preference (de:fr). Numbers, dates and sorting stay as they are (the C locale), so that what
// the programs write for scripts and files reads the same in every language.
#pragma once

#include <string>

namespace I18n
{
// Sets LC_MESSAGES and LC_CTYPE from the environment. The C library ignores LANGUAGE while the
// messages' locale is "C"; where no locale was chosen at all (none of LC_ALL, LC_MESSAGES, LANG
// set) and LANGUAGE names a language, and where the chosen locale is not installed, the two
// categories become "C.UTF-8", which lets LANGUAGE count (for a locale that is not installed,
// LANGUAGE is set to its language when it is unset).
// A locale chosen as "C" or "POSIX" keeps the program's English. Returns false then (and when
// nothing asks for a language), true when the program's texts are to follow a language.
bool FollowUserLocale();

// The languages asked for, in order ("de_DE:de"), as FollowUserLocale() left the environment;
// empty for the program's own English.
std::string PreferredLanguages();
}
