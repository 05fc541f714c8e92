// What the image-transfer driver reports to the update engine.
#pragma once

#include <cstdint>

class IITFinish
{
public:
    // The transfer has ended: ok after the instrument acknowledged it complete, false when it
    // failed (the driver has shown its own text). Raised exactly once per transfer.
    virtual void ITProtocolFinished(bool ok) = 0;
    // The start address of a loaded code image; the whole-image transfer never raises it.
    virtual void ITCodeLoaded(uint32_t address) = 0;

protected:
    ~IITFinish() = default;
};
