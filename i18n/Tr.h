// Tr(): a marked text as a wxString, for the layers that build their texts with wxWidgets.
#pragma once

#include "i18n/Translate.h"

#include <wx/string.h>

// The lookup gives UTF-8; a wxString made from a plain char* would follow the C library's
// locale, which is ASCII-only under "C".
inline wxString Tr(const char* msgid) { return wxString::FromUTF8(I18n::Translate(msgid)); }
