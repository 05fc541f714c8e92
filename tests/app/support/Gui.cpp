/*
 * Turns the toolkit's event loop by hand from inside a test, keeps a locked list of recorded
 * complaints, and reads a window's pixels back for comparison or for a PNG. RunUntil and RunFor
 * both work by calling Pump over and over, and the wait in DestroyAllWindows is a RunUntil.
 * Capture and Screenshot first have Settle wait for steady drawing, then read the window once more
 * through GDK functions looked up by name. A window that cannot be read gives an empty Picture or
 * an empty path.
 */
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
    // Waits up to 1 ms for the next event, so the callers' loops do not spin while nothing happens
    // yet check their condition or clock often.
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
    // The copy is made under the lock, so a caller can walk it while more problems are recorded.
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
    // Tested before the first turn: a condition that already holds returns without handling an
    // event. It is tested again after each turn, so one met in the last turn counts even if the
    // time has run out.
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
    // Destroy() on a top-level window only queues the deletion, so the list does not change under
    // this loop. The idle step in Pump deletes them, which is why the wait has to run the loop.
    for (wxWindow* window : wxTopLevelWindows)
        window->Destroy();
    if (!RunUntil([] { return wxTopLevelWindows.empty(); }))
        ADD_FAILURE() << "top-level windows were not destroyed";
}

namespace
{
// GTK and GDK are loaded with the toolkit; their headers are not needed for a few calls.
template <typename Fn> Fn Gdk(const char* name)
{
    // Null when no loaded library exports the name, so callers test the result before calling it.
    // Nothing checks Fn against the real C signature.
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

// What the X server shows in the window, read back through GDK (wxScreenDC hands back stale
// pixels after the first window in a process); a GdkPixbuf, or null. Unref it.
void* ReadWindow(wxTopLevelWindow& window)
{
    using GetWindow = void* (*)(void*);
    using FromWindow = void* (*)(void*, int, int, int, int);
    auto gdkWindow = Gdk<GetWindow>("gtk_widget_get_window");
    auto fromWindow = Gdk<FromWindow>("gdk_pixbuf_get_from_window");
    if (!gdkWindow || !fromWindow)
        return nullptr;
    const wxSize size = window.GetSize();
    return fromWindow(gdkWindow(window.GetHandle()), 0, 0, size.x, size.y);
}

void Unref(void* object)
{
    using UnrefFn = void (*)(void*);
    if (auto unref = Gdk<UnrefFn>("g_object_unref"))
        unref(object);
}

Picture ToPicture(void* pixbuf)
{
    using GetPixels = unsigned char* (*)(void*);
    using GetInt = int (*)(void*);
    auto pixels = Gdk<GetPixels>("gdk_pixbuf_get_pixels");
    auto rowstride = Gdk<GetInt>("gdk_pixbuf_get_rowstride");
    auto width = Gdk<GetInt>("gdk_pixbuf_get_width");
    auto height = Gdk<GetInt>("gdk_pixbuf_get_height");
    auto channels = Gdk<GetInt>("gdk_pixbuf_get_n_channels");
    Picture picture;
    if (!pixbuf || !pixels || !rowstride || !width || !height || !channels)
        return picture;
    picture.width = width(pixbuf);
    picture.height = height(pixbuf);
    const int stride = rowstride(pixbuf);
    const int step = channels(pixbuf);
    const unsigned char* data = pixels(pixbuf);
    picture.rgb.reserve(static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
        {
            // Rows can be padded, so a row starts at y * stride, not y * width * step. With a
            // stride of 304 and 3 channels, pixel (4, 2) is at byte 608 + 12 = 620. Copying three
            // bytes drops an alpha channel.
            const unsigned char* p = data + static_cast<ptrdiff_t>(y) * stride + x * step;
            picture.rgb.insert(picture.rgb.end(), p, p + 3);
        }
    return picture;
}

// Lets the toolkit draw until two pictures in a row are the same, and leaves the window so.
void Settle(wxTopLevelWindow& window)
{
    window.Raise();
    window.Update();
    // Starts empty, so the first reading cannot match and settling takes at least two rounds, 300
    // ms. After 20 rounds, 3 seconds or more, the function returns with the window as it is.
    Picture previous;
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        RunFor(std::chrono::milliseconds(150));
        void* pixbuf = ReadWindow(window);
        Picture now = ToPicture(pixbuf);
        if (pixbuf)
            Unref(pixbuf);
        if (!now.Empty() && now.rgb == previous.rgb)
            return;
        previous = std::move(now);
    }
}
}

unsigned long Picture::At(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0;
    // In a picture 100 wide, pixel (2, 3) starts at (300 + 2) * 3 = 906. Bytes 0x12, 0x34, 0x56
    // there give 0x123456.
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return (static_cast<unsigned long>(rgb[at]) << 16) | (static_cast<unsigned long>(rgb[at + 1]) << 8) |
           rgb[at + 2];
}

Picture Capture(wxTopLevelWindow& window)
{
    Settle(window);
    void* pixbuf = ReadWindow(window);
    Picture picture = ToPicture(pixbuf);
    if (pixbuf)
        Unref(pixbuf);
    return picture;
}

std::string Screenshot(wxTopLevelWindow& window, const std::string& name)
{
    using Save = int (*)(void*, const char*, const char*, void**, ...);
    auto save = Gdk<Save>("gdk_pixbuf_save");
    if (!save)
        return {};
    Settle(window);
    void* pixbuf = ReadWindow(window);
    if (pixbuf == nullptr)
        return {};
    const wxString dir = OSTREL_SCREENSHOT_DIR;
    wxFileName::Mkdir(dir, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    const std::string path = (dir + "/" + name + ".png").ToStdString();
    // The first null declines error details; the second ends the variable list of save options and
    // must stay.
    const bool saved = save(pixbuf, path.c_str(), "png", nullptr, nullptr) != 0;
    Unref(pixbuf);
    return saved ? path : std::string();
}
}
