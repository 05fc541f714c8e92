// The dialog for eyes that see little, for screen readers and for the keyboard.
#include "app/ImageTransferFrame.h"
#include "i18n/Tr.h"

#include "app/NativeLook.h"
#include "update/UpdateEngine.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

namespace
{
// Text on the panel's red (#b31515): white reaches a contrast of 6.9:1, the theme's dark grey
// only 1.8:1.
const wxColour kTextOnPanel(0xff, 0xff, 0xff);

wxString OneLine(wxString text)
{
    text.Replace("\r\n", " ");
    text.Replace("\n", " ");
    return text;
}

wxString OsVersionName(const wxString& text)
{
    return wxString::FromUTF8(I18n::Fill(_("OS in this program: %s"), {OneLine(text).utf8_string()}));
}
}

void CImageTransferFrame::MakeAccessible()
{
    if (m_osText)
    {
        m_osText->SetForegroundColour(kTextOnPanel);
        TellOsVersion(m_osText->GetLabelText());
    }
    if (m_statusText)
    {
        m_statusText->SetForegroundColour(kTextOnPanel);
        // Each new text is shown as a notification, which screen readers speak as it appears.
        NativeLook::SetAccessibleRole(*m_statusText, "notification");
        NativeLook::SetAccessibleName(*m_statusText, OneLine(m_statusText->GetLabelText()));
    }
    if (m_gauge)
    {
        // The layout's colours for the gauge: black bar on the panel's red.
        NativeLook::PaintGauge(*m_gauge, m_gauge->GetForegroundColour(), m_gauge->GetBackgroundColour());
        NativeLook::SetAccessibleName(*m_gauge, Tr("Update progress"));
    }
    if (auto* logo = wxDynamicCast(FindWindow(XRCID("ID_LOGO")), wxStaticBitmap))
        NativeLook::SetAccessibleName(*logo, CUpdateEngine::kProductName);
    if (m_updateButton)
        m_updateButton->SetDefault();
    PlaceKeyboard();
    Bind(wxEVT_CHAR_HOOK, &CImageTransferFrame::OnCharHook, this);
}

void CImageTransferFrame::TellStatus(const wxString& text)
{
    if (m_statusText == nullptr)
        return;
    // The label's own name would hold the line breaks of its wrapping. A text reported twice
    // in a row (the engine reports some through both operations) is said once.
    const wxString name = OneLine(text);
    if (name == NativeLook::GetAccessibleName(*m_statusText))
        return;
    NativeLook::SetAccessibleName(*m_statusText, name);
    NativeLook::Announce(*m_statusText);
}

void CImageTransferFrame::TellOsVersion(const wxString& text)
{
    if (m_osText)
        NativeLook::SetAccessibleName(*m_osText, OsVersionName(text));
}

// The keyboard is on the Update button whenever it can be pressed, so that Return presses it
// and a screen reader says what it reads. A disabled button loses the keyboard, and a window
// where nothing has it gets no keys at all (not even Escape): meanwhile the panel has it.
void CImageTransferFrame::PlaceKeyboard()
{
    if (m_updateButton == nullptr)
        return;
    auto* panel = wxDynamicCast(m_updateButton->GetParent(), wxPanel);
    if (panel == nullptr)
        return;
    if (m_updateButton->IsEnabled())
    {
        m_updateButton->SetDefault();
        m_updateButton->SetFocus();
        panel->SetCanFocus(false);  // Tab goes to the button only
    }
    else
    {
        panel->SetCanFocus(true);
        panel->SetFocusIgnoringChildren();
    }
}

// Escape is the close box: during an update the question before quitting comes all the same.
void CImageTransferFrame::OnCharHook(wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_ESCAPE && event.GetModifiers() == wxMOD_NONE)
    {
        Close();
        return;
    }
    event.Skip();
}
