// Which devices a port accepts.
#pragma once

#include <cstdint>
#include <vector>

#include "olvar/usb/USBDeviceInfo.h"

namespace Olvar::USB
{
struct USBDeviceFilter
{
    static constexpr int32_t Any = -2;

    std::vector<int32_t> productIds; // Any accepts every product id
    int32_t mode = Any;

    // An entry of productIds is Any or the device's product id, and mode is Any or the
    // device's mode. An empty list accepts nothing.
    bool Matches(const USBDeviceInfo& info) const;
};
}
