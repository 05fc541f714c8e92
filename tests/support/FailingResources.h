// The program's resource calls with one step made to fail, for what locates the firmware.
#pragma once

#include "platform/Resources.h"

namespace TestSupport
{
enum class ResourceStep { None, Find, Load, Lock };

inline Platform::ResourceCalls FailingAt(ResourceStep step)
{
    Platform::ResourceCalls calls;
    switch (step)
    {
    case ResourceStep::None:
        break;
    case ResourceStep::Find:
        calls.find = [](std::string_view, int) -> const Platform::Resource* { return nullptr; };
        break;
    case ResourceStep::Load:
        calls.load = [](const Platform::Resource*) -> const Platform::Resource* { return nullptr; };
        break;
    case ResourceStep::Lock:
        calls.lock = [](const Platform::Resource*) -> const uint8_t* { return nullptr; };
        break;
    }
    return calls;
}
}
