#include "i18n/WxCatalog.h"

#include "i18n/Translate.h"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/tokenzr.h>
#include <wx/translation.h>
#include <wx/utils.h>

#ifndef OSTREL_LOCALE_FOLDER
#error "the build gives OSTREL_LOCALE_FOLDER, the install prefix's share/locale"
#endif

namespace I18n
{
namespace
{
// The toolkit keeps its translations as wxStrings; the lookup gives UTF-8 that lives as long
// as the program, so each text is converted once and kept, apart for each language loaded.
std::mutex g_mutex;
std::list<std::unordered_map<std::string, std::string>> g_utf8{1};

const char* CatalogText(const char* msgid)
{
    wxTranslations* translations = wxTranslations::Get();
    if (!translations)
        return msgid;
    const wxString* text = translations->GetTranslatedString(wxString::FromUTF8(msgid), kDomain);
    if (!text)
        return msgid;
    const std::lock_guard<std::mutex> lock(g_mutex);
    auto [at, added] = g_utf8.back().try_emplace(msgid);
    if (added)
        at->second = text->utf8_string();
    return at->second.c_str();
}

// The first of the languages whose catalog is there ("de_DE" is served by "de").
wxString FirstAvailable(const wxArrayString& available, const wxString& languages)
{
    wxStringTokenizer each(languages, ":");
    while (each.HasMoreTokens())
    {
        const wxString language = each.GetNextToken();
        if (language.empty())
            continue;
        if (available.Index(language) != wxNOT_FOUND)
            return language;
        const wxString base = language.BeforeFirst('_');
        if (available.Index(base) != wxNOT_FOUND)
            return base;
    }
    return {};
}
}

bool UseWxTranslations(const wxString& localeFolder, const wxString& languages)
{
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_utf8.emplace_back();
    }
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(localeFolder);
    auto* translations = new wxTranslations;
    wxTranslations::Set(translations);
    if (languages.empty())
        translations->SetLanguage(wxLANGUAGE_DEFAULT);
    else
    {
        const wxString language = FirstAvailable(translations->GetAvailableTranslations(kDomain), languages);
        if (language.empty())
            return false;
        translations->SetLanguage(language);
    }
    translations->AddStdCatalog();
    if (!translations->AddCatalog(kDomain, wxLANGUAGE_ENGLISH_US))
        return false;
    SetLookup(&CatalogText);
    return true;
}

wxString InstalledCatalogFolder()
{
    // <prefix>/bin/program: <prefix>/share/locale; a program installed with its catalogs in
    // its own folder (the Windows installer): <folder>/share/locale.
    const wxFileName program(wxStandardPaths::Get().GetExecutablePath());
    for (const bool up : {true, false})
    {
        wxFileName beside(program.GetPath(), "");
        if (up)
            beside.RemoveLastDir();
        beside.AppendDir("share");
        beside.AppendDir("locale");
        if (beside.DirExists())
            return beside.GetPath();
    }
    return wxString::FromUTF8(OSTREL_LOCALE_FOLDER);
}
}
