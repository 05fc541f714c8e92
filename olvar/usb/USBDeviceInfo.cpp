/*
 * Turns the numeric fields of a device record into English text, keeping the number of a value
 * without a name: mode 7 reads "Unknown (7)".
 */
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
    case MainMode: return "Main";
    case TraceMode: return "Trace";
    case DspMonitorMode: return "DSP Monitor";
    default: return Unknown(mode);
    }
}

wxString ImageTypeName(int32_t imageType)
{
    switch (imageType)
    {
    case OsImageType: return "OS";
    case TestImageType: return "Test";
    case UpdateLoaderImageType: return "Update";
    default: return Unknown(imageType);
    }
}

wxString BuildTypeName(int32_t buildType)
{
    switch (buildType)
    {
    case ReleaseBuildType: return "Release";
    case DebugBuildType: return "Debug";
    default: return Unknown(buildType);
    }
}

wxString Describe(const USBDeviceInfo& info)
{
    // A record not yet identified shows mode "Unknown (-1)" but image "OS" and build "Release",
    // because those two fields start at 0, which has a name.
    return wxString::Format("Mode: %s, Interface: %s, Serial: %s, Image: %s, Build: %s, "
                            "Description: %s",
                            ModeName(info.mode), info.interfaceName, info.serialNumber,
                            ImageTypeName(info.imageType), BuildTypeName(info.buildType),
                            info.description);
}
}
