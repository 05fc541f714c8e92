// The application object: creates the dialog at start and hands the engine's
// "update confirmed" notice on to it.
#pragma once

#include "app/ImageTransferFrame.h"
#include "update/IUpdateDone.h"

#include <memory>
#include <wx/app.h>
#include <wx/weakref.h>

namespace Platform
{
class SleepInhibitor;
}

// The update engine finds the application object through the toolkit's application instance
// and tells it of a confirmed update through IUpdateDone.
class CImageTransferApp : public wxApp, public IUpdateDone
{
public:
    CImageTransferApp();
    ~CImageTransferApp() override;

    bool OnInit() override;
    int OnExit() override;

    void OnUpdateDone() override;

    CImageTransferFrame* GetFrame() const { return m_frame; }
    // What the next OnInit builds the window from (and then forgets): the program's defaults
    // unless a test gave others. The program installs its USB backend before the setup's own
    // beforeTransport runs.
    void SetFrameSetup(FrameSetup setup) { m_frameSetup = std::move(setup); }
    // The program's hold on the login manager (null until the event loop has run once after
    // OnInit, and after OnExit).
    Platform::SleepInhibitor* GetSleepInhibitor() const { return m_sleepInhibitor.get(); }

private:
    void StartSleepInhibitor(const wxString& title);

    // Cleared by the toolkit when the dialog is destroyed, so a late notice finds nothing.
    wxWeakRef<CImageTransferFrame> m_frame;
    FrameSetup m_frameSetup;
    std::unique_ptr<Platform::SleepInhibitor> m_sleepInhibitor;
    bool m_wantSleepInhibitor = false;  // between OnInit and OnExit
    bool m_installedBackend = false;  // the USB backend is ours to take down at the end
};

wxDECLARE_APP(CImageTransferApp);
