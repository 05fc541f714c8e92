/*
 * Builds the message for a USBResult in two steps: the code selects a template, then the system's
 * text for systemError takes the place of the template's placeholder. The user's message and the
 * trace message share both steps and differ only in whether the template goes through Tr in
 * between. No state is kept here between calls.
 */
#include "olvar/usb/USBResult.h"

#include "i18n/Tr.h"
#include "platform/Trace.h"

#include <cstring>

namespace Olvar::USB
{
namespace
{
const char* TextOf(int32_t code)
{
    switch (code)
    {
    case USBResult::Success: return N_("Success");
    case USBResult::OpenFailed: return N_("Unable to open device: %s");
    case USBResult::AlreadyOpened: return N_("Device already opened by another application");
    case USBResult::BulkReadCancelled: return N_("Bulk pipe read cancelled");
    case USBResult::BulkWriteCancelled: return N_("Bulk pipe write cancelled");
    case USBResult::ReadAlreadyPending:
        return N_("Unable to start an async bulk read: A read already sent out");
    case USBResult::InterruptReadCancelled: return N_("Interrupt pipe read cancelled");
    case USBResult::BulkReadFailed: return N_("Bulk pipe read failed: %s");
    case USBResult::BulkWriteFailed: return N_("Bulk pipe write failed: %s");
    case USBResult::InterruptReadFailed: return N_("Interrupt pipe read failed: %s");
    case USBResult::InternalError: return N_("Unknown internal error");
    case USBResult::NoMatchingOverlapped: return N_("No matching overlapped structure");
    case USBResult::UndefinedProductType: return N_("Undefined product type");
    case USBResult::DeviceNotSupported: return N_("Device not supported");
    case USBResult::PostMessageFailed: return N_("PostMessage failed: %s");
    case USBResult::WaitFailed: return N_("WaitForMultiple failed: %s");
    case USBResult::BuildDeviceListFailed: return N_("BuildDeviceList failed: %s");
    case USBResult::RegisterEventFailed: return N_("RegisterEvent failed: %s");
    case USBResult::UnregisterEventFailed: return N_("UnregisterEvent failed: %s");
    case USBResult::CreateIoCompletionPortFailed: return N_("Unable to create IOCompletionPort: %s");
    case USBResult::UnknownError: return N_("Unknown error");
    // Unset (34) ends here, as does any number outside the enum, so callers never get a null
    // pointer; 33 has its own text above.
    default: return N_("Unknown result");
    }
}
}

namespace
{
// "%s" (or "%1$s" in a translation) is replaced, not formatted: the system text may itself
// contain '%'.
wxString WithSystemText(const wxString& text, const USBResult& result)
{
    // Either spelling is accepted; the first one found is filled once, and a text with neither
    // comes back unchanged, whatever systemError holds.
    for (const char* placeholder : {"%s", "%1$s"})
    {
        const int at = text.Find(placeholder);
        if (at == wxNOT_FOUND)
            continue;
        const wxString systemText =
            wxString::FromUTF8(Platform::SystemErrorText(static_cast<int>(result.systemError)));
        const size_t pos = static_cast<size_t>(at);
        // For "Unable to open device: %s" pos is 23, so Left keeps the 23 characters before the
        // placeholder and Mid(25) adds an empty rest.
        return text.Left(pos) + systemText + text.Mid(pos + std::strlen(placeholder));
    }
    return text;
}
}

wxString GetResultText(const USBResult& result) { return WithSystemText(Tr(TextOf(result.code)), result); }

std::string GetResultTraceText(const USBResult& result)
{
    return WithSystemText(wxString::FromUTF8(TextOf(result.code)), result).utf8_string();
}
}
