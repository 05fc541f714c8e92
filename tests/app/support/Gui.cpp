#include "support/Gui.h"

#include <dlfcn.h>
#include <mutex>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/toplevel.h>

namespace TestSupport
{
namespace
{
std::mutex g_problemsLock;
std::vector<std::string> g_problems;

void Pump()
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (loop)
    {
        while (loop->Pending())
            loop->Dispatch();
    }
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();  // idle handlers and the deferred destruction of windows
    if (loop)
        loop->DispatchTimeout(1);
}
}

void RecordProblem(const std::string& problem)
{
    std::lock_guard lock(g_problemsLock);
    g_problems.push_back(problem);
}

std::vector<std::string> Problems()
{
    std::lock_guard lock(g_problemsLock);
    return g_problems;
}

void ClearProblems()
{
    std::lock_guard lock(g_problemsLock);
    g_problems.clear();
}

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool result = done();
    while (!result && std::chrono::steady_clock::now() < end)
    {
        Pump();
        result = done();
    }
    return result;
}

void RunFor(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end)
        Pump();
}

void DestroyAllWindows()
{
    for (wxWindow* window : wxTopLevelWindows)
        window->Destroy();
    if (!RunUntil([] { return wxTopLevelWindows.empty(); }))
        ADD_FAILURE() << "top-level windows were not destroyed";
}

std::string Screenshot(wxTopLevelWindow& window, const std::string& name)
{
    window.Raise();
    window.Update();
    RunFor(std::chrono::milliseconds(300));  // let the server show what was drawn

    // What the X server shows in the window, read back through GDK (wxScreenDC hands back
    // stale pixels after the first window in a process). GDK is loaded with the toolkit.
    using GetWindow = void* (*)(void*);
    using FromWindow = void* (*)(void*, int, int, int, int);
    using Save = int (*)(void*, const char*, const char*, void**, ...);
    using Unref = void (*)(void*);
    auto gdkWindow = reinterpret_cast<GetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    auto fromWindow = reinterpret_cast<FromWindow>(dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_from_window"));
    auto save = reinterpret_cast<Save>(dlsym(RTLD_DEFAULT, "gdk_pixbuf_save"));
    auto unref = reinterpret_cast<Unref>(dlsym(RTLD_DEFAULT, "g_object_unref"));
    if (!gdkWindow || !fromWindow || !save || !unref)
        return {};
    const wxSize size = window.GetSize();
    void* pixbuf = fromWindow(gdkWindow(window.GetHandle()), 0, 0, size.x, size.y);
    if (pixbuf == nullptr)
        return {};

    const wxString dir = OSTREL_SCREENSHOT_DIR;
    wxFileName::Mkdir(dir, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    const std::string path = (dir + "/" + name + ".png").ToStdString();
    const bool saved = save(pixbuf, path.c_str(), "png", nullptr, nullptr) != 0;
    unref(pixbuf);
    return saved ? path : std::string();
}
}
