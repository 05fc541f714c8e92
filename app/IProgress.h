// The window's feedback interface: the update engine and the image-transfer driver report
// texts, progress and the Update button's state through it. Only wx/string.h is needed, so
// that code built against wxBase alone (the engine, the driver, a terminal front end) can
// implement or call it. The operations keep this order.
#pragma once

#include <wx/string.h>

class IProgress
{
public:
    virtual void SetProgress(int value) = 0;  // 0 to 100
    virtual void ShowMessage(const wxString& text) = 0;
    virtual void ShowStatus(const wxString& text) = 0;
    virtual void ShowOsVersion(const wxString& text) = 0;
    virtual void EnableUpdate(bool enable) = 0;

    // Declared after the operations so that they keep their slots.
    virtual ~IProgress() = default;
};
