#include "platform/UsbAccess.h"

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
    lines.push_back("This computer does not let you open the " + product +
                    ": your user has no permission to use it over USB.");
    if (installedRule.empty())
    {
        lines.push_back(std::string("The udev rule ") + kUdevRuleName +
                        ", which comes with this program, gives that permission.");
        lines.push_back("Its package installs it in " + UdevRuleDirectories()[0] +
                        "/; without the package, copy it to " + UdevRuleDirectories()[1] + "/ as root.");
        lines.push_back("After installing it, unplug the " + product + " and plug it in again, then " +
                        again + ".");
    }
    else
    {
        // The rule is there: it applies to an instrument plugged in after it was installed, and
        // only to the user at this computer's own screen and keyboard.
        lines.push_back("The udev rule that gives that permission is installed (" + installedRule +
                        "), but it applies only to an instrument plugged in after it was installed, "
                        "and only to the user logged in at this computer itself (not over a remote "
                        "login).");
        lines.push_back("Unplug the " + product + " and plug it in again, then " + again + ".");
    }
    return lines;
}
}
