// The connected instruments as the terminal front end names them: from the USB manager's slots,
// with the path the backend lists for each (what --device takes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Olvar::USB
{
class CUSBMan;
class IUSBBackend;
struct USBDeviceInfo;
}

namespace Cli
{
struct Listed
{
    std::string path;
    const Olvar::USB::USBDeviceInfo* info;
};

// The path the backend lists for the device in a slot ("" when none).
std::string PathOfSlot(const Olvar::USB::CUSBMan& manager, Olvar::USB::IUSBBackend& backend, int slot);
// The identified instruments, in slot order.
std::vector<Listed> ConnectedInstruments(const Olvar::USB::CUSBMan& manager, Olvar::USB::IUSBBackend& backend);
// "v3.14 (version 314, build 370)", or "unknown".
std::string DescribeOs(uint16_t version, uint16_t build);
// As --list shows it: path, serial number, product, OS.
std::string ListLine(const Listed& instrument);
}
