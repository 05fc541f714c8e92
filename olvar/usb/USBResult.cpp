#include "olvar/usb/USBResult.h"

#include "platform/Trace.h"

namespace Olvar::USB
{
namespace
{
const char* TextOf(int32_t code)
{
    switch (code)
    {
    case USBResult::Success: return "Success";
    case USBResult::OpenFailed: return "Unable to open device: %s";
    case USBResult::AlreadyOpened: return "Device already opened by another application";
    case USBResult::BulkReadCancelled: return "Bulk pipe read cancelled";
    case USBResult::BulkWriteCancelled: return "Bulk pipe write cancelled";
    case USBResult::ReadAlreadyPending:
        return "Unable to start an async bulk read: A read already sent out";
    case USBResult::InterruptReadCancelled: return "Interrupt pipe read cancelled";
    case USBResult::BulkReadFailed: return "Bulk pipe read failed: %s";
    case USBResult::BulkWriteFailed: return "Bulk pipe write failed: %s";
    case USBResult::InterruptReadFailed: return "Interrupt pipe read failed: %s";
    case USBResult::InternalError: return "Unknown internal error";
    case USBResult::NoMatchingOverlapped: return "No matching overlapped structure";
    case USBResult::UndefinedProductType: return "Undefined product type";
    case USBResult::DeviceNotSupported: return "Device not supported";
    case USBResult::PostMessageFailed: return "PostMessage failed: %s";
    case USBResult::WaitFailed: return "WaitForMultiple failed: %s";
    case USBResult::BuildDeviceListFailed: return "BuildDeviceList failed: %s";
    case USBResult::RegisterEventFailed: return "RegisterEvent failed: %s";
    case USBResult::UnregisterEventFailed: return "UnregisterEvent failed: %s";
    case USBResult::CreateIoCompletionPortFailed: return "Unable to create IOCompletionPort: %s";
    case USBResult::UnknownError: return "Unknown error";
    default: return "Unknown result";
    }
}
}

wxString GetResultText(const USBResult& result)
{
    const wxString text = wxString::FromAscii(TextOf(result.code));
    const int at = text.Find("%s");
    if (at == wxNOT_FOUND)
        return text;
    // Replaced, not formatted: the system text may itself contain '%'.
    const wxString systemText =
        wxString::FromUTF8(Platform::SystemErrorText(static_cast<int>(result.systemError)));
    const size_t pos = static_cast<size_t>(at);
    return text.Left(pos) + systemText + text.Mid(pos + 2);
}
}
