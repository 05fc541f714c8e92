/*
 * Lists the connected instruments and turns their details into text for the user. The manager's
 * table gives the details by slot, while the path is looked up through the backend, so a listing
 * combines the two. The entries are then formatted line by line, with the OS described by the same
 * function that RunUpdate uses in its error.
 */
#include "cli/lib/InstrumentTable.h"
#include "update/DeviceText.h"

#include "i18n/Translate.h"
#include "olvar/usb/USBBackend.h"
#include "olvar/usb/USBDriver.h"
#include "olvar/usb/USBMan.h"
#include "update/UpdateEngine.h"
#include "update/UpdateStack.h"

namespace Cli
{
// Works backwards: lists the interfaces of each class and asks the manager which slot a path
// belongs to. The result is empty if no path leads to the slot, so callers must allow for that.
std::string PathOfSlot(const Olvar::USB::CUSBMan& manager, Olvar::USB::IUSBBackend& backend, int slot)
{
    for (const Olvar::USB::Guid& interfaceClass : Olvar::USB::EnumerationOrder)
    {
        std::vector<Olvar::USB::USBInterfaceEntry> entries;
        // A class that cannot be listed is skipped, as the slot may still turn up under another.
        if (backend.EnumerateInterfaces(interfaceClass, entries) != 0)
            continue;
        for (const Olvar::USB::USBInterfaceEntry& entry : entries)
            if (!entry.path.empty() && manager.FindSlotByPath(entry.path) == slot)
                return entry.path;
    }
    return {};
}

std::vector<Listed> ConnectedInstruments(const Olvar::USB::CUSBMan& manager, Olvar::USB::IUSBBackend& backend)
{
    std::vector<Listed> found;
    for (int slot = 0; slot < manager.GetSlotCount(); ++slot)
    {
        const Olvar::USB::USBDeviceInfo* info = manager.GetDeviceInfo(slot);
        if (info && InstrumentFilter().Matches(*info))
            found.push_back({PathOfSlot(manager, backend, slot), info});
    }
    return found;
}

std::string DescribeOs(uint16_t version, uint16_t build)
{
    if (version == CUpdateEngine::kNoVersion)
        return _("unknown");
    // TRANSLATORS: "v3.14 (version 314, build 370)".
    return I18n::Fill(_("%s (version %s, build %s)"), {CUpdateEngine::FormatVersionText(version, build).utf8_string(),
                                                       std::to_string(version), std::to_string(build)});
}

// Needs a non-null info, which ConnectedInstruments ensures by leaving out empty slots.
std::string ListLine(const Listed& instrument)
{
    const Olvar::USB::USBDeviceInfo& info = *instrument.info;
    // TRANSLATORS: one instrument of --list: path, serial number, product, OS; the columns are
    // two spaces apart.
    return I18n::Fill(info.imageType == Olvar::USB::UpdateLoaderImageType
                          ? _("%s  serial %s  %s  OS %s  in its update loader")
                          : _("%s  serial %s  %s  OS %s"),
                      {ShownDeviceText(instrument.path), ShownDeviceText(info.serialNumber.utf8_string()),
                       ShownDeviceText(info.productName.utf8_string()),
                       DescribeOs(info.osVersion, info.osBuild)});
}
}
