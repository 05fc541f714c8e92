// How the USB manager reports devices to the device factory.
#pragma once

#include "olvar/usb/USBResult.h"

namespace Olvar::USB
{
// DeviceArrived and DeviceRemoved run on the main thread; Error on the main thread or on the
// interrupt listener thread (a failed wait), so it must only post.
class IFactoryCallback
{
public:
    virtual ~IFactoryCallback() = default;
    // A new device has a slot and was identified.
    virtual void DeviceArrived(int slot) = 0;
    // The slot's device is gone and the slot was released.
    virtual void DeviceRemoved(int slot) = 0;
    // A failure that belongs to no open stream. The pointer is valid during the call only.
    virtual void Error(const USBResult* result) = 0;
};
}
