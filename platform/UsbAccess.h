// What a user can do when this computer does not let them open the instrument: on Linux the
// device node belongs to root until the package's udev rule hands it to the user at the seat;
// on Windows the maker's driver is what opens it, so that driver must be installed (there is
// no udev rule: the directories are none and no rule is ever found).
#pragma once

#include <string>
#include <vector>

namespace Platform
{
// The rule's file name, as the package installs it.
inline constexpr const char* kUdevRuleName = "70-ostrel3.rules";

// Where udev reads rules from, the package's place first.
std::vector<std::string> UdevRuleDirectories();

// The installed rule's path, or empty when neither place has it.
std::string FindInstalledUdevRule();

// The explanation, a few lines: what is wrong, what gives access (the rule's name and where it
// goes, or that it is there but needs the instrument plugged in again), and what then.
// product: the instrument's name; again: how the user starts over ("start this program
// again").
std::vector<std::string> NoPermissionHelp(const std::string& product, const std::string& again,
                                          const std::string& installedRule);

// For an instrument that is plugged in but that no driver of ours can reach (on Windows: the
// maker's driver is not installed), a few lines: what is wrong (the first line, short enough
// for a status line), what to install and where it comes from, and what then.
std::vector<std::string> MissingDriverHelp(const std::string& product, const std::string& again);

// Why no instrument can be found when the system's notices of arriving devices could not be
// set up (on Windows: the hidden window that receives them could not be made); reason: the
// system's text, without its full stop.
std::string NotificationsNotStarted(const std::string& reason);
}
