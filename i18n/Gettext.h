// The terminal program's catalogs: GNU gettext, the C library's own.
#pragma once

#include <string>

namespace I18n
{
// Follows the user's language (FollowUserLocale), binds the text domain kDomain to
// localeFolder (<prefix>/share/locale) in UTF-8, and installs gettext as the lookup. Under a
// "C" locale nothing is installed: the program speaks its English.
void UseGettext(const std::string& localeFolder);
}
