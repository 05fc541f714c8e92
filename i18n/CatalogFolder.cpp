#include "i18n/WxCatalog.h"

#include <wx/utils.h>

namespace I18n
{
wxString CatalogFolder()
{
    // A test seam: the tests' own programs live elsewhere in the build tree.
    wxString folder;
    if (wxGetEnv("OSTREL_CATALOG_FOLDER", &folder) && !folder.empty())
        return folder;
    return InstalledCatalogFolder();
}
}
