// The instrument's side of the three protocols, without the bus: frames in, frames out, and
// the flash, display and version state they act on. Single-threaded; the bus model
// (VirtualInstrument.h) serialises every call.
//
// Frames are checked as the host checks them (the same USB framing: length, CRC, protocol
// id) plus the instrument's own limit, the message buffer size it reports; a frame that fails
// is counted and dropped. Each message is then held to its exact length (the message
// classes' strict decode: the frame ends where the message ends) and to the update loader's
// rules; a request the loader will not carry out is refused with a non-zero result
// (Settings.h, Refusal) and changes nothing.
#pragma once

#include "instrument/Record.h"
#include "instrument/Settings.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tarka::Port
{
class CProtocolBase;
class CMsgBase;
struct MsgHeader;
}

namespace Instrument
{
// What the core asks of the bus around it. Called from inside Receive.
class ICoreOutput
{
public:
    // One bulk IN frame; work is how long the instrument is busy before it can send it.
    virtual void SendFrame(std::vector<uint8_t> frame, std::chrono::milliseconds work) = 0;
    // Leave the bus and come back running image.
    virtual void Reboot(RunningImage image) = 0;
    // Leave the bus and stay away (the cable was pulled).
    virtual void LeaveForGood() = 0;
    // Leave the bus and come back at once as on power-on (the cable bounced).
    virtual void Replug() = 0;
    // Something the status packet shows has changed.
    virtual void StatusChanged() = 0;

protected:
    ~ICoreOutput() = default;
};

class CInstrumentCore
{
public:
    CInstrumentCore(Settings settings, Delays delays);
    ~CInstrumentCore();
    CInstrumentCore(const CInstrumentCore&) = delete;
    CInstrumentCore& operator=(const CInstrumentCore&) = delete;

    void SetOutput(ICoreOutput* output) { m_output = output; }

    // A start of the given image (power-on or reboot): per-start state is reset, the
    // reported versions are those installed, the protocols are those the image speaks.
    void Boot(RunningImage image);
    // One bulk OUT transfer.
    void Receive(const std::vector<uint8_t>& transfer);

    const Settings& GetSettings() const { return m_settings; }
    RunningImage Running() const { return m_record.running; }
    uint16_t ReportedVersion() const { return m_record.reportedVersion; }
    uint16_t ReportedBuild() const { return m_record.reportedBuild; }
    Record& GetRecord() { return m_record; }
    const Record& GetRecord() const { return m_record; }

    // Counts an exchange that is not a received message: a control request ("control"), a
    // departure ("leave") or a return ("return") of a reboot. Returns the exchange fault's
    // action when it is due now; a muted instrument answers Mute to every control request.
    std::optional<FaultAction> Exchange(const char* label);
    // The settings' exchange fault is over: the exchanges that follow run as normal.
    void EndExchangeFault() { m_settings.exchangeFault.exchange = 0; }
    // A PortError exchange fault has just come due (once).
    bool TakePortErrorDue() { return std::exchange(m_portErrorDue, false); }
    bool IsMuted() const { return m_muted; }
    // The instrument stops answering (a reboot that never happens).
    void Mute() { m_muted = true; }
    // The next reply goes out with a broken CRC.
    void CorruptNextReply() { m_corruptNext = true; }
    // The host that would have read the broken reply has gone: the next host's is whole.
    void ForgetCorruption() { m_corruptNext = false; }

    // The interrupt status packet (8 bytes, little-endian words):
    // [0] 0x53, [1] running image kind, [2] activity (0 idle, 1 erasing, 2 receiving,
    // 3 update installed, 4 update not installed), [3] percentage of the transfer,
    // [4..5] sequence number, [6..7] 0.
    std::vector<uint8_t> StatusPacket(uint16_t sequence) const;

private:
    class CPort;
    class CCtrlSide;
    class CITSide;
    class CUISide;
    friend class CPort;
    friend class CCtrlSide;
    friend class CITSide;
    friend class CUISide;

    enum class Activity : uint8_t
    {
        Idle = 0,
        Erasing = 1,
        Receiving = 2,
        Installed = 3,
        NotInstalled = 4,
    };

    // The message being handled.
    void BeginMessage(const Tarka::Port::MsgHeader& header, const char* name);
    // Records the decoded fields; false when the scenario holds the message back (it has
    // then been recorded as unanswered). hasAck: the message has an acknowledgement that a
    // scenario refusal can go out in.
    bool Enter(std::vector<uint32_t> fields, bool hasAck);
    // A scenario refusal for the message being handled, if any.
    std::optional<uint32_t> ScenarioRefusal() const;
    void SetOutcome(Outcome outcome, uint32_t result = 0);
    ReceivedMessage* Current();
    // Encodes and sends a message of protocol; outcome from result.
    void Answer(Tarka::Port::CProtocolBase& protocol, Tarka::Port::CMsgBase& message,
                uint32_t result);
    // Answers the message being handled with an acknowledgement of protocol: the scenario's
    // refusal if it has one, else what rule returns (0 or a Refusal).
    template <class Ack, class Rule>
    void Acknowledge(Tarka::Port::CProtocolBase& protocol, std::vector<uint32_t> fields, Rule rule);
    // Refuses a request that is not exactly its message, in its acknowledgement.
    template <class Ack>
    void AnswerMalformed(Tarka::Port::CProtocolBase& protocol);
    int Emit(std::vector<uint8_t> frame);
    void SetWork(std::chrono::milliseconds work) { m_work = work; }

    // The loader's rules; each returns 0 or a Refusal.
    uint32_t Erase(int32_t target, uint32_t selector, uint32_t block);
    uint32_t BeginTransfer(int32_t target, uint32_t selector, uint32_t address, uint32_t length);
    uint32_t TakeData(const uint8_t* data, uint32_t count);
    uint32_t EndTransfer(uint16_t checksum);
    void Install();
    uint32_t BeginDisplay();
    uint32_t EndDisplay();
    bool ShowText(uint32_t element, const std::string& text);
    bool ShowProgress(uint32_t element, uint32_t value);
    bool RequestReboot(uint32_t imageKind);

    Settings m_settings;
    Delays m_delays;
    ICoreOutput* m_output = nullptr;
    Record m_record;

    std::unique_ptr<CPort> m_port;
    std::unique_ptr<CCtrlSide> m_ctrl;
    std::unique_ptr<CITSide> m_it;
    std::unique_ptr<CUISide> m_ui;
    std::vector<uint8_t> m_receive; // the transfer being handled, exactly sized
    std::vector<uint8_t> m_send;    // where replies are encoded

    // Per message.
    std::optional<size_t> m_current;
    const Fault* m_fault = nullptr;
    bool m_replied = false;
    std::chrono::milliseconds m_work{0};

    // Per start.
    bool m_rebootPending = false;

    void EmitStray(uint32_t protocolId);

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> m_seen; // by (protocol, message id)
    Fault m_exchangeFault;      // the settings' exchange fault as a fault of one message
    bool m_muted = false;       // answers nothing until the next start
    bool m_portErrorDue = false;
    bool m_corruptNext = false; // the next reply's CRC is broken
    bool m_updated = false; // an update was installed since the instrument was made
    Activity m_activity = Activity::Idle;
};
}
