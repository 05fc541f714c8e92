/*
 * Finds out whether a list of UTF-16LE hardware ids names a given USB vendor. The list is cut at
 * its zeros into a fixed window, and each id that fits is matched against the prefix and four
 * hexadecimal digits; the first match ends the search.
 */
#include "backends/windriver/HardwareIds.h"

namespace Backends::WinDriver
{
namespace
{
int HexValue(uint16_t unit)
{
    if (unit >= '0' && unit <= '9')
        return unit - '0';
    if (unit >= 'a' && unit <= 'f')
        return unit - 'a' + 10;
    if (unit >= 'A' && unit <= 'F')
        return unit - 'A' + 10;
    return -1;
}

uint16_t Upper(uint16_t unit)
{
    return unit >= 'a' && unit <= 'z' ? static_cast<uint16_t>(unit - 'a' + 'A') : unit;
}

bool NamesVendor(const uint16_t* id, size_t length, uint16_t vendorId)
{
    static constexpr char kPrefix[] = "USB\\VID_";
    constexpr size_t prefixLength = sizeof kPrefix - 1;
    if (length < prefixLength + 4)
        return false;
    for (size_t i = 0; i < prefixLength; ++i)
        if (Upper(id[i]) != static_cast<uint8_t>(kPrefix[i]))
            return false;
    unsigned value = 0;
    // Each digit shifts the value by four bits: "1234" gives 1, 18, 291 and 4660, which is 0x1234.
    for (size_t i = prefixLength; i < prefixLength + 4; ++i)
    {
        const int digit = HexValue(id[i]);
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value == vendorId && (length == prefixLength + 4 || id[prefixLength + 4] == '&');
}
}

bool HardwareIdsNameVendor(const uint8_t* bytes, size_t size, uint16_t vendorId)
{
    if (!bytes)
        return false;
    const size_t units = size / 2;
    // One id at a time, decoded into a small window; ids longer than it cannot be a USB id.
    constexpr size_t kLongest = 200;
    uint16_t id[kLongest];
    size_t length = 0;
    bool tooLong = false;
    // Runs one step past the last whole unit, where a zero is supplied, so that an unterminated
    // last id is still checked. With size 25, units is 12 and byte 24 is never read.
    for (size_t i = 0; i <= units; ++i)
    {
        const uint16_t unit = i < units ? static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8) : 0;
        if (unit != 0)
        {
            if (length < kLongest)
                id[length++] = unit;
            else
                tooLong = true;
            continue;
        }
        if (length == 0 && !tooLong)
            return false; // the list's end
        if (!tooLong && NamesVendor(id, length, vendorId))
            return true;
        length = 0;
        tooLong = false;
    }
    return false;
}
}
