// A wire log for support: every completed bulk transfer as one line, in the order they
// completed,
//
//     <milliseconds since the log began, three decimals> <OUT|IN> <bytes as lowercase hex>
//
// taken where the manager meets the USB backend, so that it shows exactly what crossed the
// pipe. An OUT line carries the moment the host handed the bytes over, an IN line the moment
// they arrived: the time from an IN to the next OUT is the host's own. It wraps the backend
// (everything else passes through) and the completion sink the manager binds to each handle.
#pragma once

#include "olvar/usb/USBBackend.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Cli
{
class CWireTap final : public Olvar::USB::CForwardingUSBBackend
{
public:
    // Writes to file, which the tap does not close. Lines are flushed when the tap goes.
    CWireTap(std::shared_ptr<Olvar::USB::IUSBBackend> inner, FILE* file);
    ~CWireTap() override;

    int Close(Olvar::USB::USBHandle handle) override;
    int BindCompletions(Olvar::USB::USBHandle handle, Olvar::USB::IUSBCompletionSink* sink,
                        uint8_t key) override;
    int SubmitBulkRead(Olvar::USB::USBHandle handle, uint8_t* buffer, uint32_t size) override;
    int SubmitBulkWrite(Olvar::USB::USBHandle handle, const uint8_t* data, uint32_t length) override;

    // "12.345 OUT 0000001200..." without the line end.
    static std::string FormatLine(double milliseconds, bool out, const uint8_t* data, size_t size);

private:
    class CTapSink;
    struct Pending
    {
        const uint8_t* read = nullptr;
        uint32_t readSize = 0;
        const uint8_t* write = nullptr;
        uint32_t writeSize = 0;
        std::chrono::steady_clock::time_point writeStart{};
    };

    // A completion of handle: its bytes are copied before the manager sees it (it may reuse
    // the buffer at once), written after.
    void Completed(Olvar::USB::USBHandle handle, const Olvar::USB::USBCompletion& completion,
                   Olvar::USB::IUSBCompletionSink& sink);

    FILE* m_file;
    const std::chrono::steady_clock::time_point m_start;
    std::mutex m_lock; // guards the maps
    std::map<Olvar::USB::USBHandle, Pending> m_pending;
    std::map<Olvar::USB::USBHandle, std::unique_ptr<CTapSink>> m_sinks;
    std::mutex m_fileLock; // keeps lines whole and in order
};
}
