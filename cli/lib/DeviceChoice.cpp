#include "cli/lib/DeviceChoice.h"

#include "cli/lib/InstrumentTable.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBDeviceInfo.h"
#include "olvar/usb/USBDriver.h"
#include "olvar/usb/USBEvents.h"
#include "olvar/usb/USBMan.h"
#include "platform/Trace.h"
#include "update/UpdateStack.h"

namespace Cli
{
namespace
{
// "PATH" or "PATH@ADDRESS" name the same place: an instrument that reboots comes back there.
std::string Place(const std::string& path)
{
    return path.substr(0, path.rfind('@'));
}

bool Usable(const std::string& serial)
{
    return !serial.empty() && serial != "(unknown)";
}

// From the manager's table alone: asking the backend for paths would add to what a recording
// replays.
size_t CountInstruments(const Olvar::USB::CUSBMan& manager)
{
    size_t count = 0;
    for (int slot = 0; slot < manager.GetSlotCount(); ++slot)
        if (const Olvar::USB::USBDeviceInfo* info = manager.GetDeviceInfo(slot); info && InstrumentFilter().Matches(*info))
            ++count;
    return count;
}
}

CDeviceChoice::CDeviceChoice(const Olvar::USB::CUSBMan& manager, Olvar::USB::IUSBBackend& backend, std::string wanted)
    : m_manager(manager), m_backend(backend), m_wanted(std::move(wanted))
{
    Bind(Olvar::USB::EVT_DEVICE_ARRIVED, &CDeviceChoice::OnArrived, this);
}

void CDeviceChoice::Choose(const std::string& wanted)
{
    m_wanted = wanted;
    m_serial.clear();
}

void CDeviceChoice::OnArrived(Olvar::USB::CEvent& event)
{
    const int slot = event.GetValue();
    const Olvar::USB::CUSBMan& manager = m_manager;
    const Olvar::USB::USBDeviceInfo* info = manager.GetDeviceInfo(slot);
    const std::string serial = info ? info->serialNumber.ToStdString() : std::string();
    if (m_wanted.empty())
    {
        // Every instrument present is identified in the same scan, before the first of them
        // arrives here: the count is whole.
        const bool instrument = info && InstrumentFilter().Matches(*info);
        if (m_settled || !instrument || (!m_held && CountInstruments(manager) < 2))
        {
            event.Skip();
            return;
        }
        m_held = true;
        Platform::Trace("several instruments: slot %d (serial %s) held until one is chosen", slot, serial.c_str());
        return;
    }
    const std::string path = PathOfSlot(m_manager, m_backend, slot);
    const bool chosen = (!path.empty() && Place(path) == Place(m_wanted)) || serial == m_wanted ||
                        (!m_serial.empty() && serial == m_serial);
    Platform::Trace("--device %s: slot %d (%s, serial %s) %s", m_wanted.c_str(), slot, path.c_str(), serial.c_str(),
                    chosen ? "taken" : "left alone");
    if (!chosen)
    {
        ++m_passed;
        return; // handled: the port never hears of it
    }
    if (m_serial.empty() && Usable(serial))
        m_serial = serial;
    event.Skip();
}
}
