// The program's one window: logo, OS line, status line, Update button and progress gauge,
// built from the embedded layout. Everything below reports into it through IProgress.
#pragma once

#include "app/IProgress.h"
#include "olvar/usb/Timing.h"
#include "platform/Resources.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/timer.h>

class wxButton;
class wxGauge;
class wxStaticText;

class CUpdateEngine;
namespace Olvar::Port
{
class CPortUSB;
class CPortUSBEvent;
}
namespace Olvar::USB
{
class CFactory;
class CEvent;
struct UnusableDevice;
}

// The panel class the layout names; the layout loader creates it by name.
class myXRCPanel : public wxPanel
{
    wxDECLARE_DYNAMIC_CLASS(myXRCPanel);
};

// What the window is built from besides its title. The program uses the defaults: the
// embedded layout, its own resources and the built-in waits.
struct FrameSetup
{
    // Runs right before the device factory is created (the program installs the USB backend
    // there).
    std::function<void()> beforeTransport;
    // The layout document registered instead of the embedded one.
    std::optional<std::string> layout;
    // How the firmware container is found, loaded and locked.
    Platform::ResourceCalls resources;
    // The waits of the device factory and, through the port, of the reply timers.
    Olvar::USB::Timing timing;
    // Where the application object finds the window's catalogs before it makes the window;
    // empty: the installed ones.
    wxString catalogFolder;
};

class CImageTransferFrame : public wxDialog, public IProgress
{
public:
    CImageTransferFrame(const wxString& title, const wxPoint& pos, const wxSize& size,
                        const FrameSetup& setup = {});
    ~CImageTransferFrame() override;

    // An update was confirmed: the system may sleep again, the button reads "Done".
    void OnUpdateDone();

    // The one routine that keeps the system awake while an update runs (sleepAllowed
    // false) and lets it sleep again (true). While it is held, a watch gives it back as
    // soon as no update runs any more, so a failed update does not keep the system awake.
    void SetSleepAllowed(bool sleepAllowed);

    // IProgress
    void SetProgress(int value) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowOsVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;

    // The located firmware container (null and 0 when it could not be located).
    const uint8_t* GetImageData() const { return m_imageData; }
    uint32_t GetImageSize() const { return m_imageSize; }

private:
    void OnUpdate(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnSleepWatch(wxTimerEvent& event);
    bool IsUpdateRunning() const;
    void LocateImage(const Platform::ResourceCalls& resources);
    // What the transport says about an instrument the program cannot use: a device that
    // could not be identified (held by another program), its removal, and port failures.
    void OnDeviceError(Olvar::USB::CEvent& event);
    void OnDeviceRemoved(Olvar::USB::CEvent& event);
    // A device the manager gave up (it does not answer) or that another program holds.
    void OnUnusableDevice(const Olvar::USB::UnusableDevice& device);
    void OnPortError(Olvar::Port::CPortUSBEvent& event);
    // Says once per run, in a message box, why the instrument cannot be opened and what fixes it.
    void ExplainNoPermission();
    void ExplainMissingDriver();
    // For eyes that see little and for screen readers and keyboards (ImageTransferFrameAccess.cpp):
    // readable colours, the controls' spoken names, the default button and Escape.
    void MakeAccessible();
    void TellStatus(const wxString& text);
    void TellOsVersion(const wxString& text);
    void PlaceKeyboard();
    void OnCharHook(wxKeyEvent& event);
    // Says once per run, in a message box, what the user can do after the update failed
    // (app/FailureHelp.cpp); Later: after the event at hand.
    void ExplainFailure();
    void ExplainFailureLater();

    Olvar::USB::CFactory* m_factory = nullptr;
    Olvar::Port::CPortUSB* m_port = nullptr;
    wxStaticText* m_statusText = nullptr;
    wxStaticText* m_osText = nullptr;
    wxGauge* m_gauge = nullptr;
    wxButton* m_updateButton = nullptr;
    bool m_done = false;
    CUpdateEngine* m_engine = nullptr;
    uint32_t m_imageSize = 0;
    const uint8_t* m_imageData = nullptr;  // the locked "BIN" resource; null until located
    wxString m_imageProblem;               // why it could not be located
    wxString m_deviceProblem;              // the transport's text put in the status line
    wxString m_shownStatus;                // the status line's text, before wrapping
    bool m_permissionExplained = false;
    bool m_driverExplained = false;
    bool m_updatePressed = false;
    bool m_failureExplained = false;
    wxString m_heldText;               // the held text with the holders' names, for the next report
    bool m_asking = false;             // the question before an older OS is open
    bool m_enableAfterQuestion = true; // the button's state should the answer be No

    wxTimer m_sleepWatch;

    wxDECLARE_EVENT_TABLE();
};
