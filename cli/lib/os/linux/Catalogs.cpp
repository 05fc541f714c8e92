/*
 * Starts gettext on the installed catalog folder, passed as UTF-8 text.
 */
#include "cli/lib/os/Catalogs.h"

#include "i18n/Gettext.h"
#include "i18n/WxCatalog.h"

void Cli::Os::UseCatalogs() { I18n::UseGettext(I18n::InstalledCatalogFolder().utf8_string()); }
