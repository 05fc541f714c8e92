// The whole program below the window, as every front end builds it (CUpdateStack), over the
// virtual bus with a virtual instrument plugged in: factory (manager, completion and listener
// threads), USB message port with the instrument's filter, update engine with the embedded
// container.
#pragma once

#include "app/IProgress.h"
#include "backends/virtual/VirtualBus.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "olvar/port/PortUSB.h"
#include "olvar/port/TimeoutHandler.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBBackend.h"
#include "resources/Firmware.h"
#include "support/EventLoop.h"
#include "tests/support/ProgressRecorder.h"
#include "update/IUpdateDone.h"
#include "update/UpdateEngine.h"
#include "update/UpdateStack.h"

#include <wx/event.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace E2E
{
using namespace std::chrono_literals;

using TestSupport::ProgressRecorder;

class DoneRecorder final : public IUpdateDone
{
public:
    void OnUpdateDone() override { ++count; }
    int count = 0;
};

inline std::vector<uint8_t> Container()
{
    const auto bytes = Firmware::EmbeddedContainer();
    return {bytes.begin(), bytes.end()};
}

// Reply periods divided by divisor (a reply timeout of 20 s in 20 s / divisor).
inline Olvar::USB::Timing ShortReplies(uint32_t divisor)
{
    Olvar::USB::Timing timing;
    timing.replyPeriodDivisor = divisor;
    return timing;
}

// factory, port and engine are the program's (CUpdateStack); built once the bus is there.
class Stack : public CUpdateStack
{
public:
    explicit Stack(Instrument::Settings settings, bool plugged = true, const Olvar::USB::Timing& waits = {})
        : timing(waits)
    {
        bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
        Olvar::USB::SetBackend(bus);
        if (plugged)
            synth = Instrument::CVirtualInstrument::Plug(*bus, std::move(settings));
        Rebuild();
        image = Container();
    }
    Stack(Instrument::Settings settings, const Olvar::USB::Timing& waits) : Stack(std::move(settings), true, waits) {}
    explicit Stack(std::string_view scenario = "normal", const Olvar::USB::Timing& waits = {})
        : Stack(Instrument::Scenario(scenario), true, waits)
    {
    }
    ~Stack()
    {
        TearDown();
        synth.reset();
        Olvar::USB::SetBackend(nullptr);
        bus.reset();
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // The program's pieces made anew, as when the program is started again.
    void Rebuild()
    {
        Build(&sink, &progress, timing);
        engine->SetUpdateDoneTarget(&done);
    }

    bool CheckImage() { return engine->CheckImage(image.data(), static_cast<uint32_t>(image.size())); }
    bool StartUpdate() { return engine->StartUpdate(image.data(), static_cast<uint32_t>(image.size())); }

    static bool Run(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s)
    {
        return TestSupport::RunUntil(done, timeout);
    }
    // The instrument has been found and its versions read: Update is enabled.
    bool WaitReady()
    {
        return Run([&] {
            const auto& c = progress.calls;
            return engine->GetState() == CUpdateEngine::kIdle &&
                   std::find(c.begin(), c.end(), "E 1") != c.end();
        });
    }
    // The engine no longer waits for anything.
    bool WaitSettled(std::chrono::milliseconds timeout = 20s)
    {
        return Run([&] { return !engine->IsBusy(); }, timeout);
    }

    Olvar::USB::Timing timing; // what every Rebuild uses
    ProgressRecorder progress;
    DoneRecorder done;
    wxEvtHandler sink;
    std::shared_ptr<Backends::Virtual::CVirtualBus> bus;
    std::shared_ptr<Instrument::CVirtualInstrument> synth;
    std::vector<uint8_t> image;
};
}
