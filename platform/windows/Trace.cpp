#include "platform/Trace.h"

#include "platform/TraceOutput.h"

#include <windows.h>

#include <string>

namespace Platform
{
namespace Detail
{
void WriteSystemTrace(const char* line)
{
    // A debugger (or a viewer of the debug output) shows each call as one line.
    const std::string text = std::string(line) + "\n";
    OutputDebugStringA(text.c_str());
}
}

// The system's message for the code in the user's default language, without inserts (a
// message that has them keeps its %1 as written). Windows ends its messages with CR LF, which
// is taken off; the rest, the closing period included, is the system's text as it is. The
// wide form is asked for and handed on in UTF-8, the encoding every caller takes the text in.
std::string SystemErrorText(int error)
{
    if (error == 0)
        return {};
    wchar_t* wide = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    if (length == 0 || wide == nullptr)
        return {};
    DWORD kept = length;
    while (kept > 0 && (wide[kept - 1] == L'\r' || wide[kept - 1] == L'\n'))
        --kept;
    std::string text;
    if (kept > 0)
    {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(kept), nullptr, 0,
                                              nullptr, nullptr);
        if (bytes > 0)
        {
            text.resize(static_cast<size_t>(bytes));
            if (WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(kept), text.data(), bytes,
                                    nullptr, nullptr) != bytes)
                text.clear();
        }
    }
    LocalFree(wide);
    return text;
}
}
