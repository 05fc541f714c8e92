// On Windows the system's instruments are reached through the maker's driver.
#include "backends/SystemBackend.h"

#include "backends/windriver/DriverBackend.h"

namespace Backends
{
CreatedBackend CreateSystemBackend()
{
    WinDriver::CreatedBackend created = WinDriver::CreateBackend();
    return {std::move(created.backend), std::move(created.error)};
}

// The driver publishes a device only while one is plugged in, so an empty list cannot tell a
// missing driver from a missing instrument: the program asks for the instrument and waits.
std::string NoUsbOnThisSystem()
{
    return {};
}

const char* SystemBackendName()
{
    return "driver";
}
}
