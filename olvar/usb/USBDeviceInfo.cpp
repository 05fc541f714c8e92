#include "olvar/usb/USBDeviceInfo.h"

namespace Olvar::USB
{
namespace
{
wxString Unknown(int32_t value)
{
    return wxString::Format("Unknown (%d)", value);
}
}

wxString ModeName(int32_t mode)
{
    switch (mode)
    {
    case 0: return "Main";
    case 1: return "Trace";
    case 2: return "DSP Monitor";
    default: return Unknown(mode);
    }
}

wxString ImageTypeName(int32_t imageType)
{
    switch (imageType)
    {
    case 0: return "OS";
    case 1: return "Test";
    case 4: return "Update";
    default: return Unknown(imageType);
    }
}

wxString BuildTypeName(int32_t buildType)
{
    switch (buildType)
    {
    case 0: return "Release";
    case 1: return "Debug";
    default: return Unknown(buildType);
    }
}

wxString Describe(const USBDeviceInfo& info)
{
    return wxString::Format("Mode: %s, Interface: %s, Serial: %s, Image: %s, Build: %s, "
                            "Description: %s",
                            ModeName(info.mode), info.interfaceName, info.serialNumber,
                            ImageTypeName(info.imageType), BuildTypeName(info.buildType),
                            info.description);
}
}
