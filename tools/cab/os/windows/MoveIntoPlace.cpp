#include "tools/cab/os/MoveIntoPlace.h"

#include <windows.h>

namespace CabTool::Os
{
namespace
{
// The system's text for an error code, in the user's language, without its line end.
std::string SystemText(DWORD code)
{
    char* buffer = nullptr;
    const DWORD size = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = size > 0 && buffer ? std::string(buffer, size) : "error " + std::to_string(code);
    if (buffer)
        ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}
}

// rename() refuses a target that exists; MoveFileEx replaces it.
std::string MoveIntoPlace(const std::string& from, const std::string& to)
{
    if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    return SystemText(::GetLastError());
}
}
