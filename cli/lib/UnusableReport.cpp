/*
 * Reports instruments that are connected but cannot be used, as the USB manager finds them. Watch
 * subscribes to the manager, and OnUnusable tells held devices from silent ones, says so through
 * Say and sets the flag that Any and WhatNow read. m_said collects the texts dealt with, so that
 * neither this class nor a caller asking Said repeats them.
 */
#include "cli/lib/UnusableReport.h"
#include "i18n/Translate.h"

#include "olvar/usb/USBMan.h"
#include "update/UnusableInstrument.h"
#include "update/UpdateEngine.h"

#include <algorithm>

namespace Cli
{
namespace
{
const std::string kProduct = CUpdateEngine::kProductName;
}

void CUnusableReport::Watch(Olvar::USB::CUSBMan& manager)
{
    // The watcher keeps a bare pointer to this report, which must live as long as the manager may
    // call it.
    manager.SetUnusableWatcher([this](const Olvar::USB::UnusableDevice& device) { OnUnusable(device); });
}

void CUnusableReport::OnUnusable(const Olvar::USB::UnusableDevice& device)
{
    if (device.held)
    {
        const std::vector<Platform::DeviceHolder> holders = HoldersOf(device.path);
        // Kept before the device is judged, so Named can give the holders even for a device that
        // is not taken for the instrument.
        m_heldText = HeldText(holders);
        if (!MayBeTheInstrument(device))
            return;
        m_held = true;
        const std::string names = NameHolders(holders);
        Say(names.empty() ? I18n::Fill(_("The %1$s is connected, but another program holds it. Close that program, "
                                         "then unplug the %1$s and plug it in again."),
                                       {kProduct})
                          : I18n::Fill(_("The %1$s is connected, but another program holds it: %2$s. Close that "
                                         "program, then unplug the %1$s and plug it in again."),
                                       {kProduct, names}));
        // The transport's wording counts as said too, although the line shown was worded
        // differently.
        m_said.push_back(m_heldText);
        return;
    }
    if (!MayBeTheInstrument(device))
        return;
    m_notAnswering = true;
    Say(NotAnsweringText());
}

void CUnusableReport::Say(const std::string& text)
{
    if (m_quiet || Said(text))
        return;
    m_said.push_back(text);
    m_progress.Error(text);
}

std::string CUnusableReport::Named(const std::string& text) const
{
    // Only the text without holders is replaced; other errors, or a time before any held device,
    // give the text back unchanged.
    return text == HeldText({}) && !m_heldText.empty() ? m_heldText : text;
}

bool CUnusableReport::Said(const std::string& text) const
{
    return std::find(m_said.begin(), m_said.end(), text) != m_said.end();
}

std::string CUnusableReport::WhatNow() const
{
    // A held device decides the advice even when another one did not answer.
    if (m_held)
        return I18n::Fill(_("What now: close the program that holds the %s, unplug the instrument and plug it in "
                            "again, then run this again."),
                          {kProduct});
    return I18n::Fill(_("What now: unplug the %s, switch it off and on, plug it in again, then run this again."),
                      {kProduct});
}
}
