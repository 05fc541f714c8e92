// The platform's error numbers for the few cases the program tells apart. Every backend and
// every layer above it speaks in these numbers: errno values on Linux, the system's error codes
// (GetLastError) on Windows, so that a number kept in a USB result is the one the system's
// message text is looked up for (SystemErrorText, platform/Trace.h).
#pragma once

#include <optional>
#include <string_view>

#if defined(_WIN32)
#include "platform/windows/SystemErrorValues.h"
#else
#include "platform/linux/SystemErrorValues.h"
#endif

namespace Platform::Err
{
// The names of the numbers, which mean the same on every system (a recording made on one
// system names its errors so that another reads them as its own numbers). Where two names
// share a number (on Linux a timeout and a transfer still incomplete), the number is called by
// the first.
struct Named
{
    const char* name;
    int value;
};
inline constexpr Named kNamed[] = {
    {"NoDevice", NoDevice},
    {"NotFound", NotFound},
    {"Busy", Busy},
    {"NoPermission", NoPermission},
    {"BadHandle", BadHandle},
    {"Cancelled", Cancelled},
    {"TimedOut", TimedOut},
    {"IoIncomplete", IoIncomplete},
    {"Overflow", Overflow},
    {"TooLong", TooLong},
    {"InvalidArgument", InvalidArgument},
    {"NotSupported", NotSupported},
    {"Stalled", Stalled},
    {"IoFailed", IoFailed},
    {"NoMemory", NoMemory},
    {"Interrupted", Interrupted},
    {"WouldBlock", WouldBlock},
    {"NoDriver", NoDriver},
    {"ShutDown", ShutDown},
};

// The name of a number of this system, nullptr when it has none (0 has none either).
constexpr const char* NameOf(int value)
{
    for (const Named& n : kNamed)
        if (n.value == value)
            return n.name;
    return nullptr;
}

// This system's number for a name, nullopt for a name that is not one of the above.
constexpr std::optional<int> ValueOf(std::string_view name)
{
    for (const Named& n : kNamed)
        if (name == n.name)
            return n.value;
    return std::nullopt;
}
}
