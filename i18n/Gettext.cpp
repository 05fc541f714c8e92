#include "i18n/Gettext.h"

#include "i18n/Translate.h"
#include "i18n/UserLocale.h"

#include <libintl.h>

namespace I18n
{
namespace
{
const char* CatalogText(const char* msgid) { return dgettext(kDomain, msgid); }
}

void UseGettext(const std::string& localeFolder)
{
    if (!FollowUserLocale())
        return;
    bindtextdomain(kDomain, localeFolder.c_str());
    // The lookup's texts are UTF-8 whatever the locale's character set.
    bind_textdomain_codeset(kDomain, "UTF-8");
    textdomain(kDomain);
    SetLookup(&CatalogText);
}
}
