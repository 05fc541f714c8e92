// How the USB manager reports a slot's I/O to the stream that opened the slot.
#pragma once

#include <cstdint>

#include "olvar/usb/USBResult.h"

namespace Olvar::USB
{
// The pointers are valid only during the call; the callee copies what it keeps. OnRead,
// OnWrite and OnError run on the completion thread, OnInterrupt on the listener thread,
// OnClose on the main thread. None of them may wait for the main thread.
class IStreamCallback
{
public:
    virtual ~IStreamCallback() = default;
    // An interrupt packet, or a failure to fetch one (no data then).
    virtual void OnInterrupt(const USBResult* result, const uint8_t* data, uint32_t length) = 0;
    // A bulk read completed with data (the result may still be a failure, code 7).
    virtual void OnRead(const USBResult* result, const uint8_t* data, uint32_t length) = 0;
    // A bulk write completed; context and writeId as the write was started with (context
    // nullptr for a synchronous write).
    virtual void OnWrite(const USBResult* result, uint32_t bytesWritten, void* context,
                         int32_t writeId) = 0;
    // A failure not tied to a transfer's data.
    virtual void OnError(const USBResult* result) = 0;
    // The slot's device is gone.
    virtual void OnClose() = 0;
};
}
