#include "app/InstallQuestion.h"

#include "update/OsOrder.h"
#include "update/UpdateEngine.h"

#include <wx/msgdlg.h>

namespace
{
// "v3.16 (build 402)": the build too, since two builds of one version differ only there.
wxString VersionAndBuild(uint16_t version, uint16_t build)
{
    return wxString::Format("v%u.%02u (build %u)", version / 100u, version % 100u, static_cast<unsigned>(build));
}
}

wxString InstallQuestion(const CUpdateEngine& engine, const Olvar::USB::USBDeviceInfo* info)
{
    const wxString product = CUpdateEngine::kProductName;
    const wxString installed = VersionAndBuild(engine.GetOsVersion(), engine.GetOsBuild());
    const wxString carried = VersionAndBuild(engine.GetImageVersion(), engine.GetImageBuild());
    switch (CompareCarriedOs(engine, info))
    {
    case OsOrder::Same:
        return "The " + product + " already runs OS " + installed +
               ", the one this program carries.\n\nInstall it again?";
    case OsOrder::Older:
        return "The " + product + " runs OS " + installed + ", which is newer than " + carried +
               " in this program.\n\nReplace it with the older OS " + carried + "?";
    default:
        return {};
    }
}

bool AgreesToInstall(wxWindow* parent, const wxString& caption, const CUpdateEngine& engine,
                     const Olvar::USB::USBDeviceInfo* info)
{
    const wxString question = InstallQuestion(engine, info);
    if (question.empty())
        return true;
    wxMessageDialog box(parent, question, caption, wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    return box.ShowModal() == wxID_YES;
}
