#include "cli/lib/DeviceChoice.h"
#include "i18n/Translate.h"

#include "cli/lib/os/Console.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBDeviceInfo.h"
#include "olvar/usb/USBDriver.h"
#include "olvar/usb/USBEvents.h"
#include "olvar/usb/USBMan.h"
#include "platform/Trace.h"
#include "update/UpdateEngine.h"

#include <charconv>

namespace Cli
{
namespace
{
constexpr const char* kProduct = CUpdateEngine::kProductName;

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

CCliSession::CDeviceChoice::CDeviceChoice(CCliSession& session, std::string wanted)
    : m_session(session), m_wanted(std::move(wanted))
{
    Bind(Olvar::USB::EVT_DEVICE_ARRIVED, &CDeviceChoice::OnArrived, this);
}

void CCliSession::CDeviceChoice::Choose(const std::string& wanted)
{
    m_wanted = wanted;
    m_serial.clear();
}

void CCliSession::CDeviceChoice::OnArrived(Olvar::USB::CEvent& event)
{
    const int slot = event.GetValue();
    const Olvar::USB::CUSBMan& manager = *m_session.m_stack.factory->GetManager();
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
    const std::string path = m_session.PathOfSlot(slot);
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

std::string CCliSession::ListLine(const Listed& instrument) const
{
    const Olvar::USB::USBDeviceInfo& info = *instrument.info;
    return I18n::Fill(info.imageType == Olvar::USB::UpdateLoaderImageType ? _("%s  serial %s  %s  OS %s  in its update loader")
                                                                        : _("%s  serial %s  %s  OS %s"),
                      {instrument.path, info.serialNumber.ToStdString(), info.productName.ToStdString(),
                       Describe(info.osVersion, info.osBuild)});
}

int CCliSession::ChooseInstrument(RunOutcome& outcome)
{
    const std::vector<Listed> instruments = ConnectedInstruments();
    const auto take = [&](const Listed& chosen) {
        const std::string serial = chosen.info->serialNumber.ToStdString();
        m_choice->Choose(Usable(serial) ? serial : chosen.path);
        // Its arrival was held: it arrives again, now for the port.
        m_stack.factory->DeviceArrived(chosen.info->slotIndex);
        return kExitSuccess;
    };
    if (instruments.empty())
        return kExitSuccess; // gone again: the wait goes on
    if (instruments.size() == 1)
        return take(instruments.front());

    const std::string count = std::to_string(instruments.size());
    const bool terminal = Os::IsTerminal(stdin) && Os::IsTerminal(m_out);
    if (m_options.yes || !terminal)
    {
        outcome.severalInstruments = true;
        std::vector<std::string> next;
        for (const Listed& i : instruments)
            next.push_back("  " + ListLine(i));
        next.push_back(m_options.check ? _("What now: run this again with --device and the serial number (or path) of "
                                           "the one to check.")
                                       : _("What now: run this again with --device and the serial number (or path) of "
                                           "the one to update."));
        return Finish(outcome,
                      I18n::Fill(_("ERROR: %s %s instruments are connected; choose one with --device PATH or --device "
                                   "SERIAL:"),
                                 {count, kProduct}),
                      next);
    }

    m_progress.Line(I18n::Fill(_("%s %s instruments are connected:"), {count, kProduct}));
    for (size_t k = 0; k < instruments.size(); ++k)
        m_progress.Line("  " + std::to_string(k + 1) + ") " + ListLine(instruments[k]));
    for (;;)
    {
        const std::optional<std::string> answer =
            AskLine(I18n::Fill(m_options.check ? _("Which one should be checked? Enter 1 to %s (nothing cancels): ")
                                               : _("Which one should be updated? Enter 1 to %s (nothing cancels): "),
                               {count}));
        if (m_quit)
            return Interrupted({.imageChecked = true, .cancelled = true, .signal = m_signal});
        if (!answer || answer->empty())
        {
            outcome.cancelled = true;
            return Finish(outcome, _("Cancelled; nothing was changed."));
        }
        size_t number = 0;
        const char* end = answer->data() + answer->size();
        const auto [ptr, ec] = std::from_chars(answer->data(), end, number);
        if (ec == std::errc() && ptr == end && number >= 1 && number <= instruments.size())
        {
            const Listed& chosen = instruments[number - 1];
            m_progress.Line(
                I18n::Fill(_("Using the %s with serial %s."), {kProduct, chosen.info->serialNumber.ToStdString()}));
            return take(chosen);
        }
        m_progress.Line(I18n::Fill(_("Please enter a number from 1 to %s."), {count}));
    }
}
}
