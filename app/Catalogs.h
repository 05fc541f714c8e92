// The window program's catalogs, in the user's language, through the toolkit's translations:
// on GTK the language as the C library reads it (LC_ALL, LC_MESSAGES, LANG, LANGUAGE; a locale
// chosen as "C" keeps English), on Windows the user's language for programs. One
// implementation per port (app/gtk/, app/msw/); called once, before the window is made, with
// the folder that holds them (<prefix>/share/locale).
#pragma once

#include <wx/string.h>

namespace NativeStart
{
void UseCatalogs(const wxString& folder);
}
