/*
 * Orders two OS releases by version first and by build second, and feeds that comparison from the
 * engine's last readings and the port's record.
 */
#include "update/OsOrder.h"

#include "olvar/usb/USBDeviceInfo.h"
#include "update/UpdateEngine.h"

OsOrder CompareOs(uint16_t imageVersion, uint16_t imageBuild, uint16_t osVersion, uint16_t osBuild,
                  bool inLoader)
{
    if (inLoader || osVersion == CUpdateEngine::kNoVersion || osBuild == CUpdateEngine::kNoVersion)
        return OsOrder::Unknown;
    // The build decides only between equal versions: image 315 build 371 is Newer than OS 315
    // build 360, but Older than OS 316 build 1.
    if (imageVersion != osVersion)
        return imageVersion > osVersion ? OsOrder::Newer : OsOrder::Older;
    if (imageBuild == osBuild)
        return OsOrder::Same;
    return imageBuild > osBuild ? OsOrder::Newer : OsOrder::Older;
}

OsOrder CompareCarriedOs(const CUpdateEngine& engine, const Olvar::USB::USBDeviceInfo* info)
{
    const bool inLoader = info && info->imageType == Olvar::USB::UpdateLoaderImageType;
    return CompareOs(engine.GetImageVersion(), engine.GetImageBuild(), engine.GetOsVersion(), engine.GetOsBuild(),
                     inLoader);
}
