// The terminal front end tells a failure by what the engine reports, not by its words: the same
// failure in German goes to the error stream once, as it does in English. The instrument's
// third data acknowledgement arrives as an erase acknowledgement, which the driver does not
// expect while it sends data.
#include "tests/support/MemoryFile.h"
#include "backends/virtual/VirtualBus.h"
#include "cli/lib/CliSession.h"
#include "cli/lib/ExitCode.h"
#include "i18n/Translate.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "olvar/usb/USBBackend.h"
#include "tarka/port/Checksum.h"
#include "tarka/protocol/it/ITMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

using namespace Olvar::USB;

namespace
{
// Reads a big-endian 32-bit number: 00 00 00 12 (hex) gives 18. The casts come before the shifts
// because a byte of 0x80 or more, promoted to int, would be shifted into the sign bit.
uint32_t Word(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

// Turns the instrument's nth CAckXfrData into a CAckErase with the same result before the host
// reads it.
class CAckSwap final : public CForwardingUSBBackend
{
public:
    CAckSwap(std::shared_ptr<IUSBBackend> inner, int nth) : CForwardingUSBBackend(std::move(inner)), m_nth(nth) {}

    // Puts a CSink between the inner backend and the caller's sink, so completions pass through
    // Rewrite first. The inner backend gets a bare pointer; m_sinks owns the object until the
    // handle is bound again or this backend goes.
    int BindCompletions(USBHandle handle, IUSBCompletionSink* sink, uint8_t key) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto& bound = m_sinks[handle];
        bound = std::make_unique<CSink>(*this, handle, sink);
        return Inner().BindCompletions(handle, bound.get(), key);
    }
    int SubmitBulkRead(USBHandle handle, uint8_t* buffer, uint32_t size) override
    {
        {
            // The buffer is noted before the read is submitted, so that a completion arriving at
            // once finds it. The lock is released before the submit because Rewrite takes the same
            // non-recursive mutex.
            std::lock_guard<std::mutex> guard(m_lock);
            // A completion is matched to its buffer by handle alone, which relies on one
            // outstanding read per handle.
            m_reads[handle] = {buffer, size};
        }
        return Inner().SubmitBulkRead(handle, buffer, size);
    }

private:
    class CSink final : public IUSBCompletionSink
    {
    public:
        CSink(CAckSwap& swap, USBHandle handle, IUSBCompletionSink* inner) : m_swap(swap), m_handle(handle), m_inner(inner) {}
        void Post(const USBCompletion& completion) override
        {
            // Failed reads and other transfers go through untouched. The rewrite has to come
            // before the inner Post, which tells the host that the buffer is ready.
            if (completion.transfer == USBTransfer::Read && completion.error == 0)
                m_swap.Rewrite(m_handle, completion.bytes);
            m_inner->Post(completion);
        }

    private:
        CAckSwap& m_swap;
        USBHandle m_handle;
        IUSBCompletionSink* m_inner;
    };

    void Rewrite(USBHandle handle, uint32_t bytes)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto read = m_reads.find(handle);
        // Four header words of 4 bytes and a 2-byte checksum make 18, the least that can be read
        // and patched here; a count beyond the buffer's size is refused.
        if (read == m_reads.end() || bytes < 18 || bytes > read->second.second)
            return;
        uint8_t* frame = read->second.first;
        // ++m_seen stands last so that short-circuiting counts matching acknowledgements alone.
        // With m_nth 3 the first two pass, the third is changed, and the count then runs past 3,
        // so later ones pass too.
        if (Word(frame) != bytes || Word(frame + 4) != 2 || Word(frame + 12) != Tarka::Protocol::IT::CAckXfrData::kId ||
            ++m_seen != m_nth)
            return;
        // Replaces the lowest byte of the big-endian id, so the two ids may differ in that byte
        // only.
        frame[15] = static_cast<uint8_t>(Tarka::Protocol::IT::CAckErase::kId);
        // The checksum covers all but the last two bytes and is stored high byte first. It is
        // computed again so that it matches the changed id.
        const uint16_t crc = Tarka::Port::Crc16(frame, bytes - 2, 0xFFFF);
        frame[bytes - 2] = static_cast<uint8_t>(crc >> 8);
        frame[bytes - 1] = static_cast<uint8_t>(crc);
    }

    const int m_nth;
    int m_seen = 0;
    std::mutex m_lock;
    std::map<USBHandle, std::unique_ptr<CSink>> m_sinks;
    std::map<USBHandle, std::pair<uint8_t*, uint32_t>> m_reads;
};

// A msgid without a translation comes back as it is. The map is static, so the returned pointer
// stays valid after the call.
const char* German(const char* msgid)
{
    static const std::map<std::string, std::string> texts = {
        {"Unexpected %s. State seems broken (%d).", "Unerwartet: %s. Der Zustand scheint gestört (%d)."},
        {"Sending update...", "Update wird gesendet …"},
    };
    const auto found = texts.find(msgid);
    return found == texts.end() ? msgid : found->second.c_str();
}

struct Ended
{
    int status = -1;
    std::string out;
    std::vector<std::string> err;
};

Ended UpdateWithAStrayAck()
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-cli-test-bus", 1);
    auto bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
    auto synth = Instrument::CVirtualInstrument::Plug(*bus, Instrument::Scenario("normal"));
    Cli::CliOptions options;
    options.yes = true;
    options.waitSeconds = 30;
    TestSupport::MemoryFile out, err;
    Ended run;
    {
        Cli::CCliSession session(options, out.Get(), err.Get(), false, std::make_shared<CAckSwap>(bus, 3));
        run.status = session.Run();
    }
    synth.reset();
    run.out = out.Text();
    run.err = err.Lines();
    return run;
}
}

TEST(CliFailureText, AnUnexpectedMessageIsAFailureInEveryLanguage)
{
    const Ended english = UpdateWithAStrayAck();
    I18n::SetLookup(&German);
    const Ended german = UpdateWithAStrayAck();
    // Put back so that later tests run without the German texts.
    I18n::SetLookup(nullptr);

    const struct
    {
        const Ended& run;
        // The engine fills %s with "CAckErase message" and %d with 14, so those parts read the
        // same in German.
        std::string text;
        std::string sending;
    } cases[] = {
        {english, "Unexpected CAckErase message. State seems broken (14).", "Sending update..."},
        {german, "Unerwartet: CAckErase message. Der Zustand scheint gestört (14).", "Update wird gesendet …"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.run.status, Cli::kExitFailed);
        // The update got as far as the data, then failed with the engine's own text, once, first
        // on stderr, as it is and not on stdout.
        EXPECT_NE(c.run.out.find(c.sending), std::string::npos) << c.run.out;
        EXPECT_EQ(c.run.out.find(c.text), std::string::npos) << c.run.out;
        ASSERT_FALSE(c.run.err.empty());
        EXPECT_EQ(c.run.err.front(), c.text);
        EXPECT_EQ(std::count(c.run.err.begin(), c.run.err.end(), c.text), 1);
    }
    EXPECT_EQ(german.err.size(), english.err.size()) << "the same advice follows";
}
