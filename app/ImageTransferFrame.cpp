#include "app/ImageTransferFrame.h"

#include "app/LayoutResources.h"
#include "platform/Resources.h"
#include "platform/SleepInhibitor.h"
#include "platform/Trace.h"
#include "resources/ui/UiResources.h"

#include <algorithm>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

wxIMPLEMENT_DYNAMIC_CLASS(myXRCPanel, wxPanel);

// clang-format off
wxBEGIN_EVENT_TABLE(CImageTransferFrame, wxDialog)
    EVT_BUTTON(XRCID("ID_UPDATE_BUTTON"), CImageTransferFrame::OnUpdate)
    EVT_CLOSE(CImageTransferFrame::OnClose)
wxEND_EVENT_TABLE()
// clang-format on

namespace
{
constexpr const char* kImageType = "BIN";
constexpr int kImageId = 101;
// While the system is kept awake, how often to look whether an update still runs.
constexpr int kSleepWatchMs = 1000;

void AddImageHandler(wxImageHandler* handler)
{
    if (wxImage::FindHandler(handler->GetName()))
        delete handler;
    else
        wxImage::AddHandler(handler);
}

void InitLoaders()
{
    // The loader keeps every handler it is given: install them once per process.
    static bool xrcHandlersReady = false;
    if (!xrcHandlersReady)
    {
        wxXmlResource::Get()->InitAllHandlers();
        xrcHandlersReady = true;
    }
    AddImageHandler(new wxXPMHandler);
    AddImageHandler(new wxJPEGHandler);
    AddImageHandler(new wxPNGHandler);
}
}

CImageTransferFrame::CImageTransferFrame(const wxString& title, const wxPoint& pos,
                                         const wxSize& size)
    : wxDialog(nullptr, wxID_ANY, title, pos, size, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX,
               "dialog")
{
    InitLoaders();
    RegisterLayoutResources();
    m_done = false;

    wxPanel* panel = wxXmlResource::Get()->LoadPanel(this, "ID_PANEL");
    // The two text lines may be missing from a layout (XRCCTRL would assert on those).
    m_osText = wxDynamicCast(FindWindow(XRCID("ID_OS_STATIC_TEXT")), wxStaticText);
    m_statusText = wxDynamicCast(FindWindow(XRCID("ID_STATIC_TEXT")), wxStaticText);
    m_updateButton = wxDynamicCast(FindWindow(XRCID("ID_UPDATE_BUTTON")), wxButton);
    if (m_updateButton)
        m_updateButton->Disable();
    m_gauge = wxDynamicCast(FindWindow(XRCID("ID_PROGRESS_BAR")), wxGauge);

    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    if (panel)
        sizer->Add(panel, 1, 0, 0);
    SetSizer(sizer);
    sizer->SetSizeHints(this);

    const auto icon = UiResources::Icon();
    const wxBitmap iconBitmap = wxBitmap::NewFromPNGData(icon.data(), icon.size());
    if (iconBitmap.IsOk())
    {
        wxIcon windowIcon;
        windowIcon.CopyFromBitmap(iconBitmap);
        SetIcon(windowIcon);
    }

    m_sleepWatch.SetOwner(this);
    Bind(wxEVT_TIMER, &CImageTransferFrame::OnSleepWatch, this, m_sleepWatch.GetId());

    // WIRING (device filter and transport): build the device filter {product ids [7],
    // mode 0}, then create the factory (event sink this, id -1), the port (factory, filter,
    // this, not passive) and the engine (this, port), in that order, into m_factory, m_port
    // and m_engine.

    LocateImage();
    if (m_imageData == nullptr)
        return;

    // WIRING (image check): if m_engine->CheckImage(m_imageData, m_imageSize) is true,
    // ShowStatus(wxString::Format("Please connect your %s to the USB port.", "Vorla Ostrel 3"));
    // when it is false the engine has already reported why.
}

CImageTransferFrame::~CImageTransferFrame()
{
    m_sleepWatch.Stop();

    // WIRING (transport): delete, in this order and each only if present, the engine, the
    // port and the factory, setting each pointer to null.

    delete m_gauge;
    m_gauge = nullptr;
    delete m_statusText;
    m_statusText = nullptr;
}

// The firmware container in the program's own resources: found, loaded and locked, or the
// status line says which step failed. Image data and size stay null and 0 on failure.
void CImageTransferFrame::LocateImage()
{
    const Platform::Resource* found = Platform::FindResource(kImageType, kImageId);
    if (found == nullptr)
    {
        Platform::Trace("FindResource(%s, %d): not found", kImageType, kImageId);
        ShowStatus("ERROR: FindResource: Unable to find resource.");
        return;
    }
    const Platform::Resource* loaded = Platform::LoadResource(found);
    if (loaded == nullptr)
    {
        Platform::Trace("LoadResource(%s, %d): failed", kImageType, kImageId);
        ShowStatus("ERROR: LoadResource: Unable to load bin file resource.");
        return;
    }
    const uint8_t* data = Platform::LockResource(loaded);
    if (data == nullptr)
    {
        Platform::Trace("LockResource(%s, %d): failed", kImageType, kImageId);
        ShowStatus("ERROR: LockResource: Unable to lock bin file resource.");
        return;
    }
    m_imageSize = Platform::SizeofResource(found);
    m_imageData = data;
}

void CImageTransferFrame::OnUpdateDone()
{
    SetSleepAllowed(true);
    if (m_updateButton)
    {
        m_updateButton->SetLabel("Done");
        m_updateButton->Enable();
    }
    m_done = true;
}

void CImageTransferFrame::SetSleepAllowed(bool sleepAllowed)
{
    Platform::AllowSystemSleep(sleepAllowed);
    if (sleepAllowed)
        m_sleepWatch.Stop();
    else
        m_sleepWatch.Start(kSleepWatchMs);
}

void CImageTransferFrame::OnSleepWatch(wxTimerEvent&)
{
    if (!IsUpdateRunning())
        SetSleepAllowed(true);
}

bool CImageTransferFrame::IsUpdateRunning() const
{
    // WIRING (engine): return m_engine != nullptr && m_engine->IsBusy();
    return false;
}

void CImageTransferFrame::OnUpdate(wxCommandEvent&)
{
    if (m_done)
    {
        Destroy();
        return;
    }
    // WIRING (start): refuse when m_imageData is null; otherwise disable the button,
    // SetSleepAllowed(false) and m_engine->StartUpdate(m_imageData, m_imageSize).
}

void CImageTransferFrame::OnClose(wxCloseEvent& event)
{
    if (!IsUpdateRunning())
    {
        Destroy();
        return;
    }
    wxMessageDialog question(this, "Update is in progress. Are you sure you want to quit?",
                             "Vorla Update Tool", wxYES_NO);
    switch (question.ShowModal())
    {
    case wxID_YES:
        Destroy();
        break;
    case wxID_NO:
        if (event.CanVeto())
            event.Veto();
        else
            Destroy();
        break;
    default:
        break;
    }
}

void CImageTransferFrame::SetProgress(int value)
{
    // The gauge refuses values outside its range.
    if (m_gauge)
        m_gauge->SetValue(std::clamp(value, 0, m_gauge->GetRange()));
}

void CImageTransferFrame::ShowMessage(const wxString& text)
{
    IProgress& progress = *this;
    progress.ShowStatus(text);
}

// Texts are shown as they are: an '&' in them is not a mnemonic. The status line has a
// fixed width in the layout, and most texts are longer than that in the desktop's font:
// they are wrapped onto more lines instead of being cut off.
void CImageTransferFrame::ShowStatus(const wxString& text)
{
    if (m_statusText == nullptr)
        return;
    m_statusText->SetLabelText(text);
    const int width = m_statusText->GetMinSize().x;
    if (width > 0)
        m_statusText->Wrap(width);
    m_statusText->GetParent()->Layout();
}

void CImageTransferFrame::ShowOsVersion(const wxString& text)
{
    if (m_osText)
        m_osText->SetLabelText(text);
}

void CImageTransferFrame::EnableUpdate(bool enable)
{
    if (m_updateButton == nullptr)
        return;
    if (m_done && !enable)
    {
        m_done = false;
        m_updateButton->SetLabel("Send");
    }
    m_updateButton->Enable(enable);
}
