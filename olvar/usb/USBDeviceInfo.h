// The record identification fills for every occupied device slot.
#pragma once

#include <cstdint>

#include <wx/string.h>

namespace Olvar::USB
{
// The values of mode, imageType and buildType that have a name.
enum InterfaceMode : int32_t
{
    MainMode = 0,
    TraceMode = 1,
    DspMonitorMode = 2,
};
enum ImageType : uint16_t
{
    OsImageType = 0,
    TestImageType = 1,
    UpdateLoaderImageType = 4,
};
enum BuildType : uint16_t
{
    ReleaseBuildType = 0,
    DebugBuildType = 1,
};

struct USBDeviceInfo
{
    // A record just created, before identification: mode and product id -1, numbers 0, texts
    // empty, flags false.
    explicit USBDeviceInfo(uint8_t slot = 0) : slotIndex(slot) {}

    int32_t mode = -1;
    uint16_t interfaceNumber = 0;
    uint16_t vendorWord0 = 0;
    uint16_t vendorWord1 = 0;
    uint16_t imageType = 0;
    uint16_t buildType = 0;
    wxString description;
    uint16_t vendorId = 0;
    int32_t productId = -1;
    uint16_t osVersion = 0;
    uint16_t osBuild = 0;
    uint32_t messageBufferSize = 0;
    bool registersEvents = false;
    wxString interfaceName;
    wxString manufacturer;
    wxString productName;
    wxString serialNumber;
    uint8_t slotIndex = 0;
    bool legacyDriver = false;
    bool excluded = false;
};

// The diagnostic description (mode, interface, serial, image type, build type, description),
// for the trace only.
wxString Describe(const USBDeviceInfo& info);

// "Main", "Trace", "DSP Monitor" / "OS", "Test", "Update" / "Release", "Debug"; any other
// value "Unknown (%d)".
wxString ModeName(int32_t mode);
wxString ImageTypeName(int32_t imageType);
wxString BuildTypeName(int32_t buildType);
}
