/*
 * Finds the embedded firmware and wires up the objects that send it to the instrument. The two
 * halves share no state: LocateFirmware only returns pointers and text, while CUpdateStack owns a
 * chain in which each piece holds a raw pointer to the one before. Build therefore runs forwards
 * and TearDown backwards.
 */
#include "update/UpdateStack.h"

#include "i18n/Tr.h"
#include "olvar/port/PortUSB.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBDriver.h"
#include "platform/Resources.h"
#include "platform/Trace.h"
#include "resources/Firmware.h"
#include "update/UpdateEngine.h"

namespace
{
// The factory's id in its events: the program has one factory and does not look at it.
constexpr int32_t kFactoryId = -1;
}

LocatedFirmware LocateFirmware(const Platform::ResourceCalls& calls)
{
    using Firmware::kResourceId;
    using Firmware::kResourceType;
    // Starts as null data and size 0, so each early return only has to fill in error.
    LocatedFirmware located;
    const Platform::Resource* found = calls.find(kResourceType, kResourceId);
    if (found == nullptr)
    {
        Platform::Trace("FindResource(%s, %d): not found", kResourceType, kResourceId);
        located.error = Tr("ERROR: FindResource: Unable to find resource.");
        return located;
    }
    const Platform::Resource* loaded = calls.load(found);
    if (loaded == nullptr)
    {
        Platform::Trace("LoadResource(%s, %d): failed", kResourceType, kResourceId);
        located.error = Tr("ERROR: LoadResource: Unable to load bin file resource.");
        return located;
    }
    const uint8_t* data = calls.lock(loaded);
    if (data == nullptr)
    {
        Platform::Trace("LockResource(%s, %d): failed", kResourceType, kResourceId);
        located.error = Tr("ERROR: LockResource: Unable to lock bin file resource.");
        return located;
    }
    // The size belongs to the resource as found; loading only maps it.
    located.size = calls.size(found);
    // Set only once all three steps have succeeded, so a caller can test data alone.
    located.data = data;
    return located;
}

Olvar::USB::USBDeviceFilter InstrumentFilter()
{
    return {{Olvar::USB::Ostrel3ProductId}, Olvar::USB::MainMode};
}

std::unique_ptr<Olvar::USB::CFactory> CUpdateStack::MakeFactory(wxEvtHandler* events,
                                                                const Olvar::USB::Timing& timing)
{
    return std::make_unique<Olvar::USB::CFactory>(events, kFactoryId, timing);
}

std::unique_ptr<Olvar::Port::CPortUSB> CUpdateStack::MakePort(Olvar::USB::CFactory* factory, wxEvtHandler* events)
{
    // Not passive: with no instrument there yet, the port waits for one to arrive.
    return std::make_unique<Olvar::Port::CPortUSB>(factory, InstrumentFilter(), events, false);
}

// Defined here, not in the header, because the unique_ptr members need the complete types that the
// header only forward-declares.
CUpdateStack::CUpdateStack() = default;

CUpdateStack::CUpdateStack(wxEvtHandler* events, IProgress* progress, const Olvar::USB::Timing& timing)
{
    Build(events, progress, timing);
}

CUpdateStack::~CUpdateStack()
{
    TearDown();
}

void CUpdateStack::Build(wxEvtHandler* events, IProgress* progress, const Olvar::USB::Timing& timing)
{
    // Without this, assigning the new factory would destroy the old one while the old port still
    // pointed to it. It also leaves engine null when progress is null.
    TearDown();
    factory = MakeFactory(events, timing);
    port = MakePort(factory.get(), events);
    if (progress)
        engine = std::make_unique<CUpdateEngine>(progress, port.get());
}

void CUpdateStack::TearDown()
{
    // Resetting an empty pointer does nothing, so repeated calls and a stack that was never built
    // are fine.
    engine.reset();
    port.reset();
    factory.reset();
}
