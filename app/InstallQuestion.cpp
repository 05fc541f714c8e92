#include "app/InstallQuestion.h"

#include "i18n/Tr.h"
#include "update/OsOrder.h"
#include "update/UpdateEngine.h"

#include <wx/msgdlg.h>

namespace
{
// "v3.16 (build 402)": the build too, since two builds of one version differ only there.
wxString VersionAndBuild(uint16_t version, uint16_t build)
{
    return wxString::Format(Tr("v%u.%02u (build %u)"), version / 100u, version % 100u, static_cast<unsigned>(build));
}
}

wxString InstallQuestion(const CUpdateEngine& engine, const Olvar::USB::USBDeviceInfo* info)
{
    const wxString product = CUpdateEngine::kProductName;
    // The same OS again is what Update does after a completed update and a replug: no
    // question. A downgrade is not what Update promises.
    if (CompareCarriedOs(engine, info) != OsOrder::Older)
        return {};
    const wxString installed = VersionAndBuild(engine.GetOsVersion(), engine.GetOsBuild());
    const wxString carried = VersionAndBuild(engine.GetImageVersion(), engine.GetImageBuild());
    // TRANSLATORS: %1$s the instrument, %2$s its OS, %3$s the older OS this program carries.
    return wxString::Format(Tr("The %1$s runs OS %2$s, which is newer than %3$s in this program.\n\nReplace "
                               "it with the older OS %3$s?"),
                            product, installed, carried);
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
