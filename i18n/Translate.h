// The texts users read, in their language. The layers that hold such texts mark them with _()
// (a UTF-8 const char*) or Tr() (i18n/Tr.h, a wxString), and texts kept in tables with N_(),
// translated where they are shown; a front end installs the catalog lookup once at start
// (i18n/Gettext.h for the terminal program, i18n/WxCatalog.h for the window). Without a lookup,
// and for a text its catalog lacks, a text is its English source, byte for byte.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace I18n
{
// The program's text domain: the catalogs are <locale folder>/<lang>/LC_MESSAGES/<domain>.mo.
inline constexpr const char* kDomain = "ostrel3-update";

// A catalog lookup: the translation of msgid in UTF-8, or msgid itself when there is none. The
// pointer it gives must stay valid while the program runs. Safe to call on any thread.
using Lookup = const char* (*)(const char* msgid);

// Installs the lookup (null: none, every text stays English).
void SetLookup(Lookup lookup);
// The text in the user's language (UTF-8); msgid itself without a lookup or a translation.
const char* Translate(const char* msgid);

// A text with its placeholders filled, for the layers that build std::strings: "%s" takes the
// next argument, "%N$s" the Nth (so that a translation can put them in another order and use
// one twice), "%%" is a percent sign. A placeholder without an argument is left as it is.
std::string Fill(std::string_view text, std::initializer_list<std::string_view> args);
}

// wxWidgets has its own _(), which would take its catalogs and not the front end's lookup.
#ifndef WXINTL_NO_GETTEXT_MACRO
#define WXINTL_NO_GETTEXT_MACRO 1
#endif
#undef _
#define _(text) ::I18n::Translate(text)
// Marks a text that is translated later, where it is shown (tables, constants).
#undef N_
#define N_(text) text
