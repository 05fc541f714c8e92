#include "app/Catalogs.h"

#include "i18n/UserLocale.h"
#include "i18n/WxCatalog.h"

// After the toolkit's start, which set the locale from the environment: where no locale was
// chosen but LANGUAGE was, GTK's own texts (the message boxes' buttons) follow it too.
void NativeStart::UseCatalogs()
{
    if (!I18n::FollowUserLocale())
        return;
    I18n::UseWxTranslations(I18n::CatalogFolder(), wxString::FromUTF8(I18n::PreferredLanguages()));
}
