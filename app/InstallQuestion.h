// Before the window installs an older OS than the instrument runs, it asks; an update to a
// newer OS, the same one again, or one whose versions are unknown goes on without a word.
#pragma once

#include <wx/string.h>

class CUpdateEngine;
class wxWindow;
namespace Olvar::USB
{
struct USBDeviceInfo;
}

// The question for this instrument, or empty when there is nothing to ask.
wxString InstallQuestion(const CUpdateEngine& engine, const Olvar::USB::USBDeviceInfo* info);

// Asks (modal, No the default) when there is something to ask; true: go on with the update.
bool AgreesToInstall(wxWindow* parent, const wxString& caption, const CUpdateEngine& engine,
                     const Olvar::USB::USBDeviceInfo* info);
