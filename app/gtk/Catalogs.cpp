#include "app/Catalogs.h"

#include "i18n/UserLocale.h"
#include "i18n/WxCatalog.h"

// After the toolkit's start, which set the locale from the environment: where no locale was
// chosen but LANGUAGE was, GTK's own texts (the message boxes' buttons) follow it too.
void NativeStart::UseCatalogs(const wxString& folder)
{
    if (!I18n::FollowUserLocale())
        return;
    I18n::UseWxTranslations(folder, wxString::FromUTF8(I18n::PreferredLanguages()));
}
