// Plays a recording back as a USB backend: the recorded devices appear and leave at the
// recorded moments, every request gets the recorded answer, and what the program sends is
// checked against what was recorded. The first difference stops the replay (the program then
// sees the device fail) and is kept with its exchange number.
//
// The recorded moments are causal: a device's exchange (an arrival, a bulk IN transfer, an
// interrupt packet) is played once the program has made every checked request recorded
// before it, and a bulk IN transfer once the program has a read outstanding, as a device
// holds its data until the host reads. With the instant timeline that happens at once; the
// paced timeline also waits what the recording waited.
//
// Checked, in the recorded order: opens and closes, the driver's requests, control transfers
// (the setup packet) and bulk OUT transfers (the bytes; or the message type and fields when
// frames are compared by field). Enumerations, reads started, cancels, interrupt fetches and
// the packet event are answered from the devices' state, since how often and when a program
// asks for them depends on its threads and timers, not on what it does.
#pragma once

#include "backends/record/Recording.h"
#include "olvar/usb/USBBackend.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Backends::Record
{
struct ReplayOptions
{
    // Keep the recorded waits between a request and the device's answers.
    bool paced = false;
    // Bulk OUT frames match by message type and fields, not byte for byte: the image data and
    // its sum may differ (another build of the same container), the CRC is not compared.
    bool framesByField = false;
};

struct ReplayDifference
{
    uint64_t exchange = 0; // the recorded exchange that was expected
    std::string expected;
    std::string got;
    std::string ToString() const;
};

// Compares a bulk OUT frame with the recorded one; the difference as a text, or nullopt.
std::optional<std::string> CompareFrames(const std::vector<uint8_t>& expected, const uint8_t* got, size_t size,
                                         bool byField);

class CReplayBackend final : public Olvar::USB::IUSBBackend
{
public:
    explicit CReplayBackend(Recording recording, ReplayOptions options = {});
    ~CReplayBackend() override;
    CReplayBackend(const CReplayBackend&) = delete;
    CReplayBackend& operator=(const CReplayBackend&) = delete;

    // The first difference, if any.
    std::optional<ReplayDifference> Difference() const;
    // Every recorded exchange was played and matched.
    bool Complete() const;
    // One line: all played, or the difference, or where the program stopped.
    std::string Report() const;
    // The checked exchanges the program matched so far.
    uint64_t Matched() const;
    // Grows with every exchange matched or played: a replay whose progress stands still while
    // the program waits will not go on by itself.
    uint64_t Progress() const;
    // The number of the recording's last exchange (0: none).
    uint64_t LastExchange() const { return m_recording.exchanges.empty() ? 0 : m_recording.exchanges.back().n; }
    // The bulk OUT frames the program sent, in order.
    std::vector<std::vector<uint8_t>> SentFrames() const;
    // A hold point for tests: the device thread plays no exchange numbered exchange or later
    // until Release(), as when the system runs it late. What the program's own calls settle
    // is not held.
    void HoldFrom(uint64_t exchange);
    void Release();

    void SetListener(Olvar::USB::IUSBBackendListener* listener) override;
    int EnumerateInterfaces(const Olvar::USB::Guid& interfaceClass,
                            std::vector<Olvar::USB::USBInterfaceEntry>& entries) override;
    int Open(const std::string& path, Olvar::USB::USBOpenMode mode, Olvar::USB::USBHandle& handle) override;
    int Close(Olvar::USB::USBHandle handle) override;
    int GetIdentificationText(Olvar::USB::USBHandle handle, uint8_t* buffer, uint32_t size,
                              uint32_t& returned) override;
    int GetStringIndex(Olvar::USB::USBHandle handle, Olvar::USB::StringIndexRequest which, uint8_t& index) override;
    int GetInterfaceNumber(Olvar::USB::USBHandle handle, uint16_t& number) override;
    int ControlTransfer(Olvar::USB::USBHandle handle, const Olvar::USB::SetupPacket::Bytes& setup, uint8_t* buffer,
                        uint32_t size, uint32_t& returned) override;
    int BindCompletions(Olvar::USB::USBHandle handle, Olvar::USB::IUSBCompletionSink* sink, uint8_t key) override;
    int SubmitBulkRead(Olvar::USB::USBHandle handle, uint8_t* buffer, uint32_t size) override;
    int SubmitBulkWrite(Olvar::USB::USBHandle handle, const uint8_t* data, uint32_t length) override;
    int CancelTransfer(Olvar::USB::USBHandle handle, Olvar::USB::USBTransfer which) override;
    int FetchInterruptPacket(Olvar::USB::USBHandle handle, uint8_t* buffer, uint32_t size, uint32_t& returned) override;
    int RegisterPacketEvent(Olvar::USB::USBHandle handle, Platform::NativeEvent event) override;
    int UnregisterPacketEvent(Olvar::USB::USBHandle handle, Platform::NativeEvent event) override;

private:
    using Clock = std::chrono::steady_clock;

    struct Handle
    {
        uint32_t recorded = 0;
        std::string path;
        bool gone = false; // the device left
        Olvar::USB::IUSBCompletionSink* sink = nullptr;
        uint8_t key = 0;
        uint8_t* read = nullptr; // outstanding read
        uint32_t readSize = 0;
        bool reading = false;
        size_t reads = 0; // reads started so far
        bool writing = false; // outstanding write
        uint32_t writeSize = 0;
        Platform::NativeEvent packetEvent = Platform::kNoEvent;
        std::deque<std::pair<int, std::vector<uint8_t>>> packets; // (fetch error, packet)
    };
    struct Device
    {
        std::string path;
        std::string interfaceClass;
        int error = 0;
    };
    struct DeviceEvent
    {
        size_t index;       // into the recording
        size_t after;       // checked exchanges recorded before it
        bool registered;    // a packet the program fetched after it asked to hear of packets
    };

    // All with m_lock held.
    // The next checked exchange if it is of kind (and the call's handle matches), else records
    // the difference; got describes the call.
    const Exchange* Expect(Kind kind, Olvar::USB::USBHandle handle, const std::string& got);
    void Diverge(uint64_t exchange, std::string expected, std::string got);
    void Matched(const Exchange& e);
    Handle* Find(Olvar::USB::USBHandle handle);
    // What the recording's first call of kind (unchecked: Bind, Register, Unregister) on the
    // recorded handle returned; 0 when it has none.
    int RecordedResult(Kind kind, uint32_t recorded) const;
    std::string Describe(const Exchange& e) const;
    // Plays the device's exchanges that are due and touch no callback (packets, failing
    // enumerations), so that a request that waits for them sees them at once.
    void PlayQuietEvents();
    // Takes the recorded completions of closed handles that are due as played: the close
    // ended those transfers.
    void SettleClosedHandles();
    void SignalPackets(Handle& handle);
    // Queues the packet of e on its handle; false while it must wait for the registration.
    bool QueuePacket(const DeviceEvent& event, const Exchange& e);
    bool Due(const DeviceEvent& event) const;
    void RunDeviceThread();

    const Recording m_recording;
    const ReplayOptions m_options;
    std::vector<size_t> m_checked; // indices of the checked exchanges
    std::map<uint64_t, int> m_refused; // transfer start exchange -> error
    // Per recorded handle, the error of each read start (0: started). Reads are not checked,
    // but the k-th read of a handle is the k-th in the recording too.
    std::map<uint32_t, std::vector<int>> m_readResults;
    std::vector<DeviceEvent> m_deviceEvents;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_posted;
    size_t m_next = 0;       // into m_checked
    size_t m_nextDevice = 0; // into m_deviceEvents
    std::optional<ReplayDifference> m_difference;
    std::vector<Device> m_present;
    std::map<std::string, int> m_enumFailures;
    std::map<uint64_t, Handle> m_handles; // by our handle value
    std::map<uint32_t, uint64_t> m_byRecorded;
    uint64_t m_nextHandle = 1;
    struct Completion
    {
        Olvar::USB::IUSBCompletionSink* sink;
        Olvar::USB::USBCompletion completion;
    };
    std::deque<Completion> m_completions; // to post from the device thread
    bool m_posting = false;
    bool m_stop = false;
    uint64_t m_holdFrom = 0; // 0: not held
    std::vector<std::vector<uint8_t>> m_sent;
    Clock::time_point m_anchorReal;
    double m_anchorRecorded = 0;

    std::mutex m_listenerLock; // held while the listener is called
    Olvar::USB::IUSBBackendListener* m_listener = nullptr;
    std::thread m_thread;
};
}
