// The hardware ids the system gives for a present USB device (a list of UTF-16LE texts), read
// by the Windows driver backend to tell a device of the maker's that has no driver. The reader
// has no Windows types, so it runs here as it runs there.
//
// Input: two bytes of vendor id (little-endian), then the property's bytes as the system
// returned them. The answer is checked against a plain reading of the same bytes.
#include "backends/windriver/HardwareIds.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
bool Reference(const uint8_t* bytes, size_t size, uint16_t vendorId)
{
    std::vector<std::u16string> ids(1);
    for (size_t i = 0; i + 1 < size; i += 2)
    {
        const auto unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0)
        {
            if (ids.back().empty())
                break;
            ids.emplace_back();
        }
        else
            ids.back().push_back(unit);
    }
    for (const std::u16string& id : ids)
    {
        if (id.empty() || id.size() > 200 || id.size() < 12)
            continue;
        std::string ascii;
        for (const char16_t unit : id)
            ascii.push_back(unit < 128 ? static_cast<char>(unit) : '?');
        for (size_t i = 0; i < 3; ++i)
            ascii[i] = static_cast<char>(ascii[i] >= 'a' && ascii[i] <= 'z' ? ascii[i] - 32 : ascii[i]);
        for (size_t i = 4; i < 7; ++i)
            ascii[i] = static_cast<char>(ascii[i] >= 'a' && ascii[i] <= 'z' ? ascii[i] - 32 : ascii[i]);
        if (ascii.compare(0, 8, "USB\\VID_") != 0 || (ascii.size() > 12 && ascii[12] != '&'))
            continue;
        const std::string hex = ascii.substr(8, 4);
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            continue;
        if (std::strtoul(hex.c_str(), nullptr, 16) == vendorId)
            return true;
    }
    return false;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const auto vendorId = static_cast<uint16_t>(data[0] | data[1] << 8);
    // A copy of exactly the property's size, so that a read past it is caught.
    const std::vector<uint8_t> property(data + 2, data + size);
    const bool found = Backends::WinDriver::HardwareIdsNameVendor(property.data(), property.size(), vendorId);
    if (found != Reference(property.data(), property.size(), vendorId))
        std::abort();
    return 0;
}
