/*
 * Starts wxWidgets' translations on the installed catalog folder, without a UTF-8 step.
 */
#include "cli/lib/os/Catalogs.h"

#include "i18n/WxCatalog.h"

void Cli::Os::UseCatalogs() { I18n::UseWxTranslations(I18n::InstalledCatalogFolder()); }
