// The dialog's controls as the tests reach them, and the user's two gestures on it.
#pragma once

#include "app/ImageTransferFrame.h"
#include "tests/support/FailingResources.h"
#include "support/Gui.h"

#include <string>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>
#include <wx/xrc/xmlres.h>

namespace TestSupport
{
inline const wxString kTitle = "Vorla Ostrel 3 OS Update";
inline const std::string kConnectText = "Please connect your Vorla Ostrel 3 to the USB port.";

// Null when the layout has no such control.
template <typename T> T* Control(wxWindow& w, const char* id)
{
    return dynamic_cast<T*>(w.FindWindow(XRCID(id)));
}
inline wxStaticText* OsLine(wxWindow& w) { return Control<wxStaticText>(w, "ID_OS_STATIC_TEXT"); }
inline wxStaticText* StatusLine(wxWindow& w) { return Control<wxStaticText>(w, "ID_STATIC_TEXT"); }
inline wxButton* UpdateButton(wxWindow& w) { return Control<wxButton>(w, "ID_UPDATE_BUTTON"); }
inline wxGauge* Gauge(wxWindow& w) { return Control<wxGauge>(w, "ID_PROGRESS_BAR"); }

// The status line wraps long texts onto more lines; compare the text itself.
inline std::string StatusText(wxWindow& w)
{
    const wxStaticText* line = StatusLine(w);
    if (line == nullptr)
        return "(no status line)";
    wxString text = line->GetLabelText();
    text.Replace("\n", " ");
    return text.ToStdString();
}

// Created as OnInit creates it, destroyed through the toolkit at the end of each test.
inline CImageTransferFrame* NewDialog(const FrameSetup& setup = {})
{
    auto* frame = new CImageTransferFrame(kTitle, wxDefaultPosition, wxDefaultSize, setup);
    frame->Show(true);
    return frame;
}

// A click as the button sends it (also on a disabled button, which a user cannot click).
inline void Click(wxButton& button)
{
    wxCommandEvent click(wxEVT_BUTTON, button.GetId());
    click.SetEventObject(&button);
    button.GetEventHandler()->ProcessEvent(click);
}

inline bool AllWindowsGone(std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    return RunUntil([] { return wxTopLevelWindows.empty(); }, timeout);
}
}
