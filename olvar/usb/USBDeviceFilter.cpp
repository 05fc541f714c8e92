/*
 * Tests a device record against a filter: one fitting product id is enough, but the mode must fit
 * too.
 */
#include "olvar/usb/USBDeviceFilter.h"

#include <algorithm>

namespace Olvar::USB
{
bool USBDeviceFilter::Matches(const USBDeviceInfo& info) const
{
    const bool product = std::any_of(productIds.begin(), productIds.end(), [&](int32_t id) {
        return id == Any || id == info.productId;
    });
    return product && (mode == Any || mode == info.mode);
}
}
