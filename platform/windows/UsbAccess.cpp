// On Windows the instrument is reached through the maker's kernel driver: there is no udev rule
// to install, and what gives a program the instrument is that driver.
#include "platform/UsbAccess.h"

#include "i18n/Translate.h"

namespace Platform
{
namespace
{
constexpr const char* kDriverName = "Tavrin Generic USB Driver";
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
}
