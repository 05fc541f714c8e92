#include "app/LayoutResources.h"

#include "i18n/Translate.h"
#include "resources/ui/UiResources.h"

#include <memory>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/xrc/xmlres.h>

namespace
{
constexpr const char* kLogoFile = "XRC_resource/gui$ostrel3.bmp";
constexpr const char* kLayoutFile = "XRC_resource/gui$._gui.xrc";
constexpr const char* kLayoutUrl = "memory:XRC_resource/gui$._gui.xrc";
// The layout's labels, which the layout loader translates as it loads them (the status line's
// placeholder is replaced before the window is shown).
[[maybe_unused]] constexpr const char* kLayoutLabels[] = {N_("Update"), N_("Unknown OS and build")};

// The memory file system refuses (with an error message) to add a name twice.
void PutMemoryFile(const wxString& name, const void* data, size_t size)
{
    wxFileSystem fs;
    if (std::unique_ptr<wxFSFile>(fs.OpenFile("memory:" + name)))
        wxMemoryFSHandler::RemoveFile(name);
    wxMemoryFSHandler::AddFile(name, data, size);
}
}

void RegisterLayoutResources(const std::optional<std::string>& layout)
{
    if (!wxFileSystem::HasHandlerForPath(kLayoutUrl))
        wxFileSystem::AddHandler(new wxMemoryFSHandler);

    const auto logo = UiResources::Logo();
    PutMemoryFile(kLogoFile, logo.data(), logo.size());
    if (layout)
    {
        PutMemoryFile(kLayoutFile, layout->data(), layout->size());
    }
    else
    {
        const auto embedded = UiResources::Layout();
        PutMemoryFile(kLayoutFile, embedded.data(), embedded.size());
    }

    wxXmlResource* loader = wxXmlResource::Get();
    loader->Unload(kLayoutUrl);
    loader->Load(kLayoutUrl);
}

wxBitmapBundle LayoutLogo()
{
    const auto logo = UiResources::Logo();
    wxMemoryInputStream stream(logo.data(), logo.size());
    const wxImage image(stream, wxBITMAP_TYPE_BMP);
    return image.IsOk() ? wxBitmapBundle::FromBitmap(wxBitmap(image)) : wxBitmapBundle();
}
