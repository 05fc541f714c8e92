/*
 * Ties the bus, the instrument and a one-shot timer together. The instrument is created by the
 * first PlugIn and kept through every Unplug, so a later PlugIn reuses the same object.
 */
#include "app/demo/DemoBench.h"

#include "olvar/usb/USBBackend.h"

CDemoBench::CDemoBench(Instrument::Settings settings, Backends::Virtual::Timeline timeline)
    : m_settings(std::move(settings)),
      m_bus(std::make_shared<Backends::Virtual::CVirtualBus>(timeline)),
      m_plugTimer(this)
{
    Bind(wxEVT_TIMER, &CDemoBench::OnPlugTimer, this, m_plugTimer.GetId());
    Olvar::USB::SetBackend(m_bus);
}

CDemoBench::~CDemoBench()
{
    m_plugTimer.Stop();
    if (m_instrument)
        m_instrument->Unplug();
    // The instrument's last user goes before the bus.
    m_instrument.reset();
    // Takes the backend out only while it is still this bench's bus; one installed since then
    // stays.
    if (Olvar::USB::GetBackend() == m_bus)
        Olvar::USB::SetBackend(nullptr);
    m_bus.reset();
}

void CDemoBench::PlugIn()
{
    // A plug-in by hand cancels the pending one, which would otherwise plug in a second time.
    m_plugTimer.Stop();
    m_cableIn = true;
    if (m_instrument)
        m_instrument->PlugIn();
    else
        m_instrument = Instrument::CVirtualInstrument::Plug(*m_bus, m_settings);
}

void CDemoBench::PlugInAfter(std::chrono::milliseconds delay)
{
    m_plugTimer.StartOnce(static_cast<int>(delay.count()));
}

void CDemoBench::Unplug()
{
    // Without this a pending timer would put the cable back in.
    m_plugTimer.Stop();
    m_cableIn = false;
    if (m_instrument)
        m_instrument->Unplug();
}

void CDemoBench::OnPlugTimer(wxTimerEvent&)
{
    PlugIn();
}
