// ostrel3-update-demo: the program's dialog over the in-process USB bus, with one virtual
// Vorla Ostrel 3 that is plugged in a moment after the start, and a second window showing the
// instrument's own display.
#pragma once

#include "app/ImageTransferApp.h"
#include "backends/virtual/VirtualBus.h"
#include "instrument/Settings.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <wx/weakref.h>

class CDemoBench;
class CInstrumentDisplayFrame;

struct DemoOptions
{
    Instrument::Settings settings;  // the scenario "normal" unless asked otherwise
    Backends::Virtual::Timeline timeline = Backends::Virtual::Timeline::Realistic;
};

enum class DemoArguments
{
    Run,
    Help,   // message: the usage text
    Wrong,  // message: what is wrong
};

// The demo's command line, without the program name.
DemoArguments ParseDemoArguments(const std::vector<std::string>& args, DemoOptions& options,
                                 std::string& message);

class CImageTransferDemoApp : public CImageTransferApp
{
public:
    // How long after the start the instrument's cable goes in.
    static constexpr std::chrono::milliseconds kPlugDelay{1000};

    // Taken by the next OnInit.
    static void SetOptions(DemoOptions options);

    CImageTransferDemoApp();
    ~CImageTransferDemoApp() override;

    bool OnInit() override;
    int OnExit() override;

    CDemoBench* GetBench() const { return m_bench.get(); }
    CInstrumentDisplayFrame* GetDisplay() const { return m_display; }

private:
    std::unique_ptr<CDemoBench> m_bench;
    wxWeakRef<CInstrumentDisplayFrame> m_display;
};

// In place of wxIMPLEMENT_APP_NO_MAIN: the toolkit creates the demo's application object, and
// wxGetApp() keeps the type the dialog's code declared for it.
#define OSTREL_IMPLEMENT_DEMO_APP_NO_MAIN()                                                    \
    CImageTransferApp& wxGetApp() { return *static_cast<CImageTransferApp*>(wxApp::GetInstance()); } \
    wxAppConsole* wxCreateApp()                                                                \
    {                                                                                          \
        wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "ostrel3-update-demo");  \
        return new CImageTransferDemoApp;                                                      \
    }                                                                                          \
    wxAppInitializer wxTheAppInitializer(wxCreateApp)
