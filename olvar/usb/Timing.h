// The program's waits below the window, as one value handed to the device factory (which
// gives it to the USB manager) and reaching the reply timers through the port. The product
// uses the defaults; a test that runs many updates shortens them.
#pragma once

#include <cstdint>

namespace Olvar::USB
{
struct Timing
{
    // Divides the 250 ms device-scan debounce and the grace after opening a slot (at least
    // 1 ms results).
    uint32_t delayDivisor = 1;
    // The pause before a device whose identification failed is tried again.
    int identifyRetryDelayMs = 1000;
    // Divides every reply period (and the pause after the last erase) of the protocol objects
    // on the port (at least 1 ms results).
    uint32_t replyPeriodDivisor = 1;
};
}
