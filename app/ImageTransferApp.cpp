#include "app/ImageTransferApp.h"

#include "app/Catalogs.h"
#include "backends/SystemBackend.h"
#include "i18n/Tr.h"
#include "i18n/WxCatalog.h"
#include "olvar/usb/USBBackend.h"
#include "platform/SleepInhibitor.h"
#include "update/FailureAdvice.h"

#include <future>
#include <utility>
#include <system_error>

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
    SetAppName(wxString::Format("%s OS Update", kProductName));
    FrameSetup setup = std::exchange(m_frameSetup, FrameSetup{});
    NativeStart::UseCatalogs(setup.catalogFolder.empty() ? I18n::InstalledCatalogFolder() : setup.catalogFolder);
    const wxString title = wxString::Format(Tr("%s OS Update"), kProductName);

    // Real instruments, unless the program brought its own bus (the demo, the tests). The
    // system's backend starts on a thread of its own (it reads the system's device list) while
    // the toolkit builds the window; the dialog takes the backend just before it creates the
    // factory.
    std::future<Backends::CreatedBackend> usbStart;
    if (!Olvar::USB::GetBackend())
    {
        try
        {
            usbStart = std::async(std::launch::async, &Backends::CreateSystemBackend);
        }
        catch (const std::system_error&)
        {
            // No thread to spare: the backend starts when the dialog asks for it.
            usbStart = std::async(std::launch::deferred, &Backends::CreateSystemBackend);
        }
    }
    wxString usbProblem;
    setup.beforeTransport = [&, then = setup.beforeTransport] {
        if (usbStart.valid())
        {
            Backends::CreatedBackend created = usbStart.get();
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
        if (then)
            then();
    };

    m_frame = new CImageTransferFrame(title, wxDefaultPosition, wxDefaultSize, setup);
    // Without USB no instrument will ever be found: the status line says so instead of
    // asking for one.
    if (!usbProblem.empty())
        m_frame->ShowStatus(wxString::FromUTF8(FailurePrefix()) + usbProblem);
    m_frame->Show(true);

    // Keeping the system awake during an update, and suspend/resume notices, need the login
    // manager: its worker thread and bus connection start once the window is up, as the
    // first thing the event loop does (no update can start before that).
    m_wantSleepInhibitor = true;
    CallAfter([this, title] { StartSleepInhibitor(title); });
    return true;
}

void CImageTransferApp::StartSleepInhibitor(const wxString& title)
{
    if (!m_wantSleepInhibitor || m_sleepInhibitor)
        return;
    m_sleepInhibitor = std::make_unique<Platform::SleepInhibitor>(
        [](std::function<void()> call) { wxTheApp->CallAfter(std::move(call)); }, title.ToStdString(),
        wxString::Format("Installing a new OS on the %s", kProductName).ToStdString());
    Platform::InstallSleepInhibitor(m_sleepInhibitor.get());
}

int CImageTransferApp::OnExit()
{
    // The inhibitor also lapses when the process ends; releasing it here keeps the login
    // manager's list honest while the toolkit shuts down.
    m_wantSleepInhibitor = false;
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
