/*
 * Polls the bench from a timer and copies what it finds into two text lines, a gauge and the cable
 * button. ShowRecord does all the showing: the constructor, the timer and the button's handler go
 * through it, so the window keeps no state of its own beside its controls. The button acts on the
 * bench, and the window then reads the result back from there. The Get methods return what the
 * controls hold, which is the state at the last ShowRecord.
 */
#include "app/demo/InstrumentDisplayFrame.h"

#include "app/demo/DemoBench.h"
#include "instrument/Scenarios.h"

#include <algorithm>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace
{
constexpr int kRefreshMs = 100;
const wxColour kScreenBack(24, 40, 30);
const wxColour kScreenText(170, 240, 160);

// The version holds major times 100 plus minor: 316 gives "v3.16", and 305 gives "v3.05" thanks to
// the two-digit minor.
wxString VersionText(uint16_t version, uint16_t build)
{
    return wxString::Format("v%d.%02d, build %d", version / 100, version % 100, build);
}

// Empty for a name that is not in the list; the caller then leaves the description out.
wxString ScenarioDescription(const std::string& name)
{
    for (const Instrument::ScenarioInfo& info : Instrument::ScenarioList())
        if (info.name == name)
            return wxString::FromUTF8(info.description.data(), info.description.size());
    return wxString();
}
}

CInstrumentDisplayFrame::CInstrumentDisplayFrame(wxWindow* parent, CDemoBench& bench)
    : wxFrame(parent, wxID_ANY, "Virtual Vorla Ostrel 3", wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX, "instrument"),
      m_bench(bench),
      m_timer(this)
{
    auto* panel = new wxPanel(this);

    // The instrument's own screen.
    auto* screen = new wxPanel(panel);
    screen->SetBackgroundColour(kScreenBack);
    // Both lines have a fixed width and do not resize themselves, so changing texts leave the
    // layout alone.
    m_state = new wxStaticText(screen, wxID_ANY, wxString(), wxDefaultPosition, wxSize(260, -1),
                               wxST_NO_AUTORESIZE, "instrument-state");
    m_text = new wxStaticText(screen, wxID_ANY, wxString(), wxDefaultPosition, wxSize(260, -1),
                              wxST_NO_AUTORESIZE, "instrument-text");
    m_text->SetFont(m_text->GetFont().Bold());
    for (wxStaticText* line : {m_state, m_text})
        line->SetForegroundColour(kScreenText);
    // The range of 100 goes with the limit ShowRecord puts on the value.
    m_gauge = new wxGauge(screen, wxID_ANY, 100, wxDefaultPosition, wxSize(260, 12),
                          wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, "instrument-gauge");
    auto* screenSizer = new wxBoxSizer(wxVERTICAL);
    screenSizer->Add(m_state, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    screenSizer->Add(m_text, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    screenSizer->Add(m_gauge, 0, wxALL, 8);
    screen->SetSizer(screenSizer);

    const std::string& scenario = bench.GetSettings().scenario;
    wxString about = wxString::Format("Scenario \"%s\"", wxString::FromUTF8(scenario));
    const wxString description = ScenarioDescription(scenario);
    if (!description.empty())
        about += ": " + description;
    auto* aboutLine = new wxStaticText(panel, wxID_ANY, about);
    // Breaks a long description into lines instead of letting it widen the window.
    aboutLine->Wrap(280);

    m_cable = new wxButton(panel, wxID_ANY, "Pull out the USB cable", wxDefaultPosition,
                           wxDefaultSize, 0, wxDefaultValidator, "cable-button");
    m_cable->Bind(wxEVT_BUTTON, &CInstrumentDisplayFrame::OnCable, this);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(screen, 0, wxEXPAND | wxALL, 8);
    sizer->Add(aboutLine, 0, wxLEFT | wxRIGHT, 8);
    sizer->Add(m_cable, 0, wxALIGN_RIGHT | wxALL, 8);
    panel->SetSizer(sizer);

    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(panel, 1, wxEXPAND);
    SetSizerAndFit(frameSizer);

    // Fills the controls at once; the first timer event comes only after kRefreshMs.
    ShowRecord();
    Bind(wxEVT_TIMER, &CInstrumentDisplayFrame::OnTimer, this, m_timer.GetId());
    m_timer.Start(kRefreshMs);
}

CInstrumentDisplayFrame::~CInstrumentDisplayFrame()
{
    m_timer.Stop();
}

void CInstrumentDisplayFrame::ShowRecord()
{
    wxString state;
    wxString text;
    int value = 0;
    const auto instrument = m_bench.GetInstrument();
    if (!instrument)
    {
        state = "Switched on, not connected yet";
    }
    else
    {
        // One copy of the record serves the whole pass, so that the state, text and value shown
        // come from the same reading.
        const Instrument::Record record = instrument->GetRecord();
        const Instrument::Settings& settings = m_bench.GetSettings();
        // The order matters: a pulled cable is tested first, so an instrument that is off the bus
        // counts as restarting only while its cable is in. What it runs is looked at last, when it
        // is known to be plugged.
        if (!m_bench.IsCableIn())
            state = "USB cable pulled out";
        else if (!record.plugged)
            state = "Restarting...";
        else if (record.running == Instrument::RunningImage::Loader)
            state = "Update loader " + VersionText(settings.loaderVersion, settings.loaderBuild);
        else
            state = "OS " + VersionText(record.reportedVersion, record.reportedBuild);
        // The host owns the text line and the bar only between its begin and end requests.
        if (record.display.open)
        {
            text = wxString::FromUTF8(record.display.text);
            // Limited while still unsigned: 250 becomes 100, and so does 4294967295, which as an
            // int could turn negative and slip under the limit.
            value = static_cast<int>(std::min<uint32_t>(record.display.value, 100));
        }
    }
    // Each control is set only when its content differs, which spares a repaint on ten passes a
    // second.
    if (m_state->GetLabelText() != state)
        m_state->SetLabelText(state);
    // The LabelText calls show an ampersand from the host as it is instead of taking it for a
    // keyboard mnemonic, and read it back the same way, so the comparison holds.
    if (m_text->GetLabelText() != text)
        m_text->SetLabelText(text);
    if (m_gauge->GetValue() != value)
        m_gauge->SetValue(value);
    // Before the first plug-in there is no instrument: the button keeps its first label and is
    // disabled, and the timer or another caller of the bench has to plug in first.
    const wxString cable = m_bench.IsCableIn() || !instrument ? "Pull out the USB cable"
                                                             : "Plug in the USB cable";
    if (m_cable->GetLabel() != cable)
        m_cable->SetLabel(cable);
    m_cable->Enable(static_cast<bool>(instrument));
}

wxString CInstrumentDisplayFrame::GetStateText() const
{
    return m_state->GetLabelText();
}

wxString CInstrumentDisplayFrame::GetDisplayText() const
{
    return m_text->GetLabelText();
}

int CInstrumentDisplayFrame::GetDisplayValue() const
{
    return m_gauge->GetValue();
}

void CInstrumentDisplayFrame::OnTimer(wxTimerEvent&)
{
    ShowRecord();
}

void CInstrumentDisplayFrame::OnCable(wxCommandEvent&)
{
    if (m_bench.IsCableIn())
        m_bench.Unplug();
    else
        m_bench.PlugIn();
    // Shows the new state and button label now, not at the next timer event.
    ShowRecord();
}
