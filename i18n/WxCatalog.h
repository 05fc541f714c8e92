// The window program's catalogs: wxWidgets' translations, from the system's locale folder.
#pragma once

#include <wx/string.h>

namespace I18n
{
// Loads the catalogs of kDomain from localeFolder (<prefix>/share/locale) into the toolkit's
// translations, for the first of languages ("de:fr", as LANGUAGE lists them) that has one, or
// the system's language when languages is empty, and installs them as the lookup. The
// toolkit's own catalog is added as well, for its stock texts. Returns whether a catalog of
// ours was loaded.
bool UseWxTranslations(const wxString& localeFolder, const wxString& languages = {});

// Where the catalogs are: share/locale beside the program's own folder (<prefix>/bin ->
// <prefix>/share/locale, which also holds in the build tree), or in it (the Windows
// installer puts them there), else the install prefix's.
wxString InstalledCatalogFolder();
}
