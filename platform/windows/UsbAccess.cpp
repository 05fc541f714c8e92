// On Windows the instrument is reached through the maker's kernel driver: there is no udev rule
// to install, and what gives a program the instrument is that driver.
#include "platform/UsbAccess.h"

#include "i18n/Translate.h"

namespace Platform
{
namespace
{
constexpr const char* kDriverName = "Tavrin Generic USB Driver";
constexpr const char* kMaker = "Tavrin";
}

std::vector<std::string> UdevRuleDirectories()
{
    return {};
}

std::string FindInstalledUdevRule()
{
    return {};
}

std::vector<std::string> NoPermissionHelp(const std::string& product, const std::string& again,
                                          const std::string&)
{
    return {
        I18n::Fill(_("This computer does not let you open the %s over USB."), {product}),
        I18n::Fill(_("This program reaches it through the maker's driver, the %s: install that driver (or install "
                     "it again) with an administrator's rights."),
                   {kDriverName}),
        I18n::Fill(_("After installing it, unplug the %s and plug it in again, then %s."), {product, again}),
    };
}

std::vector<std::string> MissingDriverHelp(const std::string& product, const std::string& again)
{
    return {
        I18n::Fill(_("The %s is connected, but its USB driver is not installed."), {product}),
        // TRANSLATORS: the first %s is the driver's name, the second the maker's.
        I18n::Fill(_("This program reaches it through the maker's driver, the %s, which this program's setup does "
                     "not install. It comes from %s, the maker of the instrument: get it from their support pages "
                     "or from your dealer, and install it with an administrator's rights."),
                   {kDriverName, kMaker}),
        I18n::Fill(_("After installing it, unplug the %s and plug it in again, then %s."), {product, again}),
    };
}

std::string NotificationsNotStarted(const std::string& reason)
{
    // TRANSLATORS: %s is the system's reason.
    return I18n::Fill(_("USB notifications could not be started: the window that receives them could not be made "
                        "(%s). Without them no instrument can be found."),
                      {reason});
}
}
