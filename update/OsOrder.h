// Whether the OS this program carries is newer than, the same as or older than the one the
// connected instrument runs: the one decision every front end makes before it installs, so
// that no front end replaces a newer OS, or reinstalls the same one, without being told to.
#pragma once

#include <cstdint>

class CUpdateEngine;
namespace Olvar::USB
{
struct USBDeviceInfo;
}

// The carried image against the instrument's OS. Unknown: the instrument did not tell its
// version, or it waits in its update loader (whose versions are not its OS's).
enum class OsOrder
{
    Unknown,
    Newer,
    Same,
    Older,
};

OsOrder CompareOs(uint16_t imageVersion, uint16_t imageBuild, uint16_t osVersion, uint16_t osBuild,
                  bool inLoader);
// From what the engine has read of the connected instrument; info is the port's record (null
// when none is connected).
OsOrder CompareCarriedOs(const CUpdateEngine& engine, const Olvar::USB::USBDeviceInfo* info);
