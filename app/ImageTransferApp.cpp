#include "app/ImageTransferApp.h"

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

    m_frame = new CImageTransferFrame(title, wxDefaultPosition, wxDefaultSize);
    m_frame->Show(true);
    return true;
}

int CImageTransferApp::OnExit()
{
    // The inhibitor also lapses when the process ends; releasing it here keeps the login
    // manager's list honest while the toolkit shuts down.
    Platform::InstallSleepInhibitor(nullptr);
    m_sleepInhibitor.reset();
    return wxApp::OnExit();
}

void CImageTransferApp::OnUpdateDone()
{
    if (m_frame)
        m_frame->OnUpdateDone();
}
