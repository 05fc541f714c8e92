#include "app/ImageTransferFrame.h"
#include "update/DeviceText.h"

#include "app/InstallQuestion.h"
#include "app/LayoutResources.h"
#include "app/NativeLook.h"
#include "i18n/Tr.h"
#include "olvar/port/PortUSB.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBBackend.h"
#include "olvar/usb/USBEvents.h"
#include "olvar/usb/USBMan.h"
#include "olvar/usb/USBResult.h"
#include "platform/SleepInhibitor.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"
#include "platform/UsbAccess.h"
#include "update/FailureAdvice.h"
#include "update/UpdateEngine.h"
#include "update/UnusableInstrument.h"
#include "update/UpdateStack.h"

#include <algorithm>
#include <utility>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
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
constexpr const char* kProductName = CUpdateEngine::kProductName;
// While the system is kept awake, how often to look whether an update still runs.
constexpr int kSleepWatchMs = 1000;

// Chinese and Japanese write without spaces: a line may end between any two of their
// characters, but not before the punctuation that closes (。、）」…) nor after what opens.
bool IsIdeographic(wxUniChar c)
{
    const auto code = c.GetValue();
    return (code >= 0x2E80 && code <= 0x9FFF) || (code >= 0xF900 && code <= 0xFAFF) ||
           (code >= 0xFF00 && code <= 0xFFEF);
}

bool MayBreakBetween(wxUniChar before, wxUniChar after)
{
    static const wxString closing = wxString::FromUTF8("、。，．）」』】〕！？：；ー…・々ぁぃぅぇぉっゃゅょァィゥェォッャュョ");
    static const wxString opening = wxString::FromUTF8("（「『【〔");
    if (!IsIdeographic(before) && !IsIdeographic(after))
        return false;
    return closing.Find(after) == wxNOT_FOUND && opening.Find(before) == wxNOT_FOUND;
}

// The text in lines of at most width pixels in the control's font, broken at spaces and, in
// Chinese and Japanese, between characters; a word wider than the line stays whole.
wxString WrapIdeographic(const wxWindow& control, const wxString& text, int width)
{
    wxString wrapped;
    wxString line;
    size_t lastBreak = wxString::npos; // in line: where it may end (a space is dropped there)
    bool breakAtSpace = false;
    for (size_t k = 0; k < text.length(); ++k)
    {
        const wxUniChar c = text[k];
        if (c == '\n')
        {
            wrapped += line + "\n";
            line.clear();
            lastBreak = wxString::npos;
            continue;
        }
        if (c == ' ')
        {
            lastBreak = line.length();
            breakAtSpace = true;
        }
        else if (!line.empty() && MayBreakBetween(line.Last(), c))
        {
            lastBreak = line.length();
            breakAtSpace = false;
        }
        line += c;
        if (control.GetTextExtent(line).x <= width || lastBreak == wxString::npos || lastBreak == 0)
            continue;
        wrapped += line.Left(lastBreak) + "\n";
        line = line.Mid(lastBreak + (breakAtSpace ? 1 : 0));
        lastBreak = wxString::npos;
    }
    return wrapped + line;
}

bool HasIdeographs(const wxString& text)
{
    return std::any_of(text.begin(), text.end(), [](wxUniChar c) { return IsIdeographic(c); });
}

void AddImageHandler(wxImageHandler* handler)
{
    if (wxImage::FindHandler(handler->GetName()))
        delete handler;
    else
        wxImage::AddHandler(handler);
}

// The port's and the factory's text for an instrument this user may not open.
bool IsNoPermission(const wxString& text)
{
    using Olvar::USB::USBResult;
    return text == Olvar::USB::GetResultText(USBResult{USBResult::OpenFailed, Platform::Err::NoPermission});
}

// The backend's text for an instrument that is present without its driver.
bool IsMissingDriver(const wxString& text)
{
    using Olvar::USB::USBResult;
    return text == Olvar::USB::GetResultText(USBResult{USBResult::BuildDeviceListFailed, Platform::Err::NoDriver});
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
    // A toolkit built without the JPEG library (the Windows build leaves it out) has no JPEG
    // handler; the layout's pictures are BMP and PNG.
#if wxUSE_LIBJPEG
    AddImageHandler(new wxJPEGHandler);
#endif
    AddImageHandler(new wxPNGHandler);
}
}

CImageTransferFrame::CImageTransferFrame(const wxString& title, const wxPoint& pos,
                                         const wxSize& size, const FrameSetup& setup)
    : wxDialog(nullptr, wxID_ANY, title, pos, size, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX,
               "dialog")
{
    InitLoaders();
    RegisterLayoutResources(setup.layout);
    m_done = false;

    wxPanel* panel = wxXmlResource::Get()->LoadPanel(this, "ID_PANEL");
    // The two text lines may be missing from a layout (XRCCTRL would assert on those).
    m_osText = wxDynamicCast(FindWindow(XRCID("ID_OS_STATIC_TEXT")), wxStaticText);
    m_statusText = wxDynamicCast(FindWindow(XRCID("ID_STATIC_TEXT")), wxStaticText);
    m_updateButton = wxDynamicCast(FindWindow(XRCID("ID_UPDATE_BUTTON")), wxButton);
    if (m_updateButton)
        m_updateButton->Disable();
    m_gauge = wxDynamicCast(FindWindow(XRCID("ID_PROGRESS_BAR")), wxGauge);
    if (auto* logo = wxDynamicCast(FindWindow(XRCID("ID_LOGO")), wxStaticBitmap))
        if (const wxBitmapBundle bundle = LayoutLogo(); bundle.IsOk())
            logo->SetBitmap(bundle);

    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    if (panel)
        sizer->Add(panel, 1, 0, 0);
    SetSizer(sizer);
    sizer->SetSizeHints(this);
    MakeAccessible();

    if (const wxIcon icon = NativeLook::ProgramIcon(); icon.IsOk())
        SetIcon(icon);

    m_sleepWatch.SetOwner(this);
    Bind(wxEVT_TIMER, &CImageTransferFrame::OnSleepWatch, this, m_sleepWatch.GetId());

    if (setup.beforeTransport)
        setup.beforeTransport();

    // Created as CUpdateStack creates them, and owned here: the dialog deletes them in its
    // own order.
    m_factory = CUpdateStack::MakeFactory(this, setup.timing).release();
    m_port = CUpdateStack::MakePort(m_factory, this).release();
    m_engine = new CUpdateEngine(this, m_port);
    // While the engine waits for a reboot the Update button cannot be pressed.
    m_engine->SetRebootHintText(wxString::FromUTF8(RebootHintFor(FrontEnd::Window)));
    Bind(Olvar::USB::EVT_DEVICE_ERROR, &CImageTransferFrame::OnDeviceError, this);
    Bind(Olvar::USB::EVT_DEVICE_REMOVED, &CImageTransferFrame::OnDeviceRemoved, this);
    Bind(Olvar::Port::EVT_PORT_ERROR, &CImageTransferFrame::OnPortError, this);
    m_factory->GetManager()->SetUnusableWatcher(
        [this](const Olvar::USB::UnusableDevice& device) { OnUnusableDevice(device); });

    // The login manager announces suspend and resume; the manager must know, so that reads
    // failing while the system sleeps are not taken for a lost instrument.
    Platform::SetSleepHandler([this](bool suspending) {
        if (m_factory == nullptr)
            return;
        const auto event = suspending ? Olvar::USB::USBPowerEvent::Suspending
                                      : Olvar::USB::USBPowerEvent::ResumeAutomatic;
        m_factory->GetManager()->OnPowerBroadcast(static_cast<int>(event));
    });

    LocateImage(setup.resources);
    if (m_imageData == nullptr)
        return;

    if (m_engine->CheckImage(m_imageData, m_imageSize))
        ShowStatus(wxString::Format(Tr("Please connect your %s to the USB port."), kProductName));
}

CImageTransferFrame::~CImageTransferFrame()
{
    m_sleepWatch.Stop();

    Platform::SetSleepHandler(nullptr);

    delete m_engine;
    m_engine = nullptr;
    delete m_port;
    m_port = nullptr;
    delete m_factory;
    m_factory = nullptr;

    delete m_gauge;
    m_gauge = nullptr;
    delete m_statusText;
    m_statusText = nullptr;
}

// The firmware container in the program's own resources: found, loaded and locked, or the
// status line says which step failed. Image data and size stay null and 0 on failure.
void CImageTransferFrame::LocateImage(const Platform::ResourceCalls& resources)
{
    const LocatedFirmware firmware = LocateFirmware(resources);
    if (firmware.data == nullptr)
    {
        m_imageProblem = firmware.error;
        ShowStatus(m_imageProblem);
        return;
    }
    m_imageSize = firmware.size;
    m_imageData = firmware.data;
}

// A device the manager could not identify never reaches the engine; while the engine waits
// for an instrument the status line says why this one is not taken (its own "Please connect"
// would be plainly wrong). The engine's texts replace it when an instrument arrives.
void CImageTransferFrame::OnDeviceError(Olvar::USB::CEvent& event)
{
    wxString text = event.GetText();
    // The manager has told who holds it before this event arrives.
    if (text == wxString::FromUTF8(HeldText({})) && !m_heldText.empty())
        text = std::exchange(m_heldText, wxString());
    const bool missingDriver = IsMissingDriver(text);
    if (missingDriver)
        text = wxString::FromUTF8(Platform::MissingDriverHelp(kProductName, _("start this program again")).front());
    Platform::Trace("device not usable: %s", text.utf8_str().data());
    if (m_engine && m_engine->GetState() == CUpdateEngine::kIdle && m_port && !m_port->IsConnected())
    {
        m_deviceProblem = text;
        ShowStatus(text);
    }
    if (IsNoPermission(text))
        ExplainNoPermission();
    if (missingDriver)
        ExplainMissingDriver();
}

void CImageTransferFrame::OnUnusableDevice(const Olvar::USB::UnusableDevice& device)
{
    if (device.held)
    {
        m_heldText = wxString::FromUTF8(HeldText(HoldersOf(device.path)));
        return;
    }
    if (!MayBeTheInstrument(device))
        return;
    // Rather than "Please connect", which would send the user looking for a cable.
    if (m_engine && m_engine->GetState() == CUpdateEngine::kIdle && m_port && !m_port->IsConnected())
    {
        m_deviceProblem = wxString::FromUTF8(NotAnsweringText());
        ShowStatus(m_deviceProblem);
    }
}

void CImageTransferFrame::OnDeviceRemoved(Olvar::USB::CEvent&)
{
    if (m_deviceProblem.empty())
        return;
    if (m_shownStatus == m_deviceProblem && m_engine &&
        m_engine->GetState() == CUpdateEngine::kIdle && m_port && !m_port->IsConnected())
        ShowStatus(wxString::Format(Tr("Please connect your %s to the USB port."), kProductName));
    m_deviceProblem.clear();
}

void CImageTransferFrame::OnPortError(Olvar::Port::CPortUSBEvent& event)
{
    // The engine has put its own text in the status line already.
    if (IsNoPermission(event.GetText()))
        ExplainNoPermission();
}

void CImageTransferFrame::ExplainNoPermission()
{
    if (m_permissionExplained)
        return;
    m_permissionExplained = true;
    // After the event that brought the news, so that the status line is drawn beneath the box.
    CallAfter([this] {
        wxString text;
        for (const std::string& line :
             Platform::NoPermissionHelp(kProductName, _("start this program again"), Platform::FindInstalledUdevRule()))
            text += (text.empty() ? "" : "\n\n") + wxString::FromUTF8(line);
        wxMessageDialog box(this, text, GetTitle(), wxOK | wxICON_WARNING);
        box.ShowModal();
    });
}

void CImageTransferFrame::ExplainMissingDriver()
{
    if (std::exchange(m_driverExplained, true))
        return;
    CallAfter([this] {
        wxString text;
        for (const std::string& line : Platform::MissingDriverHelp(kProductName, _("start this program again")))
            text += (text.empty() ? "" : "\n\n") + wxString::FromUTF8(line);
        wxMessageDialog box(this, text, GetTitle(), wxOK | wxICON_WARNING);
        box.ShowModal();
    });
}

void CImageTransferFrame::OnUpdateDone()
{
    SetSleepAllowed(true);
    if (m_updateButton)
    {
        m_updateButton->SetLabel(Tr("Done"));
        m_updateButton->Enable();
        PlaceKeyboard();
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
    {
        SetSleepAllowed(true);
        ExplainFailureLater();
    }
}

bool CImageTransferFrame::IsUpdateRunning() const
{
    return m_engine != nullptr && m_engine->IsBusy();
}

void CImageTransferFrame::OnUpdate(wxCommandEvent&)
{
    if (m_done)
    {
        Destroy();
        return;
    }
    m_updateButton->Disable();
    PlaceKeyboard();
    // Without the firmware there is nothing to send: say again why, rather than handing the
    // engine an unset image.
    if (m_imageData == nullptr)
    {
        ShowStatus(m_imageProblem);
        return;
    }
    // An older OS only when the user says so. No leaves everything as it was before the press
    // (the button as the engine last set it, while the box was open).
    m_enableAfterQuestion = true;
    m_asking = true;
    const bool agreed = AgreesToInstall(this, GetTitle(), *m_engine, m_port->GetDeviceInfo());
    m_asking = false;
    if (!agreed)
    {
        m_updateButton->Enable(m_enableAfterQuestion);
        PlaceKeyboard();
        return;
    }
    SetSleepAllowed(false);
    m_updatePressed = true;
    if (!m_engine->StartUpdate(m_imageData, m_imageSize))
        SetSleepAllowed(true);  // refused; the engine has said why
}

void CImageTransferFrame::OnClose(wxCloseEvent& event)
{
    if (!IsUpdateRunning())
    {
        Destroy();
        return;
    }
    // TRANSLATORS: "Vorla Update Tool" is the caption of the question, the tool's name.
    wxMessageDialog question(this, Tr("Update is in progress. Are you sure you want to quit?"),
                             Tr("Vorla Update Tool"), wxYES_NO);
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
    if (m_gauge == nullptr)
        return;
    // The gauge refuses values outside its range.
    const int position = std::clamp(value, 0, m_gauge->GetRange());
    // GTK 3 repaints a bar that shrinks to anything but empty only seconds later (the full
    // bar of the erase would stay on screen while the transfer starts): show it empty first.
    if (position > 0 && position < m_gauge->GetValue())
    {
        m_gauge->SetValue(0);
        m_gauge->Update();
    }
    m_gauge->SetValue(position);
}

void CImageTransferFrame::ShowMessage(const wxString& text)
{
    IProgress& progress = *this;
    progress.ShowStatus(text);
}

// Texts are shown as they are: an '&' in them is not a mnemonic. The status line has a
// fixed width in the layout, and most texts are longer than that in the desktop's font:
// they are wrapped onto more lines instead of being cut off.
void CImageTransferFrame::ShowStatus(const wxString& raw)
{
    // The engine's texts name the device as it names itself.
    const wxString text = ShownDeviceText(raw);
    m_shownStatus = text;
    ExplainFailureLater();
    if (m_statusText == nullptr)
        return;
    const int width = m_statusText->GetMinSize().x;
    if (width > 0 && HasIdeographs(text))
        m_statusText->SetLabelText(WrapIdeographic(*m_statusText, text, width));
    else
    {
        m_statusText->SetLabelText(text);
        if (width > 0)
            m_statusText->Wrap(width);
    }
    m_statusText->GetParent()->Layout();
    TellStatus(text);
}

void CImageTransferFrame::ShowOsVersion(const wxString& text)
{
    if (m_osText)
        m_osText->SetLabelText(text);
    TellOsVersion(text);
}

void CImageTransferFrame::EnableUpdate(bool enable)
{
    if (m_updateButton == nullptr)
        return;
    if (m_done && !enable)
    {
        m_done = false;
        m_updateButton->SetLabel(Tr("Send"));
    }
    const bool changes = enable != m_updateButton->IsEnabled();
    if (m_asking)
        m_enableAfterQuestion = enable;
    m_updateButton->Enable(enable);
    if (changes)
        PlaceKeyboard();
}
