#include "app/NativeStart.h"

#include <windows.h>

#include <cstdio>

namespace NativeStart
{
const char* ToolkitOptionsHelp()
{
    return "";
}

bool TakeToolkitOption(const char*)
{
    return false;
}

// A program of the window kind starts without a console; started from one (a command prompt),
// it writes to its parent's. Output already redirected (to a file, a pipe) stays where it goes.
void ReachTerminal()
{
    if (GetStdHandle(STD_OUTPUT_HANDLE) != nullptr && GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN)
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    std::FILE* ignored = nullptr;
    freopen_s(&ignored, "CONOUT$", "w", stdout);
    freopen_s(&ignored, "CONOUT$", "w", stderr);
}


}
