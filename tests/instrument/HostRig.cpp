/*
 * Plays the host's side of the USB conversation with a virtual instrument and turns its answers
 * into plain Reply records, a name and a list of numbers. A request is encoded into a bit stream
 * and written to the bus; read completions come back through Post into a queue, and Collect lets
 * the bus settle and has Drain decode them. Decoding calls one of three recorders, which adds the
 * Reply to the host. One read at a time is pending, because there is a single read buffer, and
 * m_lock guards the completion queue. Open has to come before any exchange; RunUpdate then builds
 * a whole firmware update out of such exchanges.
 */
#include "HostRig.h"

#include "olvar/usb/USBDriver.h"
#include "platform/SystemError.h"
#include "tarka/port/Checksum.h"
#include "tarka/protocol/ctrl/CtrlBase.h"
#include "tarka/protocol/ctrl/CtrlMessages.h"
#include "tarka/protocol/it/ITBase.h"
#include "tarka/protocol/it/ITMessages.h"
#include "tarka/protocol/ui/UIBase.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace InstrumentTest
{
using namespace Olvar::USB;
using Tarka::Port::CBitStream;
using Tarka::Port::CProtocolBase;
namespace C = Tarka::Protocol::Ctrl;
namespace I = Tarka::Protocol::IT;
namespace U = Tarka::Protocol::UI;

// Low byte first: the bytes 0x0E 0x03 give 0x030E. An answer that is absent or not two bytes long
// gives 0xFFFF, so a real 0xFFFF cannot be told from a missing one.
uint16_t Identification::Word(uint8_t request) const
{
    const auto found = vendor.find(request);
    if (found == vendor.end() || found->second.size() != 2)
        return 0xFFFF;
    return static_cast<uint16_t>(found->second[0] | (found->second[1] << 8));
}

uint32_t Identification::MessageBufferSize() const
{
    const auto found = vendor.find(MessageBufferRequest);
    if (found == vendor.end() || found->second.size() != 4)
        return 0;
    const Bytes& b = found->second;
    // Each byte is widened before the shift, since a uint8_t would be promoted to a signed int and
    // a high top byte shifted by 24 would not fit. The bytes 00 10 00 00 give 4096.
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

std::string Identification::Description() const
{
    const auto found = vendor.find(DescriptionRequest);
    return found == vendor.end() ? std::string() : std::string(found->second.begin(), found->second.end());
}

// ---- Recording protocol objects: every message from the instrument becomes a Reply.

namespace
{
// Some IT results are signed, and a braced list of uint32_t does not accept an int32_t without a
// cast; -1 is recorded as 0xFFFFFFFF.
uint32_t W(int32_t value) { return static_cast<uint32_t>(value); }
}

// The handlers for requests are empty because the host is the side that sends those. The order of
// the recorded fields matters, as they are read by index later.
class CCtrlRecorder final : public C::CCtrlBase
{
public:
    explicit CCtrlRecorder(CHost& host) : CCtrlBase(&host), m_host(host) {}
    void OnReqSetSerial(const C::CReqSetSerial&) override {}
    void OnQryVersionSpec(const C::CQryVersionSpec&) override {}
    void OnReqBoot(const C::CReqBoot&) override {}
    void OnReqReboot(const C::CReqReboot&) override {}
    void OnQryProtocol(const C::CQryProtocol&) override {}
    void OnQryVersion(const C::CQryVersion&) override {}
    void OnAckSetSerial(const C::CAckSetSerial& m) override { Add("CAckSetSerial", {m.GetResult()}); }
    void OnRpyVersionSpec(const C::CRpyVersionSpec& m) override
    {
        Add("CRpyVersionSpec", {m.GetStatus(), m.GetVersion(), m.GetBuild()});
    }
    void OnRpyProtocol(const C::CRpyProtocol& m) override
    {
        // Unsupported ids leave no gap: with only 0 and 2 supported the fields are 0, version, 2,
        // version.
        std::vector<uint32_t> pairs;
        for (uint32_t id = 0; id < C::CRpyProtocol::kProtocolCount; ++id)
            if (m.IsSupported(id))
                pairs.insert(pairs.end(), {id, m.GetVersion(id)});
        Add("CRpyProtocol", pairs);
    }
    void OnRpyVersion(const C::CRpyVersion& m) override
    {
        std::vector<uint32_t> fields;
        for (unsigned k = 0; k < C::CRpyVersion::kFieldCount; ++k)
            fields.push_back(m.GetField(k));
        Add("CRpyVersion", fields);
    }

private:
    void Add(const char* name, std::vector<uint32_t> fields) { m_host.AddReply({kCtrl, name, std::move(fields)}); }
    CHost& m_host;
};

class CITRecorder final : public I::CITBase
{
public:
    explicit CITRecorder(CHost& host) : CITBase(&host, 1), m_host(host) {}
    void OnReqChecksum(const I::CReqChecksum&) override {}
    void OnReqMemWrite(const I::CReqMemWrite&) override {}
    void OnReqMemDump(const I::CReqMemDump&) override {}
    void OnReqReset(const I::CReqReset&) override {}
    void OnReqErase(const I::CReqErase&) override {}
    void OnReqXfrEnd(const I::CReqXfrEnd&) override {}
    void OnReqXfrData(const I::CReqXfrData&) override {}
    void OnReqXfrBegin(const I::CReqXfrBegin&) override {}
    void OnQryInfo(const I::CQryInfo&) override {}
    void OnRpyChecksum(const I::CRpyChecksum& m) override
    {
        Add("CRpyChecksum", {W(m.GetResult()), m.GetChecksum()});
    }
    void OnAckMemWrite(const I::CAckMemWrite& m) override { Add("CAckMemWrite", {W(m.GetResult())}); }
    void OnAckMemDump(const I::CAckMemDump& m) override
    {
        Add("CAckMemDump", {W(m.GetResult()), m.GetCount()});
    }
    void OnAckReset(const I::CAckReset& m) override { Add("CAckReset", {m.GetResult()}); }
    void OnAckErase(const I::CAckErase& m) override { Add("CAckErase", {m.GetResult()}); }
    void OnAckXfrEnd(const I::CAckXfrEnd& m) override { Add("CAckXfrEnd", {m.GetResult()}); }
    void OnAckXfrData(const I::CAckXfrData& m) override { Add("CAckXfrData", {m.GetResult()}); }
    void OnAckXfrBegin(const I::CAckXfrBegin& m) override { Add("CAckXfrBegin", {m.GetResult()}); }
    void OnRpyInfo(const I::CRpyInfo& m) override
    {
        // The lists are laid out flat, each as its count followed by three numbers per entry. For
        // a first list with an entry, index 0 is the count, 1 the address and 3 the block size,
        // the positions RunUpdate reads.
        std::vector<uint32_t> fields;
        for (uint32_t list = 0; list < I::CRpyInfo::kListCount; ++list)
        {
            fields.push_back(m.GetCount(list));
            for (uint32_t k = 0; k < m.GetEntryCount(list); ++k)
            {
                const I::CRpyInfo::Entry e = m.GetEntry(list, k);
                fields.insert(fields.end(), {e.address, e.second, e.blockSize});
            }
        }
        Add("CRpyInfo", fields);
    }

private:
    void Add(const char* name, std::vector<uint32_t> fields) { m_host.AddReply({kIT, name, std::move(fields)}); }
    CHost& m_host;
};

class CUIRecorder final : public U::CUIBase
{
public:
    explicit CUIRecorder(CHost& host) : CUIBase(&host), m_host(host) {}
    void OnReqProgress(const U::CReqProgress&) override {}
    void OnReqText(const U::CReqText&) override {}
    void OnQryInfo(const U::CQryInfo&) override {}
    void OnReqEnd(const U::CReqEnd&) override {}
    void OnReqBegin(const U::CReqBegin&) override {}
    void OnRpyInfo(const U::CRpyInfo& m) override
    {
        // Result and count come first, then three numbers per element, so the kind of element k is
        // at index 2 + 3 * k.
        std::vector<uint32_t> fields{m.GetResult(), m.GetCount()};
        for (uint32_t k = 0; k < m.GetCount(); ++k)
        {
            const U::ElementDescriptor e = m.GetElement(k);
            fields.insert(fields.end(), {e.kind, e.param1, e.param2});
        }
        Add("CRpyInfo", fields);
    }
    void OnAckEnd(const U::CAckEnd& m) override { Add("CAckEnd", {m.GetResult()}); }
    void OnAckBegin(const U::CAckBegin& m) override { Add("CAckBegin", {m.GetResult()}); }

private:
    void Add(const char* name, std::vector<uint32_t> fields) { m_host.AddReply({kUI, name, std::move(fields)}); }
    CHost& m_host;
};

class CProtocols
{
public:
    explicit CProtocols(CHost& host) : ctrl(host), it(host), ui(host) {}
    CCtrlRecorder ctrl;
    CITRecorder it;
    CUIRecorder ui;
};

// ---- The host

CHost::CHost(Backends::Virtual::CVirtualBus& bus)
    : m_bus(bus), m_readBuffer(TransferBufferSize), m_encodeBuffer(200000)
{
    m_protocols = std::make_unique<CProtocols>(*this);
    RegisterProtocol(&m_protocols->ctrl);
    RegisterProtocol(&m_protocols->it);
    RegisterProtocol(&m_protocols->ui);
}

CHost::~CHost()
{
    // Closing comes first so that no read is left on the buffer. The protocols are unregistered
    // before m_protocols is destroyed, because the registered pointers lead into it.
    Close();
    UnregisterProtocol(&m_protocols->ui);
    UnregisterProtocol(&m_protocols->it);
    UnregisterProtocol(&m_protocols->ctrl);
}

CProtocolBase& CHost::Ctrl() { return m_protocols->ctrl; }
CProtocolBase& CHost::IT() { return m_protocols->it; }
CProtocolBase& CHost::UI() { return m_protocols->ui; }

// Works on a handle of its own and leaves m_handle alone. Only a failed open ends it early; any
// later query that fails just leaves its field at the default, its key out of vendor, or
// "(failed)" as the text.
Identification CHost::Identify(const std::string& path)
{
    Identification id;
    USBHandle handle = USBHandle::Invalid;
    id.openError = m_bus.Open(path, USBOpenMode::Identify, handle);
    if (id.openError)
        return id;

    // Asks for wLength bytes and cuts the buffer to what came back. A short answer still counts as
    // success, so callers that need a full one check the size.
    const auto control = [&](const SetupPacket& setup, Bytes& answer) {
        answer.assign(setup.wLength, 0);
        uint32_t returned = 0;
        if (m_bus.ControlTransfer(handle, setup.Encode(), answer.data(), setup.wLength, returned) != 0)
            return false;
        answer.resize(returned);
        return true;
    };
    Bytes descriptor;
    if (control(DescriptorRequest(DescriptorTypeDevice, 0, 0, DeviceDescriptorSize), descriptor) &&
        descriptor.size() == DeviceDescriptorSize)
    {
        // In a USB device descriptor the vendor id is at offset 8 and the product id at 10, low
        // byte first.
        id.vendorId = static_cast<uint16_t>(descriptor[8] | descriptor[9] << 8);
        id.productId = static_cast<uint16_t>(descriptor[10] | descriptor[11] << 8);
    }
    const auto text = [&](StringIndexRequest which) {
        uint8_t index = 0;
        Bytes answer;
        if (m_bus.GetStringIndex(handle, which, index) != 0 ||
            !control(DescriptorRequest(DescriptorTypeString, index, LanguageEnglishUS, 255), answer))
            return std::string("(failed)");
        std::string result;
        // A string descriptor is a length byte, a type byte and UTF-16 units, low byte first. Only
        // the low bytes are kept, which is enough for ASCII: 06 03 'O' 00 'S' 00 gives "OS". The
        // loop stops at the declared length or the received bytes, whichever ends first.
        for (size_t k = 2; k + 1 < answer.size() && k < answer[0]; k += 2)
            result.push_back(static_cast<char>(answer[k]));
        return result;
    };
    id.manufacturer = text(StringIndexRequest::Manufacturer);
    id.product = text(StringIndexRequest::Product);
    id.serial = text(StringIndexRequest::Serial);
    id.interfaceName = text(StringIndexRequest::Interface);
    // These two requests are addressed to the interface, so without its number both are skipped;
    // the ones below go to the device and need no number.
    if (m_bus.GetInterfaceNumber(handle, id.interfaceNumber) == 0)
    {
        for (const uint8_t request : {ModeRequest, DescriptionRequest})
        {
            Bytes answer;
            if (control(InterfaceVendorRequest(request, id.interfaceNumber, VendorRequestLength(request)), answer))
                id.vendor[request] = answer;
        }
    }
    for (const uint8_t request : {VendorWord0Request, VendorWord1Request, ImageTypeRequest, BuildTypeRequest,
                                  OsVersionRequest, OsBuildRequest, MessageBufferRequest})
    {
        Bytes answer;
        if (control(DeviceVendorRequest(request, VendorRequestLength(request)), answer))
            id.vendor[request] = answer;
    }
    m_bus.Close(handle);
    return id;
}

int CHost::Open(const std::string& path)
{
    // Drops an earlier handle together with its queued completions, so Open can be called again
    // without a Close.
    Close();
    m_left = false;
    USBHandle handle = USBHandle::Invalid;
    if (const int error = m_bus.Open(path, USBOpenMode::Transfer, handle))
        return error;
    m_handle = handle;
    if (const int error = m_bus.BindCompletions(m_handle, this, 0))
        return error;
    // A read has to be pending before the first request, or its answer would have nowhere to go.
    // Replies that were already waiting are taken in here and so do not appear in the result of
    // the first Exchange.
    SubmitRead();
    Collect();
    return 0;
}

void CHost::Close()
{
    if (m_handle == USBHandle::Invalid)
        return;
    m_bus.Close(m_handle);
    m_handle = USBHandle::Invalid;
    // The completion of the abandoned read is thrown away below or skipped by Drain, so the flag
    // has to be cleared here; otherwise SubmitRead would refuse to start a read after the next
    // Open.
    m_readPending = false;
    std::lock_guard<std::mutex> lock(m_lock);
    m_completions.clear();
}

Bytes CHost::FetchPacket()
{
    Bytes packet(EventPacketSize);
    uint32_t returned = 0;
    if (m_bus.FetchInterruptPacket(m_handle, packet.data(), EventPacketSize, returned) != 0)
        return {};
    packet.resize(returned);
    return packet;
}

void CHost::SubmitRead()
{
    // A second read would share m_readBuffer with the first, and after the device has left there
    // is nothing more to read.
    if (m_handle == USBHandle::Invalid || m_readPending || m_left)
        return;
    if (m_bus.SubmitBulkRead(m_handle, m_readBuffer.data(), static_cast<uint32_t>(m_readBuffer.size())) == 0)
        m_readPending = true;
}

// Only queues. The bytes are decoded in Drain, on the thread that calls Collect, so the recorders
// and m_replies work without the lock.
void CHost::Post(const USBCompletion& completion)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_completions.push_back(completion);
}

void CHost::Drain()
{
    for (;;)
    {
        std::optional<USBCompletion> next;
        {
            // The lock is held just long enough to take one completion. Further down SubmitRead
            // calls into the bus, and a Post made from there on the same thread would block on
            // this mutex for good.
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_completions.empty())
                return;
            next = m_completions.front();
            m_completions.pop_front();
        }
        // Write completions and those of an earlier handle are passed over, and they must not
        // clear m_readPending.
        if (next->handle != m_handle || next->transfer != USBTransfer::Read)
            continue;
        m_readPending = false;
        if (next->error == Platform::Err::NoDevice)
        {
            // FollowReboot waits for this flag; it also keeps SubmitRead quiet until the next Open
            // resets it.
            m_left = true;
            continue;
        }
        if (next->error == 0)
        {
            const uint32_t bytes = std::min<uint32_t>(next->bytes, static_cast<uint32_t>(m_readBuffer.size()));
            // The frame is copied out before SubmitRead, because the next read overwrites
            // m_readBuffer.
            Bytes frame(m_readBuffer.begin(), m_readBuffer.begin() + bytes);
            m_frames.push_back(frame);
            // The stream's length is given in bits.
            CBitStream stream(frame.data(), bytes * 8);
            m_results.push_back(ReceiveMessage(stream));
        }
        SubmitRead();
    }
}

std::vector<Reply> CHost::Collect()
{
    // Only replies added from here on are returned; m_replies itself keeps the earlier ones too.
    const size_t before = m_replies.size();
    for (;;)
    {
        // Settling once is not enough: Drain starts a new read, which may complete with a further
        // message. The loop ends when the queue is still empty after the bus has settled.
        m_bus.Settle();
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            more = !m_completions.empty();
        }
        if (!more)
            break;
        Drain();
    }
    return std::vector<Reply>(m_replies.begin() + static_cast<std::ptrdiff_t>(before), m_replies.end());
}

int CHost::SendSync(CProtocolBase* protocol, CBitStream& stream) { return Send(protocol, stream); }

int CHost::Send(CProtocolBase*, CBitStream& stream)
{
    // GetPos counts bits, hence the division. The bytes go into a member rather than a local
    // because the write may finish after this method has returned.
    m_writeBuffer.assign(stream.GetData(), stream.GetData() + stream.GetPos() / 8);
    if (m_handle == USBHandle::Invalid)
        return -1;
    return m_bus.SubmitBulkWrite(m_handle, m_writeBuffer.data(), static_cast<uint32_t>(m_writeBuffer.size())) == 0
               ? 1
               : -1;
}

std::vector<Reply> CHost::Exchange(Tarka::Port::CMsgBase& message)
{
    CBitStream stream(m_encodeBuffer.data(), static_cast<uint32_t>(m_encodeBuffer.size() * 8));
    // Nothing is sent when the message cannot be encoded, so an empty result can mean that as well
    // as an instrument that stayed silent.
    if (message.Write(stream) == 0)
        return {};
    message.GetOwner()->Send(stream);
    return Collect();
}

// Sends the bytes exactly as given, without encoding, so they need not form a valid message.
std::vector<Reply> CHost::ExchangeRaw(const Bytes& transfer)
{
    if (m_handle == USBHandle::Invalid)
        return {};
    m_writeBuffer = transfer;
    m_bus.SubmitBulkWrite(m_handle, m_writeBuffer.data(), static_cast<uint32_t>(m_writeBuffer.size()));
    return Collect();
}

// Tests the condition first, then waits in real time, 5 ms a step for up to 30 seconds. Collect
// has to run in between, since flags such as m_left change only while completions are drained.
bool CHost::WaitFor(const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Collect();
    }
    return true;
}

// The order matters: the old handle must be seen to fail and be closed before the instrument is
// awaited, and the path is asked for only once it is plugged in again. A timeout in either wait
// gives false.
bool CHost::FollowReboot(const Instrument::CVirtualInstrument& instrument)
{
    if (!WaitFor([&] { return m_left; }))
        return false;
    Close();
    if (!WaitFor([&] { return instrument.IsPlugged(); }))
        return false;
    return Open(instrument.Path()) == 0;
}

// The name alone is not enough, because both the IT and the UI protocol have a CRpyInfo. The first
// match wins.
std::optional<Reply> Find(const std::vector<Reply>& replies, uint32_t protocol, const std::string& name)
{
    for (const Reply& reply : replies)
        if (reply.protocol == protocol && reply.name == name)
            return reply;
    return std::nullopt;
}

// ---- A whole update

UpdateOutcome RunUpdate(CHost& host, std::span<const uint8_t> image, UpdateOptions options)
{
    // On an early return completed is not set, stoppedAt names the request that failed, and the
    // counters tell how far the update came.
    UpdateOutcome outcome;
    const auto size = static_cast<uint32_t>(image.size());
    // Sends, and tells whether the expected reply came with result 0 (the first field).
    const auto ask = [&](Tarka::Port::CMsgBase& message, uint32_t protocol, const char* request,
                         const char* reply) -> std::optional<Reply> {
        outcome.lastReplies = host.Exchange(message);
        std::optional<Reply> found = Find(outcome.lastReplies, protocol, reply);
        // A missing reply, one without fields and a nonzero result all count as refusal;
        // lastReplies still holds what really arrived.
        if (!found || found->fields.empty() || found->fields[0] != 0)
        {
            outcome.stoppedAt = request;
            return std::nullopt;
        }
        return found;
    };
    const auto show = [&](const auto& fill) {
        if (!options.useDisplay)
            return;
        fill();
    };

    bool hasText = false;
    uint32_t elements = 0;
    if (options.useDisplay)
    {
        U::CQryInfo query(&host.UI());
        const std::optional<Reply> info = ask(query, kUI, "CQryInfo(UI)", "CRpyInfo");
        if (!info)
            return outcome;
        elements = info->fields[1];
        // Looks for an element of kind 0; with two elements the kinds are at indexes 2 and 5.
        for (uint32_t k = 0; k < elements; ++k)
            hasText = hasText || info->fields[2 + 3 * k] == 0;
        U::CReqBegin begin(&host.UI());
        if (!ask(begin, kUI, "CReqBegin", "CAckBegin"))
            return outcome;
    }
    const auto text = [&](const char* line) {
        show([&] {
            // A text is sent only if the display has an element of kind 0 and at least two
            // elements. Replies to texts and progress are not checked, so they cannot stop the
            // update.
            if (!hasText || elements < 2)
                return;
            U::CReqText message(&host.UI());
            message.SetText(line);
            host.Exchange(message);
        });
    };
    const auto progress = [&](uint32_t value) {
        show([&] {
            U::CReqProgress message(&host.UI());
            message.SetStyle(1);
            message.SetValue(value);
            host.Exchange(message);
        });
    };

    I::CQryInfo query(&host.IT());
    // This query bypasses ask because the first field here is a count, not a result: 0 means no
    // entry to write to. A block size of 0 is turned away too, as it is a divisor below.
    outcome.lastReplies = host.Exchange(query);
    const std::optional<Reply> info = Find(outcome.lastReplies, kIT, "CRpyInfo");
    if (!info || info->fields[0] == 0 || info->fields[3] == 0)
    {
        outcome.stoppedAt = "CQryInfo";
        return outcome;
    }
    const uint32_t address = info->fields[1];
    const uint32_t blockSize = info->fields[3];
    // Rounds up: 100000 bytes in blocks of 65536 need 2 erases. An empty image still erases one
    // block.
    const uint32_t blocks = std::max<uint32_t>(1, (size + blockSize - 1) / blockSize);

    text("Erasing...");
    progress(0);
    for (uint32_t block = 0; block < blocks; ++block)
    {
        I::CReqErase erase(&host.IT());
        erase.SetBlock(block);
        if (!ask(erase, kIT, "CReqErase", "CAckErase"))
            return outcome;
        ++outcome.erases;
        // Erasing fills the first 30 percent: after 5 of 10 blocks this is 15, after the last one
        // 30.
        progress(static_cast<uint32_t>(100.0 * outcome.erases / blocks / 3.3333333333333335));
    }
    text("Receiving...");

    I::CReqXfrBegin begin(&host.IT());
    begin.SetAddress(address);
    begin.SetLength(size);
    if (!ask(begin, kIT, "CReqXfrBegin", "CAckXfrBegin"))
        return outcome;
    uint16_t sum = 0;
    for (uint32_t offset = 0; offset < size;)
    {
        // This block size is the caller's transfer size, not the instrument's erase block. The
        // last piece may be shorter: 10000 bytes in steps of 4096 go as 4096, 4096 and 1808. It
        // must not be 0, or offset would stand still.
        const uint32_t count = std::min(options.blockSize, size - offset);
        I::CReqXfrData data(&host.IT());
        data.SetData(image.data() + offset, count);
        // The sum so far is passed back in, so the final value covers the whole image in sending
        // order; CReqXfrEnd carries it for comparison.
        sum = Tarka::Port::Sum16(image.data() + offset, count, sum);
        if (!ask(data, kIT, "CReqXfrData", "CAckXfrData"))
            return outcome;
        ++outcome.dataBlocks;
        offset += count;
        // The data takes the remaining 70 percent: 65 at half of the image, 100 at its end.
        progress(static_cast<uint32_t>(100.0 * offset / size / 1.4285714285714286 + 30.0));
    }
    I::CReqXfrEnd end(&host.IT());
    end.SetChecksum(sum);
    if (!ask(end, kIT, "CReqXfrEnd", "CAckXfrEnd"))
        return outcome;
    // The display is closed only after the instrument has accepted the transfer, and a refusal
    // here still leaves the update not completed.
    if (options.useDisplay)
    {
        U::CReqEnd close(&host.UI());
        if (!ask(close, kUI, "CReqEnd", "CAckEnd"))
            return outcome;
    }
    outcome.completed = true;
    return outcome;
}
}
