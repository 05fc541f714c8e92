// What the user-interface protocol object reports to its owner.
#pragma once

#include "tarka/protocol/ui/UIMessages.h"

#include <cstdint>

namespace Olvar::Protocol::UI
{
class IUIFinish
{
public:
    // failed: the instrument refused (result not 0), or the request timed out or failed on
    // a port error. Exactly one of these follows every request that a CUIProtocol accepted.
    virtual void OnBeginFinished(bool failed) = 0;
    virtual void OnEndFinished(bool failed) = 0;
    // On failure count is 0. elements names the protocol object's own array and stays valid
    // as long as that object lives.
    virtual void OnInfoRecevied(bool failed, uint32_t count,
                                const Tarka::Protocol::UI::ElementDescriptor* elements) = 0;

protected:
    ~IUIFinish() = default;
};
}
