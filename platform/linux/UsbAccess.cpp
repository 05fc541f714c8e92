#include "platform/UsbAccess.h"

#include "i18n/Translate.h"

#include <unistd.h>

namespace Platform
{
std::vector<std::string> UdevRuleDirectories()
{
    return {"/usr/lib/udev/rules.d", "/etc/udev/rules.d"};
}

std::string FindInstalledUdevRule()
{
    for (const std::string& directory : UdevRuleDirectories())
    {
        const std::string path = directory + "/" + kUdevRuleName;
        if (::access(path.c_str(), F_OK) == 0)
            return path;
    }
    return {};
}

std::vector<std::string> NoPermissionHelp(const std::string& product, const std::string& again,
                                          const std::string& installedRule)
{
    std::vector<std::string> lines;
    lines.push_back(
        I18n::Fill(_("This computer does not let you open the %s: your user has no permission to use it over USB."),
                   {product}));
    if (installedRule.empty())
    {
        lines.push_back(
            I18n::Fill(_("The udev rule %s, which comes with this program, gives that permission."), {kUdevRuleName}));
        lines.push_back(I18n::Fill(_("Its package installs it in %s/; without the package, copy it to %s/ as root."),
                                   {UdevRuleDirectories()[0], UdevRuleDirectories()[1]}));
        // TRANSLATORS: the second %s is what to do then ("run this again", "start this program
        // again"), translated on its own.
        lines.push_back(I18n::Fill(_("After installing it, unplug the %s and plug it in again, then %s."), {product, again}));
    }
    else
    {
        // The rule is there: it applies to an instrument plugged in after it was installed, and
        // only to the user at this computer's own screen and keyboard.
        lines.push_back(I18n::Fill(_("The udev rule that gives that permission is installed (%s), but it applies "
                                     "only to an instrument plugged in after it was installed, and only to the "
                                     "user logged in at this computer itself (not over a remote login)."),
                                   {installedRule}));
        lines.push_back(I18n::Fill(_("Unplug the %s and plug it in again, then %s."), {product, again}));
    }
    return lines;
}

// The kernel's own USB driver serves every device here: nothing is ever missing, and the text
// only says what a user could check.
std::vector<std::string> MissingDriverHelp(const std::string& product, const std::string& again)
{
    return {
        I18n::Fill(_("The %s is connected, but its USB driver is not installed."), {product}),
        I18n::Fill(_("Unplug the %s and plug it in again, then %s."), {product, again}),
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
