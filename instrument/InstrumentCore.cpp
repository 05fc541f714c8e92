/*
 * Plays an instrument that takes an OS update from a host. Receive hands each frame to the port,
 * which passes it to the side of its protocol; the handler there goes through Enter, where
 * scenario faults act, then through a rule such as Erase, and its reply leaves through Answer and
 * Emit. Erase, BeginTransfer, TakeData and EndTransfer build on each other in that order, and the
 * last leads to Install. Their state lives in m_record, of which Boot resets only the per-start
 * part. SetOutput and Boot have to come before the first Receive.
 */
#include "instrument/InstrumentCore.h"

#include "instrument/CoreSides.h"
#include "tarka/port/Checksum.h"
#include "update/BinFile.h"
#include "update/CabFile.h"

#include <algorithm>
#include <cstring>

namespace Instrument
{
namespace
{
// The transfer a short reply is cut down to.
constexpr size_t kShortReplySize = 10;

// The switch has no default, so a compiler can warn when a new fault is left without a text. The
// last return serves values outside the enumeration.
const char* FaultText(BinFile::Fault fault)
{
    switch (fault)
    {
    case BinFile::Fault::None: return "";
    case BinFile::Fault::HeaderOutside: return "OS image shorter than its header";
    case BinFile::Fault::Blank: return "OS image blank";
    case BinFile::Fault::HeaderChecksum: return "OS image header checksum does not match";
    case BinFile::Fault::Format: return "OS image format not 1";
    case BinFile::Fault::SectionCount: return "OS image section count too large";
    case BinFile::Fault::CodeSection: return "OS image without a single code section";
    case BinFile::Fault::TagCharacters: return "OS image section tag not printable";
    case BinFile::Fault::SectionOutside: return "OS image section outside the image";
    case BinFile::Fault::SectionChecksum: return "OS image section checksum does not match";
    }
    return "OS image not valid";
}
}

// ---- The core

CInstrumentCore::CInstrumentCore(Settings settings, Delays delays)
    : m_settings(std::move(settings)), m_delays(delays), m_send(kSendBufferSize)
{
    // The flash has blocks of some size even when the loader reports 0 for it.
    m_settings.eraseBlockSize = std::max<uint32_t>(m_settings.eraseBlockSize, 1);
    // Both minimums have to be in place before RegionSize is used below to size the flash. The
    // block size is also a divisor in BeginTransfer and TakeData, where 0 must not occur.
    m_settings.regionBlocks = std::max<uint32_t>(m_settings.regionBlocks, 1);
    // Only the action is copied, because BeginMessage picks this fault by the number of the
    // exchange and not by protocol, message id or occurrence.
    m_exchangeFault.action = m_settings.exchangeFault.action;
    // The port is made first because each side is constructed with a reference to it.
    m_port = std::make_unique<CPort>(*this);
    m_ctrl = std::make_unique<CCtrlSide>(*this, *m_port);
    m_it = std::make_unique<CITSide>(*this, *m_port);
    m_ui = std::make_unique<CUISide>(*this, *m_port);

    m_record.scenario = m_settings.scenario;
    m_record.installedVersion = m_settings.osVersion;
    m_record.installedBuild = m_settings.osBuild;
    // The region holds the previous update until it is erased.
    m_record.flash.assign(m_settings.RegionSize(), 0x00);
    // No block starts out erased, so even a new instrument refuses a transfer until the host has
    // erased the blocks it needs.
    m_record.erased.assign(m_settings.regionBlocks, false);
}

CInstrumentCore::~CInstrumentCore()
{
    // Members are destroyed in reverse order of declaration, the sides before the port.
    // Unregistering them here keeps the port from holding pointers to sides that are gone.
    m_port->UnregisterProtocol(m_ui.get());
    m_port->UnregisterProtocol(m_it.get());
    m_port->UnregisterProtocol(m_ctrl.get());
}

void CInstrumentCore::Boot(RunningImage image)
{
    m_record.running = image;
    m_record.boots.push_back(image);
    ++m_record.plugs;
    m_record.reportedVersion = m_record.installedVersion;
    // With an installed build of 120 and a skew of 2, the instrument reports 120 until an update
    // has been installed, and after that the new build plus 2 from the next start on.
    m_record.reportedBuild = static_cast<uint16_t>(
        m_record.installedBuild + (m_updated ? m_settings.buildSkewAfterInstall : 0));
    // A transfer cut off by a start is dropped here without counting as abandoned. The flash, the
    // erased marks and m_seen are kept, so a fault's occurrence number counts messages across
    // starts.
    m_record.transfer = TransferRecord();
    const bool loader = image == RunningImage::Loader;
    m_record.display = DisplayRecord();
    if (loader && m_settings.offersDisplay)
        m_record.display.elements = m_settings.displayElements;
    m_rebootPending = false;
    m_muted = false;
    m_activity = Activity::Idle;

    m_port->RegisterProtocol(m_ctrl.get());
    // The else branches take out what an earlier start registered. Without them an OS started
    // after the loader would go on answering the loader's protocols.
    if (loader && m_settings.offersImageTransfer)
        m_port->RegisterProtocol(m_it.get());
    else
        m_port->UnregisterProtocol(m_it.get());
    if (loader && m_settings.offersDisplay)
        m_port->RegisterProtocol(m_ui.get());
    else
        m_port->UnregisterProtocol(m_ui.get());
}

void CInstrumentCore::Receive(const std::vector<uint8_t>& transfer)
{
    // The instrument reads a frame until its length is in or its buffer is full; an empty
    // transfer (a host ending a full frame with an empty packet) is a frame without a header.
    if (transfer.empty())
    {
        ++m_record.zeroLengthTransfers;
        m_record.rejected.push_back({0, Tarka::Port::kPortBufferSizeError});
        return;
    }
    // A frame larger than the buffer the instrument reported would not fit it.
    if (transfer.size() > m_settings.messageBufferSize)
    {
        m_record.rejected.push_back({static_cast<uint32_t>(transfer.size()), 0});
        return;
    }
    // The stream below reads from this copy by pointer, so m_receive must not change while the
    // message is being handled.
    m_receive = transfer;
    // These values belong to one message. A fault or a reply mark left from the previous one would
    // otherwise act on this one.
    m_current.reset();
    m_fault = nullptr;
    m_replied = false;
    m_work = std::chrono::milliseconds(0);

    CBitStream stream(m_receive.data(), static_cast<uint32_t>(m_receive.size() * 8));
    // The handler runs inside this call, and any reply has passed through Emit when it returns.
    // The checks below depend on that.
    const uint32_t code = m_port->ReceiveMessage(stream);
    if (code != Tarka::Port::kPortSuccess)
    {
        m_record.rejected.push_back({static_cast<uint32_t>(transfer.size()), code});
        return;
    }
    if (!m_current)
    {
        // A protocol the running image does not speak.
        const MsgHeader& header = m_port->LastHeader();
        BeginMessage(header, NameOf(header.protocolId, header.messageId));
    }
    // The bus is left only now, once the port has finished with the message. Emit has held the
    // reply back, but what the handler did stands: an erase under this fault has changed the flash
    // although the host never hears of it. The outcome is set here because Answer records none for
    // a reply that was not sent.
    if (m_fault && m_fault->action == FaultAction::Unplug)
    {
        SetOutcome(Outcome::Unanswered);
        m_output->LeaveForGood();
    }
    else if (m_fault && m_fault->action == FaultAction::Replug)
    {
        SetOutcome(Outcome::Unanswered);
        m_output->Replug();
    }
}

std::optional<FaultAction> CInstrumentCore::Exchange(const char* label)
{
    // Control requests, departures and returns share one list with received messages, so a fault's
    // exchange number is a position in that whole sequence, counted from 1. With two entries
    // already present, this call is exchange 3. A number of 0 is never due, which is how
    // EndExchangeFault switches the fault off.
    m_record.exchanges.emplace_back(label);
    const bool due = m_settings.exchangeFault.exchange == m_record.exchanges.size();
    // Muting is set before the test below, so the control request on which the fault falls is
    // itself already left unanswered.
    if (due && m_settings.exchangeFault.action == FaultAction::Mute)
        m_muted = true;
    if (m_muted && std::string_view(label) == "control")
        return FaultAction::Mute;
    if (due && m_settings.exchangeFault.action == FaultAction::PortError)
        m_portErrorDue = true;
    if (due)
        return m_settings.exchangeFault.action;
    return std::nullopt;
}

// Replies the host never waits for: an answer to a query only the host answers, a reset
// acknowledgement, the acknowledgement of a display end never asked for.
void CInstrumentCore::EmitStray(uint32_t protocolId)
{
    // With the message marked as answered, Emit treats the stray as a later reply and does not
    // apply the message's fault to it. A pending CorruptNextReply still does.
    m_replied = true;
    CBitStream stream(m_send.data(), static_cast<uint32_t>(m_send.size() * 8));
    if (protocolId == IT::CITBase::kProtocolId)
    {
        IT::CAckReset stray(m_it.get());
        stray.SetResult(0);
        if (stray.Write(stream) > 0)
            m_it->Send(stream);
    }
    else if (protocolId == UI::CUIBase::kProtocolId)
    {
        UI::CAckEnd stray(m_ui.get());
        stray.SetResult(0);
        if (stray.Write(stream) > 0)
            m_ui->Send(stream);
    }
    else
    {
        Ctrl::CRpyVersionSpec stray(m_ctrl.get());
        stray.SetStatus(0);
        stray.SetVersion(m_record.reportedVersion);
        stray.SetBuild(m_record.reportedBuild);
        if (stray.Write(stream) > 0)
            m_ctrl->Send(stream);
    }
}

void CInstrumentCore::BeginMessage(const MsgHeader& header, const char* name)
{
    ReceivedMessage message;
    message.protocolId = header.protocolId;
    message.version = header.version;
    message.messageId = header.messageId;
    message.payloadLength = header.payloadLength;
    message.name = name;
    message.image = m_record.running;
    // Taken before the push, the size is the index of the new element. An index stays good when
    // the vector grows and moves its elements; a pointer would not.
    m_current = m_record.messages.size();
    m_record.messages.push_back(std::move(message));

    m_record.exchanges.push_back(std::to_string(header.protocolId) + ":" + name);
    const bool exchangeFault = m_settings.exchangeFault.exchange == m_record.exchanges.size();
    // The count includes this message, so occurrence 2 strikes the second message of its kind, and
    // with everyLater also the third and those after it. When several faults match, the first in
    // the settings wins. m_fault points into that list, which must therefore stay unchanged during
    // the message.
    const uint32_t seen = ++m_seen[{header.protocolId, header.messageId}];
    for (const Fault& fault : m_settings.faults)
    {
        if (fault.protocolId == header.protocolId && fault.messageId == header.messageId &&
            (seen == fault.occurrence || (fault.everyLater && seen > fault.occurrence)))
        {
            m_fault = &fault;
            break;
        }
    }
    // A due exchange fault takes the place of a message fault that was found above.
    if (exchangeFault)
        m_fault = &m_exchangeFault;
    if (exchangeFault && m_exchangeFault.action == FaultAction::PortError)
        m_portErrorDue = true;
}

bool CInstrumentCore::Enter(std::vector<uint32_t> fields, bool hasAck)
{
    // The fields are stored before any fault acts, so a message that is held back still shows its
    // contents in the record.
    if (ReceivedMessage* current = Current())
        current->fields = std::move(fields);
    // A muted instrument sends no stray either. As the stray mutes it in turn, at most one goes
    // out per start.
    if (m_fault && m_fault->action == FaultAction::StrayThenMute && !m_muted)
    {
        SetOutcome(Outcome::Unanswered);
        if (const ReceivedMessage* current = Current())
            EmitStray(current->protocolId);
        m_muted = true;
        return false;
    }
    if (m_fault && m_fault->action == FaultAction::Mute)
        m_muted = true;
    // Mute lasts until the next Boot, while Silent costs the host this one answer. Refuse joins
    // them only when there is no acknowledgement to carry it; otherwise the handler goes on and
    // sends the refusal itself.
    if (m_muted || (m_fault && (m_fault->action == FaultAction::Silent ||
                                (m_fault->action == FaultAction::Refuse && !hasAck))))
    {
        SetOutcome(Outcome::Unanswered);
        return false;
    }
    return true;
}

std::optional<uint32_t> CInstrumentCore::ScenarioRefusal() const
{
    if (m_fault && m_fault->action == FaultAction::Refuse)
        return m_fault->result;
    return std::nullopt;
}

void CInstrumentCore::SetOutcome(Outcome outcome, uint32_t result)
{
    if (ReceivedMessage* current = Current())
    {
        current->outcome = outcome;
        current->result = result;
    }
}

ReceivedMessage* CInstrumentCore::Current()
{
    // The pointer is for immediate use only: the next message added to the record may move the
    // elements.
    return m_current ? &m_record.messages[*m_current] : nullptr;
}

void CInstrumentCore::Answer(CProtocolBase& protocol, CMsgBase& message, uint32_t result)
{
    CBitStream stream(m_send.data(), static_cast<uint32_t>(m_send.size() * 8));
    // A reply that cannot be encoded or sent leaves the outcome alone, so Receive can still mark
    // the message as unanswered.
    if (message.Write(stream) == 0 || protocol.Send(stream) < 0)
        return;
    SetOutcome(result == 0 ? Outcome::Accepted : Outcome::Refused, result);
}

int CInstrumentCore::Emit(std::vector<uint8_t> frame)
{
    // A fault acts on the first reply to its message only; m_replied shuts it off for further
    // frames.
    if (m_fault && !m_replied)
    {
        switch (m_fault->action)
        {
        // Inverting all eight bits is sure to change the byte: 0x3C becomes 0xC3. The frame must
        // not be empty here.
        case FaultAction::CorruptReply: frame.back() ^= 0xFF; break;
        case FaultAction::ShortReply: frame.resize(kShortReplySize); break;
        case FaultAction::Unplug:
        case FaultAction::Replug: return -1; // gone before the answer
        default: break;
        }
    }
    else if (m_corruptNext)
    {
        // The flag is spent on one frame. A first reply whose message has a fault of its own takes
        // the branch above and leaves the flag set for a later one.
        m_corruptNext = false;
        frame.back() ^= 0xFF;
    }
    m_replied = true;
    ++m_record.repliesSent;
    m_output->SendFrame(std::move(frame), m_work);
    return m_record.repliesSent;
}

bool CInstrumentCore::RequestReboot(uint32_t imageKind)
{
    if (imageKind != Ctrl::kImageOS && imageKind != Ctrl::kImageUpdateLoader)
        return false;
    // The request is logged before the settings are consulted, so one that is then ignored can
    // still be seen. An unknown image kind is not logged here.
    m_record.rebootRequests.push_back(imageKind);
    // Only Boot clears the pending mark, so a second request before the restart does not ask the
    // bus for another.
    if (!m_settings.leavesOnReboot || m_rebootPending)
        return false;
    m_rebootPending = true;
    const bool intoLoader = imageKind == Ctrl::kImageUpdateLoader && m_settings.rebootsIntoLoader;
    m_output->Reboot(intoLoader ? RunningImage::Loader : RunningImage::OS);
    return true;
}

uint32_t CInstrumentCore::Erase(int32_t target, uint32_t selector, uint32_t block)
{
    if (target != 0 || selector != 0)
        return kBadTarget;
    if (block >= m_settings.regionBlocks)
        return kOutOfRegion;
    // An erase while a transfer is open means the host that began it is gone (it crashed,
    // was closed, or lost the instrument) and a new one starts over: the unfinished transfer
    // is dropped, never installed. Refusing would leave only a power cycle as the way out.
    if (m_record.transfer.open)
    {
        m_record.transfer = TransferRecord();
        ++m_record.transfersAbandoned;
    }
    // The block number is widened before the multiplication, so the offset is not cut to 32 bits
    // where size_t is larger. Block 3 of 65536 bytes starts at 196608.
    const size_t from = size_t{block} * m_settings.eraseBlockSize;
    std::fill_n(m_record.flash.begin() + static_cast<std::ptrdiff_t>(from), m_settings.eraseBlockSize,
                uint8_t{0xFF});
    m_record.erased[block] = true;
    m_record.eraseRequests.push_back(block);
    m_activity = Activity::Erasing;
    // The flash is already changed; the delay is only noted, and Emit hands it to the output along
    // with the acknowledgement.
    SetWork(m_delays.perErasedBlock);
    m_output->StatusChanged();
    return 0;
}

uint32_t CInstrumentCore::BeginTransfer(int32_t target, uint32_t selector, uint32_t address,
                                        uint32_t length)
{
    // Only the start of the region is accepted as an address, which is why TakeData can use the
    // count of received bytes as the offset into the flash.
    if (target != 0 || selector != 0 || address != m_settings.regionAddress)
        return kBadTarget;
    if (m_record.transfer.open)
        return kOutOfSequence;
    if (length == 0 || length > m_settings.RegionSize())
        return kOutOfRegion;
    // Rounds up to whole blocks: with blocks of 65536 bytes, a length of 65536 needs 1 and 65537
    // needs 2. The subtraction relies on 0 having been refused above. Blocks beyond these need not
    // be erased.
    const uint32_t blocks = (length - 1) / m_settings.eraseBlockSize + 1;
    for (uint32_t block = 0; block < blocks; ++block)
        if (!m_record.erased[block])
            return kNotErased;
    m_record.transfer = TransferRecord();
    m_record.transfer.open = true;
    m_record.transfer.address = address;
    m_record.transfer.length = length;
    m_activity = Activity::Receiving;
    m_output->StatusChanged();
    return 0;
}

uint32_t CInstrumentCore::TakeData(const uint8_t* data, uint32_t count)
{
    TransferRecord& transfer = m_record.transfer;
    if (!transfer.open)
        return kOutOfSequence;
    // Comparing with what is left avoids a sum that could wrap. With 900 of 1000 bytes received,
    // 100 more fit and 101 are refused. Since received never passes length, the subtraction cannot
    // go below 0.
    if (count == 0 || count > transfer.length - transfer.received)
        return kOverrun;
    std::memcpy(m_record.flash.data() + transfer.received, data, count);
    const uint32_t first = transfer.received / m_settings.eraseBlockSize;
    const uint32_t last = (transfer.received + count - 1) / m_settings.eraseBlockSize;
    // A block that has been written needs a new erase before another transfer. Data can straddle a
    // border: 1000 bytes at offset 65000 with blocks of 65536 clear the marks of blocks 0 and 1.
    for (uint32_t block = first; block <= last; ++block)
        m_record.erased[block] = false;
    transfer.received += count;
    transfer.sum = Tarka::Port::Sum16(data, count, transfer.sum);
    ++transfer.dataBlocks;
    SetWork(m_delays.perDataBlock);
    return 0;
}

uint32_t CInstrumentCore::EndTransfer(uint16_t checksum)
{
    TransferRecord& transfer = m_record.transfer;
    if (!transfer.open)
        return kOutOfSequence;
    // A refusal here or below leaves the transfer open, so the host can send what is missing and
    // end again, or start over with an erase.
    if (transfer.received != transfer.length)
        return kIncomplete;
    if (checksum != transfer.sum)
        return kChecksum;
    // Only the open mark is cleared. Install still needs the length, and the status packet goes on
    // showing the percentage.
    transfer.open = false;
    Install();
    m_output->StatusChanged();
    return 0;
}

// The loader unpacks what it received only when the container and its OS image hold up;
// otherwise the installed OS stays as it was.
void CInstrumentCore::Install()
{
    InstallRecord install;
    install.length = m_record.transfer.length;
    const uint8_t* bytes = m_record.flash.data();
    // The container is given the transferred length, not the size of the region, so bytes left
    // behind the new data by an earlier update do not count as part of it.
    const CabFile cab(bytes, install.length);
    if (!cab.IsValid())
    {
        install.reason = "container table not valid";
    }
    else if (!cab.HoldsOsImage())
    {
        install.reason = "no OS image in entry 0";
    }
    else
    {
        const BinFile image(bytes + cab.EntryOffset(0), cab.EntrySize(0));
        // Version and build are noted before the check, so the record also tells which image was
        // turned down.
        install.version = image.Version();
        install.build = image.Build();
        const BinFile::Fault fault = image.Check();
        if (fault == BinFile::Fault::None)
            install.installed = true;
        else
            install.reason = FaultText(fault);
    }
    if (install.installed)
    {
        // Only the installed figures change. The instrument goes on reporting the old ones until
        // Boot copies these over.
        m_record.installedVersion = install.version;
        m_record.installedBuild = install.build;
        m_updated = true;
    }
    m_activity = install.installed ? Activity::Installed : Activity::NotInstalled;
    m_record.installs.push_back(std::move(install));
}

uint32_t CInstrumentCore::BeginDisplay()
{
    DisplayRecord& display = m_record.display;
    if (display.open)
        return kOutOfSequence;
    display.open = true;
    ++display.begins;
    return 0;
}

uint32_t CInstrumentCore::EndDisplay()
{
    DisplayRecord& display = m_record.display;
    if (!display.open)
        return kOutOfSequence;
    display.open = false;
    ++display.ends;
    return 0;
}

bool CInstrumentCore::ShowText(uint32_t element, const std::string& text)
{
    DisplayRecord& display = m_record.display;
    // The range test has to come before the element is looked up. Boot fills the list only for a
    // loader that offers a display, so otherwise it is empty and no text is taken. Text needs an
    // element of kind 0, while ShowProgress accepts any kind.
    if (!display.open || element >= display.elements.size() || display.elements[element].kind != 0)
        return false;
    display.text = text;
    display.texts.push_back(text);
    return true;
}

bool CInstrumentCore::ShowProgress(uint32_t element, uint32_t value)
{
    DisplayRecord& display = m_record.display;
    if (!display.open || element >= display.elements.size())
        return false;
    display.value = value;
    display.progress.push_back(value);
    return true;
}

std::vector<uint8_t> CInstrumentCore::StatusPacket(uint16_t sequence) const
{
    const TransferRecord& transfer = m_record.transfer;
    // The product needs 64 bits: 50000000 bytes times 100 is already past 32. The division rounds
    // down, so 999 of 1000 gives 99, and 100 appears only when everything is in. It then stays
    // until the next transfer or start. Without a transfer the length is 0 and so is the result.
    const uint32_t percent =
        transfer.length ? static_cast<uint32_t>(uint64_t{transfer.received} * 100 / transfer.length) : 0;
    return {0x53,
            static_cast<uint8_t>(m_record.running),
            static_cast<uint8_t>(m_activity),
            static_cast<uint8_t>(percent),
            static_cast<uint8_t>(sequence & 0xFF),
            static_cast<uint8_t>(sequence >> 8),
            0,
            0};
}
}
