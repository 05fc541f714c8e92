/*
 * Passes USB traffic through to the inner backend and writes each completed transfer to a file as
 * a line of time, direction and hex bytes. BindCompletions puts a CTapSink between the backend and
 * the caller's sink, the submits note their buffers in m_pending, and Completed joins the two.
 * m_lock guards the maps and m_fileLock the file; neither is held while the inner backend or the
 * caller's sink is called from these methods.
 */
#include "cli/lib/WireTap.h"

#include <algorithm>

namespace Cli
{
using Olvar::USB::IUSBCompletionSink;
using Olvar::USB::USBCompletion;
using Olvar::USB::USBHandle;
using Olvar::USB::USBTransfer;

// Adds the handle to a completion on its way to the tap, which passes it on to the inner sink. It
// owns neither, so both must outlive it.
class CWireTap::CTapSink final : public IUSBCompletionSink
{
public:
    CTapSink(CWireTap& tap, USBHandle handle, IUSBCompletionSink* inner)
        : m_tap(tap), m_handle(handle), m_inner(inner)
    {
    }
    virtual ~CTapSink() = default;
    void Post(const USBCompletion& completion) override { m_tap.Completed(m_handle, completion, *m_inner); }

private:
    CWireTap& m_tap;
    USBHandle m_handle;
    IUSBCompletionSink* m_inner;
};

CWireTap::CWireTap(std::shared_ptr<Olvar::USB::IUSBBackend> inner, FILE* file)
    : CForwardingUSBBackend(std::move(inner)), m_file(file), m_start(std::chrono::steady_clock::now())
{
}

CWireTap::~CWireTap()
{
    // Flushes but does not close: the file belongs to whoever opened it.
    std::lock_guard<std::mutex> guard(m_fileLock);
    std::fflush(m_file);
}

// At 12.5 ms the written bytes 0x01 0xaf give "12.500 OUT 01af"; a transfer without data ends
// after the direction and a space.
std::string CWireTap::FormatLine(double milliseconds, bool out, const uint8_t* data, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    char head[48];
    const int n = std::snprintf(head, sizeof head, "%.3f %s ", milliseconds, out ? "OUT" : "IN");
    std::string line(head, n > 0 ? static_cast<size_t>(n) : 0);
    line.reserve(line.size() + 2 * size);
    for (size_t k = 0; k < size; ++k)
    {
        line.push_back(kHex[data[k] >> 4]);
        line.push_back(kHex[data[k] & 0x0F]);
    }
    return line;
}

int CWireTap::BindCompletions(USBHandle handle, IUSBCompletionSink* sink, uint8_t key)
{
    CTapSink* tapSink = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto& slot = m_sinks[handle];
        slot = std::make_unique<CTapSink>(*this, handle, sink);
        tapSink = slot.get();
    }
    return Inner().BindCompletions(handle, tapSink, key);
}

int CWireTap::Close(USBHandle handle)
{
    const int result = Inner().Close(handle);
    // The backend has posted the handle's last completion by now.
    std::lock_guard<std::mutex> guard(m_lock);
    // Erased only after the inner close, since completions posted until then still pass through
    // this sink and read the pending entry.
    m_sinks.erase(handle);
    m_pending.erase(handle);
    return result;
}

int CWireTap::SubmitBulkRead(USBHandle handle, uint8_t* buffer, uint32_t size)
{
    // Noted first: the completion may come before the submit returns.
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // One entry per handle holds one read and one write, so a second submit in the same
        // direction replaces what was noted for the first.
        Pending& p = m_pending[handle];
        p.read = buffer;
        p.readSize = size;
    }
    return Inner().SubmitBulkRead(handle, buffer, size);
}

int CWireTap::SubmitBulkWrite(USBHandle handle, const uint8_t* data, uint32_t length)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Pending& p = m_pending[handle];
        p.write = data;
        p.writeSize = length;
        p.writeStart = std::chrono::steady_clock::now();
    }
    return Inner().SubmitBulkWrite(handle, data, length);
}

void CWireTap::Completed(USBHandle handle, const USBCompletion& completion, IUSBCompletionSink& sink)
{
    auto when = std::chrono::steady_clock::now();
    const bool out = completion.transfer == USBTransfer::Write;
    // What failed without data did not cross the pipe.
    const bool crossed = completion.error == 0 || completion.bytes > 0;
    std::vector<uint8_t> bytes;
    if (crossed)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const Pending& p = m_pending[handle];
        const uint8_t* data = out ? p.write : p.read;
        // The backend's count comes from the device: never more than the buffer offered.
        const uint32_t size = std::min(completion.bytes, out ? p.writeSize : p.readSize);
        // Copied before the completion is passed on, because its receiver may reuse the buffer or
        // submit the next transfer from inside Post.
        if (data)
            bytes.assign(data, data + size);
        // A write is dated by its submit, a read by its completion. Lines are written at
        // completion, so a write sent at 10 ms and done at 12 ms can follow a read dated 11 ms.
        if (out)
            when = p.writeStart;
    }
    // Posted outside m_lock, which a submit made from inside the sink takes again, and ahead of
    // the file output, so the receiver does not wait for the disk.
    sink.Post(completion);
    if (!crossed)
        return;
    const double ms = std::chrono::duration<double, std::milli>(when - m_start).count();
    const std::string line = FormatLine(ms, out, bytes.data(), bytes.size());
    std::lock_guard<std::mutex> guard(m_fileLock);
    std::fputs(line.c_str(), m_file);
    std::fputc('\n', m_file);
}
}
