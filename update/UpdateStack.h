// What every front end builds the same way: the firmware container the program carries, the
// instrument its one port takes, and the stack below the window (device factory, message
// port, update engine).
#pragma once

#include "olvar/usb/Timing.h"
#include "olvar/usb/USBDeviceFilter.h"
#include "platform/Resources.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>

class CUpdateEngine;
class IProgress;
class wxEvtHandler;
namespace Olvar::Port
{
class CPortUSB;
}
namespace Olvar::USB
{
class CFactory;
}

// The firmware container in the program's own resources ("BIN" 101), found, loaded and
// locked through calls; the size is the found resource's. On failure data is null, size 0, and
// error the status-line text of the step that failed.
struct LocatedFirmware
{
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    wxString error;
};
LocatedFirmware LocateFirmware(const Platform::ResourceCalls& calls = {});

// The devices the port takes: the Vorla Ostrel 3, in its main interface mode.
Olvar::USB::USBDeviceFilter InstrumentFilter();

// The program below its window. Built in the order factory (the USB manager with its
// completion and listener threads), port, engine; torn down in the reverse order, so that the
// engine leaves the port before the port closes its stream, and the stream is closed before
// the factory stops the manager's threads.
class CUpdateStack
{
public:
    CUpdateStack();
    // The factory's and the port's events go to events; the engine reports to progress. Without
    // progress there is no engine (the port still takes the instrument). The factory, and
    // through the port the engine's reply timers, wait as timing says.
    CUpdateStack(wxEvtHandler* events, IProgress* progress, const Olvar::USB::Timing& timing = {});
    ~CUpdateStack();
    CUpdateStack(const CUpdateStack&) = delete;
    CUpdateStack& operator=(const CUpdateStack&) = delete;

    // Builds the pieces, after tearing down those of an earlier Build.
    void Build(wxEvtHandler* events, IProgress* progress, const Olvar::USB::Timing& timing = {});
    void TearDown();

    // The two pieces as the dialog creates them (it owns them through its own members).
    static std::unique_ptr<Olvar::USB::CFactory> MakeFactory(wxEvtHandler* events,
                                                             const Olvar::USB::Timing& timing = {});
    static std::unique_ptr<Olvar::Port::CPortUSB> MakePort(Olvar::USB::CFactory* factory, wxEvtHandler* events);

    std::unique_ptr<Olvar::USB::CFactory> factory;
    std::unique_ptr<Olvar::Port::CPortUSB> port;
    std::unique_ptr<CUpdateEngine> engine;
};
