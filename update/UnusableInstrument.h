// Why a connected Vorla Ostrel 3 is not offered, in the words both front ends use: it does not
// answer, or another program holds it (named where the system lets us read who).
#pragma once

#include "olvar/usb/USBMan.h"
#include "platform/DeviceHolders.h"

#include <string>
#include <vector>

// The device may be the instrument: it comes in the instrument's interface class and told no
// other product id.
bool MayBeTheInstrument(const Olvar::USB::UnusableDevice& device);

// A Vorla Ostrel 3 is connected, as far as the manager's scans tell: one identified as the
// instrument, or one not identified (yet) that may be it.
bool AnyInstrumentConnected(const Olvar::USB::CUSBMan& manager);

// The programs that hold the device at path, through the process's USB backend.
std::vector<Platform::DeviceHolder> HoldersOf(const std::string& path);

// "sleep (process 4242)", several joined with ", "; empty for none.
std::string NameHolders(const std::vector<Platform::DeviceHolder>& holders);

// The transport's own text for a held device, with the holders' names when known:
// "Device already opened by another application: sleep (process 4242)".
std::string HeldText(const std::vector<Platform::DeviceHolder>& holders);

// "The Vorla Ostrel 3 is connected but does not answer. Unplug it, switch it off and on, and
// plug it in again."
std::string NotAnsweringText();

// Why each device that may be the instrument was left out because every slot was taken:
// "1-9: left out, this program serves at most 20 instruments at once", in the order they came.
std::vector<std::string> LeftOutInstruments(const Olvar::USB::CUSBMan& manager);
