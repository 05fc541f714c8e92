#include "app/ImageTransferApp.h"

#include "backends/libusb/LibusbBackend.h"
#include "olvar/usb/USBBackend.h"
#include "platform/SleepInhibitor.h"

namespace
{
constexpr const char* kVendorName = "Tavrin";
constexpr const char* kProductName = "Vorla Ostrel 3";
}

CImageTransferApp::CImageTransferApp() = default;

CImageTransferApp::~CImageTransferApp()
{
    Platform::InstallSleepInhibitor(nullptr);
}

bool CImageTransferApp::OnInit()
{
    SetVendorName(kVendorName);
    const wxString title = wxString::Format("%s OS Update", kProductName);
    SetAppName(title);

    // Keeping the system awake during an update, and suspend/resume notices, need the
    // login manager; set up before the dialog so that it can use them from the start.
    m_sleepInhibitor = std::make_unique<Platform::SleepInhibitor>(
        [](std::function<void()> call) { wxTheApp->CallAfter(std::move(call)); }, title.ToStdString(),
        wxString::Format("Installing a new OS on the %s", kProductName).ToStdString());
    Platform::InstallSleepInhibitor(m_sleepInhibitor.get());

    // Real instruments, unless the program brought its own bus (the demo, the tests). The
    // factory takes the backend when the dialog creates it.
    wxString usbProblem;
    if (!Olvar::USB::GetBackend())
    {
        Backends::Libusb::CreatedBackend created = Backends::Libusb::CreateBackend();
        if (created.backend)
        {
            Olvar::USB::SetBackend(created.backend);
            m_installedBackend = true;
        }
        else
        {
            usbProblem = wxString::FromUTF8(created.error);
        }
    }

    m_frame = new CImageTransferFrame(title, wxDefaultPosition, wxDefaultSize);
    // Without USB no instrument will ever be found: the status line says so instead of
    // asking for one.
    if (!usbProblem.empty())
        m_frame->ShowStatus("ERROR: " + usbProblem);
    m_frame->Show(true);
    return true;
}

int CImageTransferApp::OnExit()
{
    // The inhibitor also lapses when the process ends; releasing it here keeps the login
    // manager's list honest while the toolkit shuts down.
    Platform::InstallSleepInhibitor(nullptr);
    m_sleepInhibitor.reset();
    // The dialog is gone and with it the factory: nothing uses the backend any more.
    if (m_installedBackend)
    {
        Olvar::USB::SetBackend(nullptr);
        m_installedBackend = false;
    }
    return wxApp::OnExit();
}

void CImageTransferApp::OnUpdateDone()
{
    if (m_frame)
        m_frame->OnUpdateDone();
}
