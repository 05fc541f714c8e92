// What the toolkit leaves to the desktop's theme and its accessibility layer, set for one
// control: colours the theme would otherwise choose, and what a screen reader says about it.
// One implementation per port of the toolkit. In app/gtk/, for its GTK 3 port, the few GTK and
// ATK calls are looked up in the libraries the toolkit has loaded already, and each one that
// is missing leaves the control as the toolkit made it. In app/msw/, for its Windows port, the
// common controls and the system's accessibility events do it.
#pragma once

#include <wx/colour.h>
#include <wx/icon.h>
#include <wx/string.h>

class wxWindow;

namespace NativeLook
{
// The window's icon, the program's own: on Windows its icon resource "APPICON", elsewhere the
// picture compiled into the program. Not IsOk() when there is none.
wxIcon ProgramIcon();

// Draws a progress gauge with its bar in fill and its trough in trough, in every theme (the
// toolkit gives the theme's colours precedence over the window's own on a gauge).
void PaintGauge(wxWindow& gauge, const wxColour& fill, const wxColour& trough);

// The name a screen reader speaks for the control.
void SetAccessibleName(wxWindow& window, const wxString& name);
wxString GetAccessibleName(wxWindow& window);
// The role a screen reader gives the control, by its accessibility name ("notification").
void SetAccessibleRole(wxWindow& window, const char* role);
wxString GetAccessibleRole(wxWindow& window);

// Tells a screen reader that the control has something new to say (its name): screen
// readers speak a notification that is shown.
void Announce(wxWindow& window);

// The control is the one that takes the keyboard in its window (also while the window itself
// is not the active one).
bool IsFocusInWindow(wxWindow& window);
}
