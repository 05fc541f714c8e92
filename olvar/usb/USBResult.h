// The USB layer's result record, its code table and texts, and the exception that carries one.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <wx/string.h>

namespace Olvar::USB
{
struct USBResult
{
    enum Code : int32_t
    {
        Success = 0,
        OpenFailed = 1,
        AlreadyOpened = 2,
        BulkReadCancelled = 3,
        BulkWriteCancelled = 4,
        ReadAlreadyPending = 5,
        InterruptReadCancelled = 6,
        BulkReadFailed = 7,
        BulkWriteFailed = 8,
        InterruptReadFailed = 9,
        InternalError = 10,
        NoMatchingOverlapped = 11,
        UndefinedProductType = 12,
        DeviceNotSupported = 13,
        PostMessageFailed = 14,
        WaitFailed = 15,
        BuildDeviceListFailed = 16,
        RegisterEventFailed = 17,
        UnregisterEventFailed = 18,
        CreateIoCompletionPortFailed = 19,
        UnknownError = 33,
    };
    // What a result holds before anything set it; it has no text of its own.
    static constexpr int32_t Unset = 34;

    int32_t code = Unset;
    // The platform's error number (platform/SystemError.h) captured at the failure, 0 when not
    // applicable.
    uint32_t systemError = 0;
};

inline bool operator==(const USBResult& a, const USBResult& b)
{
    return a.code == b.code && a.systemError == b.systemError;
}

// The text of the result's code in the user's language; "%s" is filled with the system's text
// for systemError. Safe on any thread.
wxString GetResultText(const USBResult& result);
// The same in English, for the diagnostic trace.
std::string GetResultTraceText(const USBResult& result);

class XUSBException : public std::exception
{
public:
    explicit XUSBException(const USBResult& result) : m_result(result) {}
    const USBResult& GetResult() const { return m_result; }

private:
    USBResult m_result;
};
}
