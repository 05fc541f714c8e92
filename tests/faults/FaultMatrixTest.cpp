// The fault matrix: a whole update of the embedded container over the real stack (engine,
// driver, display object, port, stream, factory, manager and its threads) and the virtual
// instrument on the instant timeline, once per exchange of a normal update (every message the
// instrument receives, every control request of an identification, every departure and return
// of a reboot), with each kind of fault injected at that exchange:
//   A  the cable is pulled just before the instrument answers, and plugged in again once the
//      host has seen it go;
//   B  the instrument falls silent from then on (a hung instrument);
//   C  the instrument's reply is corrupted;
//   D  the cable bounces: out and back at once;
//   E  the instrument is fine, but the port meets one transport failure: the host's next bulk
//      read, bulk write or interrupt fetch fails (with IoFailed, or with NoDevice), or its next
//      opening of the instrument (IoFailed). A default run takes these in turn, one per exchange.
//      At the display's query it always takes both failed bulk writes: the write's failure
//      reaches the program while the driver waits for the display, before the answer does.
// A default run takes every exchange but the repetitions of the data phase, of which it takes
// the first and last ones and a sample (OSTREL_FAULT_EXCHANGES=all takes every one).
// Every run must end (no hang) with "Update completed successfully." only when the instrument
// truly runs the image with its flash holding it, and otherwise with a failure text: one that
// begins with "ERROR: ", a port error of the engine or the driver ("CtrlProtocol::OnError ...",
// "CITProtocol::OnError ..."), or an event out of turn ("... State seems broken (n).") (or,
// while the engine still waits for a reboot, with the hint of what to do). Then
// nothing may be lost: a fresh program on the same bus finds the instrument and updates it,
// at once or after a replug; the recovery each cell needs is reported.
// In every run, whatever the kind, no frame goes out after the engine or the driver has failed,
// nor after the port has reported a failure while the transfer ran (the port tells its protocol
// objects one after another: none of them may go on before the last has heard), and no display
// text, progress or end goes out before the display's begin was acknowledged.
#include "e2e/Stack.h"

#include "olvar/usb/USBMan.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"
#include "tarka/port/Checksum.h"
#include "tarka/port/ProtocolBase.h"
#include "tarka/protocol/ui/UIBase.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

using namespace E2E;
using Instrument::FaultAction;

namespace
{
using Clock = std::chrono::steady_clock;

// Reply timers of 20 s / 500 = 40 ms, the reboot hint after 120 ms; device scans and the
// grace after an open of 1 ms.
constexpr uint32_t kTimerDivisor = 500;
constexpr uint32_t kDelayDivisor = 250;
// The runs that check nothing was lost, and the normal update that lists the exchanges, keep
// the program's own 20 s reply timers: a healthy instrument answers at once, and a loaded
// machine (sanitizers, parallel suites) must never make a healthy exchange look lost.
constexpr uint32_t kRecoveryTimerDivisor = 1;
// A device whose identification failed is tried again this soon.
constexpr int kIdentifyRetryMs = 4;
// The runs with a fault, and the runs of their recovery and of the normal update.
constexpr Olvar::USB::Timing kFaultTiming{kDelayDivisor, kIdentifyRetryMs, kTimerDivisor};
constexpr Olvar::USB::Timing kRecoveryTiming{kDelayDivisor, kIdentifyRetryMs, kRecoveryTimerDivisor};
// Far beyond every shortened timer: a run still busy after this hangs.
constexpr auto kSettleLimit = std::chrono::milliseconds(8000);
// Beyond the recovery runs' 20 s reply timer.
constexpr auto kRecoverySettleLimit = std::chrono::seconds(45);
// Found and offered, however loaded the machine (a hung instrument ends the wait once the
// engine has settled).
constexpr auto kReadyLimit = std::chrono::milliseconds(3000);
constexpr const char* kSuccess = "Update completed successfully.";
// A run that ended before its exchange (timing on a loaded machine) is run again, this often.
constexpr int kReruns = 3;

using Instrument::FailingTransfer;

struct Kind
{
    char letter;
    FaultAction action;
    FailingTransfer transfer = FailingTransfer::BulkRead;
    int error = 0;
    const char* variant = "";
};
constexpr Kind kKinds[] = {
    {'A', FaultAction::Unplug}, {'B', FaultAction::Mute}, {'C', FaultAction::CorruptReply},
    {'D', FaultAction::Replug}, {'E', FaultAction::PortError}};
// Kind E: each transport failure the port can meet during an update.
constexpr Kind kPortErrors[] = {
    {'E', FaultAction::PortError, FailingTransfer::BulkRead, Platform::Err::IoFailed,
     "bulk read IoFailed"},
    {'E', FaultAction::PortError, FailingTransfer::BulkRead, Platform::Err::NoDevice,
     "bulk read NoDevice"},
    {'E', FaultAction::PortError, FailingTransfer::BulkWrite, Platform::Err::IoFailed,
     "bulk write IoFailed"},
    {'E', FaultAction::PortError, FailingTransfer::BulkWrite, Platform::Err::NoDevice,
     "bulk write NoDevice"},
    {'E', FaultAction::PortError, FailingTransfer::InterruptFetch, Platform::Err::IoFailed,
     "interrupt fetch IoFailed"},
    {'E', FaultAction::PortError, FailingTransfer::InterruptFetch, Platform::Err::NoDevice,
     "interrupt fetch NoDevice"},
    {'E', FaultAction::PortError, FailingTransfer::Open, Platform::Err::IoFailed,
     "open IoFailed"},
};

const char* const kGroups[] = {"identify", "reboot to loader", "erase", "transfer begin",
                               "data", "end", "restart", "final check"};

// The texts with which the engine and the driver end a failed update.
bool IsFailureText(const std::string& text)
{
    return text.rfind("ERROR: ", 0) == 0 || text.rfind("CtrlProtocol::OnError ", 0) == 0 ||
           text.rfind("CITProtocol::OnError ", 0) == 0 || text.find("State seems broken") != std::string::npos;
}

enum class Recovery
{
    None,     // the update completed
    FreshRun, // a new start of the program updates the instrument
    Replug,   // only after the instrument was unplugged and plugged in again
    Lost,     // not even then
};
const char* Name(Recovery recovery)
{
    switch (recovery)
    {
    case Recovery::None: return "none";
    case Recovery::FreshRun: return "fresh run";
    case Recovery::Replug: return "replug";
    case Recovery::Lost: return "LOST";
    }
    return "";
}

// Registered at protocol id 0, which no protocol of the program uses: the port tells it of
// every error first, before the driver (2), the display (6) and the engine (7). Main thread.
class CErrorWitness final : public Tarka::Port::CProtocolBase
{
public:
    explicit CErrorWitness(Tarka::Port::CPortBase* port) : CProtocolBase(port, 0) {}
    void Watch(const CUpdateEngine* engine) { m_engine = engine; }
    void Dispatch(Tarka::Port::CBitStream&, const Tarka::Port::MsgHeader&) override {}
    uint32_t GetProtocolId() const override { return 0; }
    void OnError(const Tarka::Port::PortError& error) override
    {
        const CITProtocol* driver = m_engine ? m_engine->GetDriver() : nullptr;
        if (!driver || m_engine->GetState() != CUpdateEngine::kTransferring || !failure.empty())
            return;
        const int state = driver->GetState();
        if (state != CITProtocol::kComplete && state != CITProtocol::kFailed)
            failure = "port error " + std::to_string(error.code) + " in driver state " + std::to_string(state);
    }
    // The first port error the program heard while its transfer ran; empty while none.
    std::string failure;

private:
    const CUpdateEngine* m_engine = nullptr;
};

// The program above the bus: factory, port and engine, as the dialog makes them.
struct Program
{
    Program(const std::vector<uint8_t>& bytes, const Olvar::USB::Timing& timing) : image(bytes)
    {
        factory = std::make_unique<Olvar::USB::CFactory>(&sink, -1, timing);
        port = std::make_unique<Olvar::Port::CPortUSB>(factory.get(), Olvar::USB::USBDeviceFilter{{7}, 0},
                                                       &sink, false);
        engine = std::make_unique<CUpdateEngine>(&progress, port.get());
        engine->SetUpdateDoneTarget(&done);
        engine->CheckImage(image.data(), static_cast<uint32_t>(image.size()));
        witness = std::make_unique<CErrorWitness>(port.get());
        witness->Watch(engine.get());
        port->RegisterProtocol(witness.get());
    }
    ~Program()
    {
        port->UnregisterProtocol(witness.get());
        witness.reset();
        engine.reset();
        port.reset();
        factory.reset();
    }

    bool Ready() const
    {
        const auto& c = progress.calls;
        return engine->GetState() == CUpdateEngine::kIdle && std::find(c.begin(), c.end(), "E 1") != c.end();
    }
    bool StartUpdate() { return engine->StartUpdate(image.data(), static_cast<uint32_t>(image.size())); }
    bool TimersRunning() const
    {
        const CITProtocol* driver = engine->GetDriver();
        return engine->IsRunning() || (driver && driver->IsRunning()) ||
               (driver && driver->GetDisplay() && driver->GetDisplay()->IsRunning());
    }
    // Nothing more will change by itself: the engine waits for nothing (or only for a
    // reboot, after the hint), and no reply timer runs.
    bool Settled() const
    {
        if (TimersRunning())
            return false;
        if (!engine->IsBusy())
            return true;
        return progress.LastText() == CUpdateEngine::kRebootHint;
    }

    const std::vector<uint8_t>& image;
    ProgressRecorder progress;
    DoneRecorder done;
    wxEvtHandler sink;
    std::unique_ptr<Olvar::USB::CFactory> factory;
    std::unique_ptr<Olvar::Port::CPortUSB> port;
    std::unique_ptr<CUpdateEngine> engine;
    std::unique_ptr<CErrorWitness> witness;
};

// Between the manager and the bus: every frame the host sends while a program is watched is
// checked against the rules that hold whatever the fault.
class CTap final : public Olvar::USB::CForwardingUSBBackend, private Olvar::USB::IUSBCompletionSink
{
public:
    using Handle = Olvar::USB::USBHandle;
    explicit CTap(std::shared_ptr<Olvar::USB::IUSBBackend> inner) : CForwardingUSBBackend(std::move(inner)) {}

    // Main thread.
    void Watch(const Program* program) { m_program = program; }
    std::vector<std::string> TakeBreaks()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_breaks, {});
    }

    int BindCompletions(Handle handle, Olvar::USB::IUSBCompletionSink* sink, uint8_t key) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_sinks[handle] = sink;
        }
        return CForwardingUSBBackend::BindCompletions(handle, this, key);
    }
    int SubmitBulkRead(Handle handle, uint8_t* buffer, uint32_t size) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_readBuffers[handle] = buffer;
        }
        return CForwardingUSBBackend::SubmitBulkRead(handle, buffer, size);
    }
    int SubmitBulkWrite(Handle handle, const uint8_t* data, uint32_t length) override
    {
        if (m_program && length >= 16)
            Check(handle, Word(data, 4), Word(data, 12));
        return CForwardingUSBBackend::SubmitBulkWrite(handle, data, length);
    }

private:
    static uint32_t Word(const uint8_t* p, size_t at)
    {
        return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
    }

    void Check(Handle handle, uint32_t protocolId, uint32_t messageId)
    {
        namespace UI = Tarka::Protocol::UI;
        const std::string frame = std::to_string(protocolId) + ":" + std::to_string(messageId);
        const CITProtocol* driver = m_program->engine->GetDriver();
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_program->engine->GetState() == CUpdateEngine::kFailed)
            m_breaks.push_back("frame " + frame + " sent after the engine failed");
        else if (driver && driver->GetState() == CITProtocol::kFailed)
            m_breaks.push_back("frame " + frame + " sent after the driver failed");
        else if (!m_program->witness->failure.empty())
            m_breaks.push_back("frame " + frame + " sent after the " + m_program->witness->failure);
        const bool display = protocolId == UI::CUIBase::kProtocolId &&
                             (messageId == UI::CReqEnd::kId || messageId == UI::CReqText::kId ||
                              messageId == UI::CReqProgress::kId);
        if (display && !m_beginAcknowledged.count(handle))
            m_breaks.push_back("display message " + frame + " before its begin was acknowledged");
    }

    // Completion thread of the bus: a read that carries a display begin acknowledged with
    // result 0 (length and CRC checked) opens the display for its handle.
    void Post(const Olvar::USB::USBCompletion& completion) override
    {
        namespace UI = Tarka::Protocol::UI;
        Olvar::USB::IUSBCompletionSink* sink = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            sink = m_sinks[completion.handle];
            const uint8_t* bytes = m_readBuffers[completion.handle];
            const uint32_t n = completion.bytes;
            if (completion.transfer == Olvar::USB::USBTransfer::Read && completion.error == 0 && bytes &&
                n == 22 && Word(bytes, 0) == n && Word(bytes, 4) == UI::CUIBase::kProtocolId &&
                Word(bytes, 12) == UI::CAckBegin::kId && Word(bytes, 16) == 0 &&
                Tarka::Port::Crc16(bytes, n - 2, 0xFFFF) == (uint16_t{bytes[n - 2]} << 8 | bytes[n - 1]))
                m_beginAcknowledged.insert(completion.handle);
        }
        if (sink)
            sink->Post(completion);
    }

    const Program* m_program = nullptr;
    std::mutex m_lock;
    std::map<Handle, Olvar::USB::IUSBCompletionSink*> m_sinks;
    std::map<Handle, const uint8_t*> m_readBuffers;
    std::set<Handle> m_beginAcknowledged;
    std::vector<std::string> m_breaks;
};

struct Cell
{
    uint32_t exchange = 0;
    std::string label;
    std::string group;
    char kind = ' ';
    std::string variant;              // kind E: the transfer that failed
    std::vector<std::string> breaks;  // frames that broke the rules for every kind
    std::string text; // the last text of the status line
    bool offered = false; // the instrument was found and Update could be pressed
    bool hang = false;
    bool falseSuccess = false;
    bool badText = false;
    Recovery recovery = Recovery::Lost;
    std::string freshText; // what a fresh run ended with, when it did not update
    bool reached = false;  // the run came as far as exchange k
    long long runMs = 0;   // the run with the fault, then the runs of its recovery
    long long recoveryMs = 0;
};

class Matrix
{
public:
    Matrix() : m_image(Container())
    {
        // OSTREL_FAULT_TRACE=2: the program's trace too.
        if (const char* trace = std::getenv("OSTREL_FAULT_TRACE"); trace && std::string(trace) == "2")
            Platform::SetTraceSink([](std::string_view line) {
                std::printf("    trace: %.*s\n", static_cast<int>(line.size()), line.data());
            });
    }
    ~Matrix()
    {
        Platform::SetTraceSink({});
    }

    // The exchanges of a normal update, from the instrument's power-on to the final check.
    std::vector<std::string> NormalExchanges(std::string& failure)
    {
        // Healthy throughout: with the recovery runs' timers, which no loaded machine runs out.
        Bus bus(Instrument::Scenario("normal"));
        Program program(m_image, kRecoveryTiming);
        const bool ok =
            Stack::Run([&] { return program.Ready(); }, std::chrono::seconds(10)) && program.StartUpdate() &&
            Stack::Run([&] { return program.Settled() && !program.engine->IsBusy(); }, kRecoverySettleLimit) &&
            program.progress.LastText() == kSuccess;
        if (!ok)
        {
            failure = "the normal update did not complete:";
            for (const std::string& call : program.progress.Condensed())
                failure += "\n  " + call;
            return {};
        }
        return bus.synth->GetRecord().exchanges;
    }

    Cell Run(uint32_t exchange, const Kind& kind)
    {
        const auto runStart = Clock::now();
        Cell cell;
        cell.exchange = exchange;
        cell.kind = kind.letter;
        cell.variant = kind.variant;
        Instrument::Settings settings = Instrument::Scenario("normal");
        settings.exchangeFault = {exchange, kind.action, kind.transfer, kind.error};
        Bus bus(settings);
        {
            Program program(m_image, kFaultTiming);
            bus.tap->Watch(&program);
            const auto plugBack = [&] {
                // A: plugged in again a moment after the host has seen the instrument go.
                if (kind.action == FaultAction::Unplug && bus.synth->IsCableOut())
                {
                    TestSupport::RunFor(std::chrono::milliseconds(5));
                    bus.synth->PlugIn();
                }
            };
            Stack::Run([&] {
                plugBack();
                return program.Ready() || (bus.synth->IsMuted() && program.Settled());
            }, kReadyLimit);
            // The user can press Update only when the instrument has been found.
            cell.offered = program.Ready();
            if (cell.offered && program.StartUpdate())
            {
                cell.hang = !Stack::Run([&] {
                    plugBack();
                    return program.Settled();
                }, kSettleLimit);
            }
            cell.text = program.progress.LastText();
            // OSTREL_FAULT_TRACE=1: every call the window got, to follow one cell.
            if (std::getenv("OSTREL_FAULT_TRACE"))
            {
                std::printf("exchange %u kind %c:\n", exchange, kind.letter);
                for (const std::string& call : program.progress.Condensed())
                    std::printf("  %s\n", call.c_str());
            }
            bus.tap->Watch(nullptr);
            cell.breaks = bus.tap->TakeBreaks();
            const Instrument::Record record = bus.synth->GetRecord();
            // The fault belongs to this run alone. A run that ended before exchange k (a reply
            // timer that ran out on a loaded machine) did not test the cell: it is run again.
            cell.reached = record.exchanges.size() >= exchange;
            bus.synth->EndExchangeFault();
            if (cell.text == kSuccess)
                cell.falseSuccess = !RunsTheImage(record);
            else if (cell.offered || program.engine->GetState() == CUpdateEngine::kFailed)
                cell.badText = !IsFailureText(cell.text) && cell.text != CUpdateEngine::kRebootHint;
            else
                cell.badText = program.engine->IsBusy(); // never offered: no update began
            if (cell.text == kSuccess && !cell.falseSuccess)
                cell.recovery = Recovery::None;
        }
        const auto recoveryStart = Clock::now();
        cell.runMs = std::chrono::duration_cast<std::chrono::milliseconds>(recoveryStart - runStart).count();
        if (!cell.reached)
            return cell;
        // The user plugs the cable in again, if the run ended before the harness did.
        if (bus.synth->IsCableOut())
            bus.synth->PlugIn();
        // Nothing lost: a new start of the program finds the instrument and updates it; if
        // not, after a replug.
        // A hung instrument (B) answers no new program either: only a replug can help it.
        const bool fresh = kind.action != FaultAction::Mute && SecondUpdate(bus, &cell.freshText);
        cell.freshText += "\"";
        const auto replug = [&] {
            bus.synth->Unplug();
            bus.synth->PlugIn();
            std::string afterReplug;
            cell.recovery = SecondUpdate(bus, &afterReplug) ? Recovery::Replug : Recovery::Lost;
            if (cell.recovery == Recovery::Lost)
                cell.freshText += "; after a replug \"" + afterReplug + "\"";
        };
        if (cell.recovery != Recovery::None)
        {
            if (fresh)
                cell.recovery = Recovery::FreshRun;
            else
                replug();
        }
        else if (kind.action == FaultAction::Mute)
        {
            // A good update, and then the instrument hung (its last answers were lost): the
            // same replug helps it.
            replug();
        }
        else if (!fresh)
        {
            cell.recovery = Recovery::Lost;
        }
        cell.recoveryMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - recoveryStart).count();
        return cell;
    }

private:
    // The bus and the instrument, for one run and the runs of its recovery.
    struct Bus
    {
        explicit Bus(Instrument::Settings settings)
        {
            bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
            tap = std::make_shared<CTap>(bus);
            Olvar::USB::SetBackend(tap);
            synth = Instrument::CVirtualInstrument::Plug(*bus, std::move(settings));
        }
        ~Bus()
        {
            synth.reset();
            Olvar::USB::SetBackend(nullptr);
            tap.reset();
            bus.reset();
        }
        std::shared_ptr<Backends::Virtual::CVirtualBus> bus;
        std::shared_ptr<CTap> tap;
        std::shared_ptr<Instrument::CVirtualInstrument> synth;
    };

    bool RunsTheImage(const Instrument::Record& record) const
    {
        return record.running == Instrument::RunningImage::OS && record.reportedVersion == 314 &&
               record.reportedBuild == 370 && record.flash.size() >= m_image.size() &&
               std::equal(m_image.begin(), m_image.end(), record.flash.begin());
    }

    // With the program's own reply timers: on a loaded machine a 40 ms timer could run out in
    // a healthy exchange, and this run must not fail for that.
    bool SecondUpdate(Bus& bus, std::string* text = nullptr)
    {
        Program program(m_image, kRecoveryTiming);
        const bool ready = Stack::Run([&] { return program.Ready(); }, kReadyLimit);
        const bool ok = ready && program.StartUpdate() && Stack::Run([&] { return program.Settled(); }, kRecoverySettleLimit) &&
                        program.progress.LastText() == kSuccess && RunsTheImage(bus.synth->GetRecord());
        if (!ok && text)
            *text = (ready ? "" : "(not found) ") + program.progress.LastText();
        if (std::getenv("OSTREL_FAULT_TRACE"))
        {
            std::printf("a fresh run:\n");
            for (const std::string& call : program.progress.Condensed())
                std::printf("  %s\n", call.c_str());
        }
        return ok;
    }

    std::vector<uint8_t> m_image;
};

// Kind E's cells that a default run always takes, beside the one its turn gives: a failure
// that reaches the program while the driver sets up the display and waits for its answer.
bool AlwaysTaken(const std::string& label, const Kind& variant)
{
    return label == "6:CQryInfo" && variant.transfer == FailingTransfer::BulkWrite;
}

// The state group of each exchange of a normal update, from the order of its messages.
std::vector<std::string> Groups(const std::vector<std::string>& exchanges)
{
    std::vector<std::string> groups;
    size_t group = 0;
    int reboots = 0;
    for (const std::string& label : exchanges)
    {
        if (group == 0 && label == "7:CQryVersion")
            group = 1;
        else if (group == 1 && (label == "6:CQryInfo" || label == "2:CQryInfo"))
            group = 2;
        else if (group == 2 && label == "2:CReqXfrBegin")
            group = 3;
        else if (group == 3 && label == "2:CReqXfrData")
            group = 4;
        else if (group == 4 && label == "2:CReqXfrEnd")
            group = 5;
        else if (group == 5 && label == "7:CReqReboot")
            group = 6;
        else if (group == 6 && label == "return")
            group = 7;
        if (label == "7:CReqReboot")
            ++reboots;
        groups.push_back(kGroups[group]);
    }
    return groups;
}

// The exchanges a default run takes: every one, except in the data phase, whose blocks and
// display progress repeat one pattern about 150 times: there its first and last exchanges
// and those of every 25th block.
std::vector<bool> Chosen(const std::vector<std::string>& groups)
{
    constexpr size_t kEdge = 8;
    constexpr size_t kStride = 50; // exchanges: a data block and its display progress
    std::vector<bool> chosen(groups.size(), true);
    const auto begin = std::find(groups.begin(), groups.end(), "data");
    const auto end = std::find_if(begin, groups.end(), [](const std::string& g) { return g != "data"; });
    const auto first = static_cast<size_t>(begin - groups.begin());
    const size_t count = static_cast<size_t>(end - begin);
    for (size_t i = 0; i < count; ++i)
        chosen[first + i] = i < kEdge || i + kEdge >= count || i % kStride < 2;
    return chosen;
}

std::string Table(const std::vector<Cell>& cells)
{
    std::ostringstream out;
    // Per group and kind: runs, then outcomes: S success, E error text, H reboot hint, N the
    // instrument never found (no update began); what recovery the cells need: f fresh run,
    // r replug; X marks violations.
    std::map<std::pair<std::string, char>, std::map<std::string, int>> counts;
    std::map<std::string, int> texts;
    for (const Cell& cell : cells)
    {
        auto& c = counts[{cell.group, cell.kind}];
        ++c["runs"];
        if (!cell.offered)
            ++c["N"];
        else if (cell.text == kSuccess)
            ++c["S"];
        else if (cell.text == CUpdateEngine::kRebootHint)
            ++c["H"];
        else
            ++c["E"];
        if (cell.recovery == Recovery::FreshRun)
            ++c["f"];
        if (cell.recovery == Recovery::Replug)
            ++c["r"];
        if (cell.hang || cell.falseSuccess || cell.badText || cell.recovery == Recovery::Lost || !cell.breaks.empty())
            ++c["X"];
        ++texts[cell.text];
    }
    out << "outcomes by state group and fault kind: runs S(uccess)/E(rror)/H(int)/N(ever found), "
           "recovery f(resh run)/r(eplug), X violations\n";
    char line[256];
    std::snprintf(line, sizeof line, "%-16s", "group");
    out << line;
    std::vector<char> kinds;
    for (const Kind& kind : kKinds)
        if (std::any_of(cells.begin(), cells.end(), [&](const Cell& cell) { return cell.kind == kind.letter; }))
            kinds.push_back(kind.letter);
    for (const char kind : kinds)
    {
        std::snprintf(line, sizeof line, " | %-37c", kind);
        out << line;
    }
    out << "\n";
    for (const char* group : kGroups)
    {
        std::snprintf(line, sizeof line, "%-16s", group);
        out << line;
        for (const char kind : kinds)
        {
            auto c = counts[{group, kind}];
            std::snprintf(line, sizeof line, " | %3d S%-3d E%-3d H%-3d N%-3d f%-3d r%-3d X%-2d", c["runs"], c["S"],
                          c["E"], c["H"], c["N"], c["f"], c["r"], c["X"]);
            out << line;
        }
        out << "\n";
    }
    out << "final texts:\n";
    for (const auto& [text, count] : texts)
        out << "  " << count << " x " << text << "\n";
    return out.str();
}

std::string Describe(const Cell& cell)
{
    std::ostringstream out;
    out << "exchange " << cell.exchange << " (" << cell.label << ", " << cell.group << ") kind " << cell.kind;
    if (!cell.variant.empty())
        out << " (" << cell.variant << ")";
    out << ": \"" << cell.text << "\"";
    if (!cell.breaks.empty())
        out << " BROKEN RULE: " << cell.breaks.front() << " (" << cell.breaks.size() << " frames in all)";
    if (!cell.reached)
        out << " NEVER REACHED THE EXCHANGE";
    if (cell.hang)
        out << " HANG";
    if (cell.falseSuccess)
        out << " FALSE SUCCESS";
    if (cell.badText)
        out << " NOT AN ERROR TEXT";
    out << ", recovery " << Name(cell.recovery) << " (" << cell.runMs << " + " << cell.recoveryMs << " ms)";
    if (cell.recovery != Recovery::None && cell.recovery != Recovery::FreshRun)
        out << " (a fresh run ended with \"" << cell.freshText << ")";
    return out.str();
}
}

// One kind of fault at every exchange; kind E takes its transport failures in turn (with
// OSTREL_FAULT_EXCHANGES, every one at every exchange).
void RunMatrix(const Kind& kind)
{
    Matrix matrix;
    std::string failure;
    const std::vector<std::string> exchanges = matrix.NormalExchanges(failure);
    ASSERT_FALSE(exchanges.empty()) << failure;
    const std::vector<std::string> groups = Groups(exchanges);

    // OSTREL_FAULT_EXCHANGES="first-last" runs every exchange of that range (to look at one),
    // OSTREL_FAULT_EXCHANGES=all every exchange of the update.
    uint32_t first = 1;
    uint32_t last = static_cast<uint32_t>(exchanges.size());
    bool every = false;
    if (const char* range = std::getenv("OSTREL_FAULT_EXCHANGES"))
    {
        unsigned a = 0;
        unsigned b = 0;
        every = true;
        if (std::sscanf(range, "%u-%u", &a, &b) == 2 && a >= 1 && a <= b)
        {
            first = a;
            last = std::min<uint32_t>(b, last);
        }
    }
    const std::vector<bool> chosen = every ? std::vector<bool>(exchanges.size(), true) : Chosen(groups);

    std::vector<Cell> cells;
    const auto started = Clock::now();
    int reruns = 0;
    std::vector<Kind> variants{kind};
    if (kind.action == FaultAction::PortError)
        variants.assign(std::begin(kPortErrors), std::end(kPortErrors));
    size_t turn = 0;
    for (uint32_t k = first; k <= last; ++k)
    {
        if (!chosen[k - 1])
            continue;
        for (size_t v = 0; v < variants.size(); ++v)
        {
            if (!every && v != turn % variants.size() && !AlwaysTaken(exchanges[k - 1], variants[v]))
                continue;
            const Kind& variant = variants[v];
            Cell cell = matrix.Run(k, variant);
            for (int again = 0; !cell.reached && again < kReruns; ++again, ++reruns)
                cell = matrix.Run(k, variant);
            cell.label = exchanges[k - 1];
            cell.group = groups[k - 1];
            cells.push_back(cell);
        }
        ++turn;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

    std::vector<std::string> violations;
    for (const Cell& cell : cells)
    {
        // A hung instrument (B) may need a replug; every other fault a fresh run at most.
        const Recovery allowed = cell.kind == 'B' ? Recovery::Replug : Recovery::FreshRun;
        if (!cell.reached || cell.hang || cell.falseSuccess || cell.badText || cell.recovery > allowed ||
            !cell.breaks.empty())
            violations.push_back(Describe(cell));
    }
    const std::string table = Table(cells);
    std::printf("kind %c: %zu exchanges, %zu runs (%d run again) in %lld ms\n%s", kind.letter, exchanges.size(),
                cells.size(), reruns, static_cast<long long>(took.count()), table.c_str());
    if (std::getenv("OSTREL_FAULT_CELLS"))
        for (const Cell& cell : cells)
            std::printf("%s\n", Describe(cell).c_str());
    std::string list;
    for (const std::string& v : violations)
        list += v + "\n";
    EXPECT_TRUE(violations.empty()) << violations.size() << " cells fail:\n" << list << table;
}

TEST(FaultMatrix, CablePulledAndPluggedInAgain) { RunMatrix(kKinds[0]); }
TEST(FaultMatrix, InstrumentFallsSilent) { RunMatrix(kKinds[1]); }
TEST(FaultMatrix, ReplyCorrupted) { RunMatrix(kKinds[2]); }
TEST(FaultMatrix, CableBounces) { RunMatrix(kKinds[3]); }
TEST(FaultMatrix, PortErrorsWhileTheInstrumentIsFine) { RunMatrix(kKinds[4]); }
