/*
 * Judges from the USB manager's records whether a device may be the instrument, and builds the
 * texts that tell the user why it is not offered. One test on interface class and product id
 * serves both the scan of the slots and the list of devices that got no slot. The holder texts
 * build on each other: a path gives holders, holders give names, and the names extend the
 * transport's own message.
 */
#include "update/UnusableInstrument.h"

#include "i18n/Translate.h"
#include "olvar/usb/USBBackend.h"
#include "olvar/usb/USBResult.h"
#include "platform/SystemError.h"
#include "update/UpdateEngine.h"
#include "update/UpdateStack.h"

bool MayBeTheInstrument(const Olvar::USB::UnusableDevice& device)
{
    using namespace Olvar::USB;
    // NoProductId passes as well as the instrument's own id, so only another interface class or a
    // differing id rules a device out.
    return device.interfaceClass == GenericClassGuid &&
           (device.productId == NoProductId || device.productId == Ostrel3ProductId);
}

bool AnyInstrumentConnected(const Olvar::USB::CUSBMan& manager)
{
    using namespace Olvar::USB;
    for (int slot = 0; slot < manager.GetSlotCount(); ++slot)
    {
        const USBDeviceInfo* info = manager.GetDeviceInfo(slot);
        if (!info)
            continue;
        if (InstrumentFilter().Matches(*info))
            return true;
        // A record that identification never filled keeps the mode of a new one.
        if (info->mode == -1 && MayBeTheInstrument({static_cast<uint8_t>(slot), {}, manager.GetInterfaceClass(slot),
                                                    false, NoProductId}))
            return true;
    }
    return false;
}

std::vector<Platform::DeviceHolder> HoldersOf(const std::string& path)
{
    const std::shared_ptr<Olvar::USB::IUSBBackend> backend = Olvar::USB::GetBackend();
    // Without a backend nobody can be asked; the empty list then makes HeldText leave the names
    // out.
    return backend ? Platform::ProgramsHolding(backend->DeviceNode(path)) : std::vector<Platform::DeviceHolder>{};
}

std::string NameHolders(const std::vector<Platform::DeviceHolder>& holders)
{
    std::string names;
    for (const Platform::DeviceHolder& holder : holders)
        names += (names.empty() ? "" : _(", ")) +
                 I18n::Fill(_("%s (process %s)"), {holder.name, std::to_string(holder.pid)});
    return names;
}

std::string HeldText(const std::vector<Platform::DeviceHolder>& holders)
{
    using Olvar::USB::USBResult;
    std::string text = Olvar::USB::GetResultText(USBResult{USBResult::AlreadyOpened, Platform::Err::Busy}).utf8_string();
    if (!holders.empty())
        text = I18n::Fill(_("%s: %s"), {text, NameHolders(holders)});
    return text;
}

std::string NotAnsweringText()
{
    return I18n::Fill(
        _("The %s is connected but does not answer. Unplug it, switch it off and on, and plug it in again."),
        {CUpdateEngine::kProductName});
}

std::vector<std::string> LeftOutInstruments(const Olvar::USB::CUSBMan& manager)
{
    using namespace Olvar::USB;
    std::vector<std::string> reasons;
    // A device without a slot is tested with NoProductId, so its interface class alone decides.
    for (const USBDeviceEntry& entry : manager.GetDevicesWithoutSlot())
        if (MayBeTheInstrument({CUSBMan::NoSlot, entry.path, entry.interfaceClass, false, NoProductId}))
            // TRANSLATORS: %1$s is the device's path, %2$s how many instruments the program serves.
            reasons.push_back(I18n::Fill(_("%1$s: left out, this program serves at most %2$s instruments at once"),
                                         {entry.path, std::to_string(manager.GetSlotCount())}));
    return reasons;
}
