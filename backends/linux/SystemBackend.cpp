// On Linux the system's instruments are reached through libusb.
#include "backends/SystemBackend.h"

#include "backends/libusb/LibusbBackend.h"

namespace Backends
{
CreatedBackend CreateSystemBackend()
{
    Libusb::CreatedBackend created = Libusb::CreateBackend();
    return {std::move(created.backend), std::move(created.error)};
}

std::string NoUsbOnThisSystem()
{
    return Libusb::NoUsbOnThisSystem();
}

const char* SystemBackendName()
{
    return "libusb";
}
}
