// ostrel-ui-probe: looks at and presses the controls of another program's window, through the
// system's own window messages (what any Windows program may do with another's standard
// controls). The window program's tests under Wine drive the dialog with it, where the Linux
// tests use X11 and AT-SPI.
//
//   ostrel-ui-probe list TITLE                 the window's controls: class, state, text
//   ostrel-ui-probe wait TITLE TEXT [SECONDS]  until a visible control shows TEXT (a wrapped
//                                              label's line breaks read as spaces)
//   ostrel-ui-probe wait-enabled TITLE TEXT [SECONDS]
//                                              until a control showing TEXT can be pressed
//   ostrel-ui-probe press TITLE TEXT           presses the button showing TEXT
//   ostrel-ui-probe close TITLE                asks the window to close (its close box)
//
// The waits look every 100 ms and give up after SECONDS (default 120): a ceiling for a program
// that never gets there, not a measure. Exit status 0: done; 1: not found or gave up; 2: usage.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Control
{
    HWND handle;
    std::string className;
    std::string text;
    bool visible;
    bool enabled;
};

std::string TextOf(HWND handle)
{
    // WM_GETTEXT is carried between processes for every window.
    const LRESULT length = SendMessageA(handle, WM_GETTEXTLENGTH, 0, 0);
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    const LRESULT copied = SendMessageA(handle, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                                        reinterpret_cast<LPARAM>(text.data()));
    text.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
    return text;
}

BOOL CALLBACK AddControl(HWND handle, LPARAM list)
{
    char className[128] = {};
    GetClassNameA(handle, className, sizeof className);
    reinterpret_cast<std::vector<Control>*>(list)->push_back(
        {handle, className, TextOf(handle), IsWindowVisible(handle) != FALSE, IsWindowEnabled(handle) != FALSE});
    return TRUE;
}

std::vector<Control> ControlsOf(HWND window)
{
    std::vector<Control> controls;
    EnumChildWindows(window, AddControl, reinterpret_cast<LPARAM>(&controls));
    return controls;
}

// A wrapped label holds line breaks where a reader sees spaces.
std::string OneLine(std::string text)
{
    std::string line;
    for (size_t k = 0; k < text.size(); ++k)
    {
        if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n')
            continue;
        line += text[k] == '\n' || text[k] == '\r' ? ' ' : text[k];
    }
    return line;
}

HWND FindControl(HWND window, const std::string& text, bool mustBeEnabled)
{
    for (const Control& control : ControlsOf(window))
    {
        if (control.visible && OneLine(control.text) == text && (!mustBeEnabled || control.enabled))
            return control.handle;
    }
    return nullptr;
}

template <typename Look> bool WaitFor(double seconds, Look look)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;)
    {
        if (look())
            return true;
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int Usage()
{
    std::fputs("usage: ostrel-ui-probe list|wait|wait-enabled|press|close TITLE [TEXT [SECONDS]]\n", stderr);
    return 2;
}
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    const std::string title = argv[2];
    const std::string text = argc > 3 ? argv[3] : "";
    const double seconds = argc > 4 ? std::atof(argv[4]) : 120.0;

    HWND window = nullptr;
    const bool waits = command == "wait" || command == "wait-enabled";
    if (!WaitFor(waits ? seconds : 0.0, [&] { return (window = FindWindowA(nullptr, title.c_str())) != nullptr; }))
    {
        std::fprintf(stderr, "ostrel-ui-probe: no window \"%s\"\n", title.c_str());
        return 1;
    }

    if (command == "list")
    {
        for (const Control& control : ControlsOf(window))
            std::printf("%s\t%s%s\t%s\n", control.className.c_str(), control.visible ? "visible" : "hidden",
                        control.enabled ? "" : ",disabled", OneLine(control.text).c_str());
        return 0;
    }
    if (command == "close")
    {
        PostMessageA(window, WM_CLOSE, 0, 0);
        return 0;
    }
    if (argc < 4)
        return Usage();
    if (waits)
    {
        const bool enabled = command == "wait-enabled";
        if (WaitFor(seconds, [&] { return FindControl(window, text, enabled) != nullptr; }))
            return 0;
        std::fprintf(stderr, "ostrel-ui-probe: no%s control \"%s\" within %g s; the window shows:\n",
                     enabled ? " enabled" : "", text.c_str(), seconds);
        for (const Control& control : ControlsOf(window))
            std::fprintf(stderr, "  %s\t%s\n", control.className.c_str(), OneLine(control.text).c_str());
        return 1;
    }
    if (command == "press")
    {
        HWND button = FindControl(window, text, true);
        if (button == nullptr)
        {
            std::fprintf(stderr, "ostrel-ui-probe: no enabled control \"%s\"\n", text.c_str());
            return 1;
        }
        // Posted, as a click is: the program may open a question in answer.
        PostMessageA(button, BM_CLICK, 0, 0);
        return 0;
    }
    return Usage();
}
