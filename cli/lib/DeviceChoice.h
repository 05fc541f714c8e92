// Which of the connected instruments a run of the terminal front end uses: the one --device
// names, the only one, or the one the user picks when several are connected.
#pragma once

#include <wx/event.h>

#include <string>

namespace Olvar::USB
{
class CEvent;
class CUSBMan;
class IUSBBackend;
}

namespace Cli
{
// Stands before the port in the factory's chain. With a wanted path or serial number only that
// instrument reaches the port, and once taken it is followed by its serial number through its
// reboots, as it comes back at a new address. Without one, instruments go on as they come,
// unless several are connected before the run has its instrument: then they are held until
// the run chooses.
class CDeviceChoice : public wxEvtHandler
{
public:
    // manager and backend: what the arrivals come from; both outlive the choice.
    CDeviceChoice(const Olvar::USB::CUSBMan& manager, Olvar::USB::IUSBBackend& backend, std::string wanted);

    // Instruments left alone because they are not the wanted one.
    int Passed() const { return m_passed; }
    // Several instruments arrived and none is wanted: the run must choose.
    bool ChoiceAwaited() const { return m_held && m_wanted.empty(); }
    // From now on only this instrument (a path or a serial number) is taken.
    void Choose(const std::string& wanted);
    // The run has its instrument: later arrivals go on as they come.
    void Settle() { m_settled = true; }

private:
    void OnArrived(Olvar::USB::CEvent& event);

    const Olvar::USB::CUSBMan& m_manager;
    Olvar::USB::IUSBBackend& m_backend;
    std::string m_wanted;
    std::string m_serial;
    int m_passed = 0;
    bool m_held = false;
    bool m_settled = false;
};
}
