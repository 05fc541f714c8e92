// The demo's desk: an in-process USB bus installed as the process's USB backend, and one
// virtual Vorla Ostrel 3 that can be plugged in (now or a moment later) and pulled out again.
// The demo program and the dialog's tests both use it.
//
// Install the bench before the dialog creates its factory, and destroy the dialog before the
// bench: the manager holds handles on the bus until it is gone.
#pragma once

#include "backends/virtual/VirtualBus.h"
#include "instrument/Settings.h"
#include "instrument/VirtualInstrument.h"

#include <chrono>
#include <memory>
#include <wx/event.h>
#include <wx/timer.h>

class CDemoBench : public wxEvtHandler
{
public:
    // Makes the bus and installs it as the process's USB backend; the instrument is not
    // plugged in yet.
    CDemoBench(Instrument::Settings settings, Backends::Virtual::Timeline timeline);
    // Pulls the instrument's cable and takes the bus down (and out of the process).
    ~CDemoBench() override;
    CDemoBench(const CDemoBench&) = delete;
    CDemoBench& operator=(const CDemoBench&) = delete;

    // The cable goes in: the first time the instrument powers on, later it starts again as on
    // power-on, with what its flash holds.
    void PlugIn();
    // The same, from the main loop after the delay.
    void PlugInAfter(std::chrono::milliseconds delay);
    // The cable comes out.
    void Unplug();
    // Whether the cable is in (the instrument may be off the bus for a reboot all the same).
    bool IsCableIn() const { return m_cableIn; }

    // nullptr until first plugged in.
    std::shared_ptr<Instrument::CVirtualInstrument> GetInstrument() const { return m_instrument; }
    const Instrument::Settings& GetSettings() const { return m_settings; }
    Backends::Virtual::CVirtualBus& GetBus() { return *m_bus; }

private:
    void OnPlugTimer(wxTimerEvent& event);

    const Instrument::Settings m_settings;
    std::shared_ptr<Backends::Virtual::CVirtualBus> m_bus;
    std::shared_ptr<Instrument::CVirtualInstrument> m_instrument;
    bool m_cableIn = false;
    wxTimer m_plugTimer;
};
