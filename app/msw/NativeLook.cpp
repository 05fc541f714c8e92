// The toolkit's Windows port: the program's icon resource, a progress bar drawn in the
// layout's colours, and what a screen reader is told (Microsoft Active Accessibility).
#include "app/NativeLook.h"

#include <wx/access.h>
#include <wx/gauge.h>
#include <wx/window.h>

#include <windows.h>
#include <commctrl.h>
#include <uxtheme.h>

#include <map>
#include <string>

namespace NativeLook
{
namespace
{
struct Told
{
    wxString name;
    std::string role;
};

// What the program has said about each control, until the control is destroyed.
std::map<const wxWindow*, Told>& Spoken()
{
    static std::map<const wxWindow*, Told> told;
    return told;
}

#if wxUSE_ACCESSIBILITY
// Answers a screen reader's questions about the name from what the program told; everything
// else as the system's own object for the control does.
class CToldAccessible : public wxAccessible
{
public:
    explicit CToldAccessible(wxWindow* window) : wxAccessible(window) {}

    wxAccStatus GetName(int childId, wxString* name) override
    {
        const auto it = Spoken().find(GetWindow());
        if (childId != wxACC_SELF || it == Spoken().end() || it->second.name.empty())
            return wxACC_NOT_IMPLEMENTED;
        *name = it->second.name;
        return wxACC_OK;
    }
};
#endif

Told& TellAbout(wxWindow& window)
{
    auto [it, added] = Spoken().try_emplace(&window);
    if (added)
    {
        window.Bind(wxEVT_DESTROY, [&window](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == &window)
                Spoken().erase(&window);
            event.Skip();
        });
#if wxUSE_ACCESSIBILITY
        window.SetAccessible(new CToldAccessible(&window));
#endif
    }
    return it->second;
}

COLORREF ToColorRef(const wxColour& colour)
{
    return RGB(colour.Red(), colour.Green(), colour.Blue());
}
}

// The icon resource "APPICON" of the program, in the system's default icon size.
wxIcon ProgramIcon()
{
    return wxIcon("APPICON", wxBITMAP_TYPE_ICO_RESOURCE);
}

// The visual style draws a progress bar in the theme's colours only; without it (a blank
// theme name: an empty one still leaves Wine's theme on) the control takes its bar and
// background colours. A plain border lets an empty gauge be seen on a panel of the trough's
// colour; it is drawn in the system's window frame colour.
void PaintGauge(wxWindow& gauge, const wxColour& fill, const wxColour& trough)
{
    const HWND handle = static_cast<HWND>(gauge.GetHandle());
    if (handle == nullptr)
        return;
    SetWindowTheme(handle, L" ", L" ");
    SendMessageW(handle, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(ToColorRef(fill)));
    SendMessageW(handle, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(ToColorRef(trough)));
    const LONG_PTR style = GetWindowLongPtrW(handle, GWL_STYLE);
    SetWindowLongPtrW(handle, GWL_STYLE, style | WS_BORDER);
    SetWindowPos(handle, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    gauge.Refresh();
}

void SetAccessibleName(wxWindow& window, const wxString& name)
{
    TellAbout(window).name = name;
}

// The name told, or what the system's own object says: a control's label.
wxString GetAccessibleName(wxWindow& window)
{
    const auto it = Spoken().find(&window);
    if (it != Spoken().end() && !it->second.name.empty())
        return it->second.name;
    return window.GetLabel();
}

// The system gives each control its own role (a progress bar, a text); a role by name is
// remembered only for what the program asks back.
void SetAccessibleRole(wxWindow& window, const char* role)
{
    TellAbout(window).role = role ? role : "";
}

wxString GetAccessibleRole(wxWindow& window)
{
    const auto it = Spoken().find(&window);
    if (it != Spoken().end() && !it->second.role.empty())
        return wxString::FromUTF8(it->second.role);
    if (wxDynamicCast(&window, wxGauge))
        return "progress bar";
    return {};
}

// A new name, said: screen readers speak the name of an object whose name changes.
void Announce(wxWindow& window)
{
    if (const HWND handle = static_cast<HWND>(window.GetHandle()))
        NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, handle, OBJID_CLIENT, CHILDID_SELF);
}

bool IsFocusInWindow(wxWindow& window)
{
    return wxWindow::FindFocus() == &window;
}
}
