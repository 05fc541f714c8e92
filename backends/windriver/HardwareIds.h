// The hardware ids the system keeps for a USB device: a list of UTF-16LE texts, each ended by
// a zero, the list ended by an empty one ("USB\VID_xxxx&PID_yyyy&REV_zzzz", "USB\VID_xxxx&PID_yyyy").
// Read from bytes the system hands over, which need not be well formed: no Windows types here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Backends::WinDriver
{
// True when one of the ids names a device of vendorId ("USB\VID_" and four hexadecimal digits,
// either case, then "&" or the id's end). Reads no byte past size; an odd last byte, a list or
// an id without its end are taken as ending there.
bool HardwareIdsNameVendor(const uint8_t* bytes, size_t size, uint16_t vendorId);
}
