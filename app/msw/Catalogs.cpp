#include "app/Catalogs.h"

#include "i18n/WxCatalog.h"

void NativeStart::UseCatalogs() { I18n::UseWxTranslations(I18n::CatalogFolder()); }
