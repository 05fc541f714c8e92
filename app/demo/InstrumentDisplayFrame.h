// The demo's second window: the virtual instrument as its owner would see it on the desk —
// what it runs, its own display (the text line and the progress bar the update loader lets
// the host drive) and its USB cable, which can be pulled out and plugged in again.
//
// It reads the instrument's record a few times a second; it never talks to the instrument's
// protocols. A child of the dialog, so that it goes when the dialog goes.
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

class CDemoBench;
class wxButton;
class wxGauge;
class wxStaticText;

class CInstrumentDisplayFrame : public wxFrame
{
public:
    // The bench must outlive the window.
    CInstrumentDisplayFrame(wxWindow* parent, CDemoBench& bench);
    ~CInstrumentDisplayFrame() override;

    // Reads the instrument's record and shows it (the timer calls it too).
    void ShowRecord();

    // What the window shows now.
    wxString GetStateText() const;
    wxString GetDisplayText() const;
    int GetDisplayValue() const;

private:
    void OnTimer(wxTimerEvent& event);
    void OnCable(wxCommandEvent& event);

    CDemoBench& m_bench;
    wxStaticText* m_state = nullptr;
    wxStaticText* m_text = nullptr;
    wxGauge* m_gauge = nullptr;
    wxButton* m_cable = nullptr;
    wxTimer m_timer;
};
