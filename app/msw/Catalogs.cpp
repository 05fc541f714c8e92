/*
 * Passes the catalogue folder unchanged to the shared wxWidgets translation setup.
 */
#include "app/Catalogs.h"

#include "i18n/WxCatalog.h"

void NativeStart::UseCatalogs(const wxString& folder) { I18n::UseWxTranslations(folder); }
