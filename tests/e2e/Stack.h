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

// Every call the window would get, in order: "P 42", "M text", "S text", "O text", "E 1".
class ProgressRecorder final : public IProgress
{
public:
    void SetProgress(int value) override { calls.push_back("P " + std::to_string(value)); }
    void ShowMessage(const wxString& text) override { calls.push_back("M " + text.ToStdString()); }
    void ShowStatus(const wxString& text) override { calls.push_back("S " + text.ToStdString()); }
    void ShowOsVersion(const wxString& text) override { calls.push_back("O " + text.ToStdString()); }
    void EnableUpdate(bool enable) override { calls.push_back(enable ? "E 1" : "E 0"); }

    // The texts of the status line (messages and status), in order.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const std::string& call : calls)
            if (call[0] == 'M' || call[0] == 'S')
                texts.push_back(call.substr(2));
        return texts;
    }
    std::string LastText() const
    {
        const auto texts = Texts();
        return texts.empty() ? std::string() : texts.back();
    }
    bool Showed(const std::string& text) const
    {
        const auto texts = Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // The calls with every run of more than 12 percentages written as "P first..last xN".
    std::vector<std::string> Condensed() const
    {
        std::vector<std::string> out;
        for (size_t k = 0; k < calls.size();)
        {
            size_t end = k;
            while (end < calls.size() && calls[end][0] == 'P')
                ++end;
            if (end - k > 12)
            {
                out.push_back(calls[k] + ".." + calls[end - 1].substr(2) + " x" + std::to_string(end - k));
                k = end;
            }
            else
            {
                out.push_back(calls[k]);
                ++k;
            }
        }
        return out;
    }

    std::vector<std::string> calls;
};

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

// factory, port and engine are the program's (CUpdateStack); built once the bus is there.
class Stack : public CUpdateStack
{
public:
    explicit Stack(Instrument::Settings settings, bool plugged = true)
    {
        bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
        Olvar::USB::SetBackend(bus);
        if (plugged)
            synth = Instrument::CVirtualInstrument::Plug(*bus, std::move(settings));
        Rebuild();
        image = Container();
    }
    explicit Stack(std::string_view scenario = "normal") : Stack(Instrument::Scenario(scenario)) {}
    ~Stack()
    {
        TearDown();
        synth.reset();
        Olvar::USB::SetBackend(nullptr);
        bus.reset();
        Olvar::Port::CTimeoutHandler::SetPeriodDivisor(1);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // The program's pieces made anew, as when the program is started again.
    void Rebuild()
    {
        Build(&sink, &progress);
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

    ProgressRecorder progress;
    DoneRecorder done;
    wxEvtHandler sink;
    std::shared_ptr<Backends::Virtual::CVirtualBus> bus;
    std::shared_ptr<Instrument::CVirtualInstrument> synth;
    std::vector<uint8_t> image;
};
}
