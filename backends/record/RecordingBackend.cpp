/*
 * Sits between the USB manager and a real backend, passes each call on and writes down what was
 * asked and what came back. Calls go to the inner backend without m_lock held, so that a
 * completion arriving during a call can take that lock. Completions return through a CSink, which
 * records them before the manager's own sink sees them, and bus events return through the listener
 * methods. Everything recorded ends up in Write, which numbers and times it under m_fileLock.
 * m_lock guards the tables of handles, sinks, pending reads and listed devices, and is released
 * before Write is called. Finish closes the recording with its end record.
 */
#include "backends/record/RecordingBackend.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace Backends::Record
{
using namespace Olvar::USB;

namespace
{
// The system clock counts UTC seconds without leap seconds, as the calendar types read it.
std::string NowUtc()
{
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    // The day is cut off first, and what remains is the time since midnight: 3723 seconds are
    // split into 01:02:03.
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}
}

// Stands in for the manager's sink at the inner backend and remembers which handle it was bound
// to, since Completed needs the handle to find the recorded number and the pending read. It holds
// only a reference to its owner, so it must not be used after the owner is gone.
class CRecordingBackend::CSink final : public IUSBCompletionSink
{
public:
    CSink(CRecordingBackend& owner, USBHandle handle, IUSBCompletionSink* inner)
        : m_owner(owner), m_handle(handle), m_inner(inner)
    {
    }
    void Post(const USBCompletion& completion) override { m_owner.Completed(m_handle, completion, *m_inner); }

private:
    CRecordingBackend& m_owner;
    USBHandle m_handle;
    IUSBCompletionSink* m_inner;
};

// A file that can't be opened ends here with a null result and the reason in error, before the
// inner backend has been called.
std::shared_ptr<CRecordingBackend> CRecordingBackend::Create(std::shared_ptr<IUSBBackend> inner, const std::string& file,
                                                             const std::string& backend, std::string& error,
                                                             const std::string& note)
{
    auto writer = std::make_unique<CLineWriter>();
    if (const int e = writer->Open(file))
    {
        error = WriteErrorText(e);
        return nullptr;
    }
    return Start(std::move(inner), std::move(writer), backend, error, note);
}

std::shared_ptr<CRecordingBackend> CRecordingBackend::Create(std::shared_ptr<IUSBBackend> inner,
                                                             std::unique_ptr<IRecordSink> sink,
                                                             const std::string& backend, std::string& error,
                                                             const std::string& note)
{
    auto writer = std::make_unique<CLineWriter>();
    writer->Use(std::move(sink));
    return Start(std::move(inner), std::move(writer), backend, error, note);
}

// Both Create functions meet here with a writer ready to take lines. The version and the system
// are not set, because FormatHeader fills them in itself.
std::shared_ptr<CRecordingBackend> CRecordingBackend::Start(std::shared_ptr<IUSBBackend> inner,
                                                            std::unique_ptr<CLineWriter> writer,
                                                            const std::string& backend, std::string& error,
                                                            const std::string& note)
{
    Header header;
    header.program = "ostrel3-update 1.0.0";
    header.backend = backend;
    header.created = NowUtc();
    header.note = note;
    // The header goes all the way to the file now: a file that cannot be written is found
    // before anything is sent (a compressed one would otherwise only fail at its close).
    writer->WriteLine(FormatHeader(header));
    if (const int e = writer->Flush())
    {
        error = WriteErrorText(e);
        writer->Close();
        return nullptr;
    }
    return std::shared_ptr<CRecordingBackend>(new CRecordingBackend(std::move(inner), std::move(writer)));
}

CRecordingBackend::CRecordingBackend(std::shared_ptr<IUSBBackend> inner, std::unique_ptr<CLineWriter> writer)
    : CForwardingUSBBackend(std::move(inner)), m_start(std::chrono::steady_clock::now()), m_writer(std::move(writer))
{
}

// The inner backend is told to forget this object first, because its events would otherwise come
// to a listener being destroyed. The end record is written after that, so that it is the last
// line.
CRecordingBackend::~CRecordingBackend()
{
    Inner().SetListener(nullptr);
    Finish();
}

bool CRecordingBackend::Healthy() const { return Error() == 0; }

int CRecordingBackend::Error() const
{
    std::lock_guard<std::mutex> guard(m_fileLock);
    return m_writer->Error();
}

// May be called more than once: the first call writes the end record and closes the file, and
// later ones return the same result again. The destructor relies on this when the program has
// already finished the recording.
int CRecordingBackend::Finish()
{
    std::lock_guard<std::mutex> guard(m_fileLock);
    if (!m_finished)
    {
        m_finished = true;
        // The end record says the recording was closed properly: without it, it was cut.
        m_writer->WriteLine(FormatEnd(m_next, std::chrono::duration<double, std::milli>(
                                                  std::chrono::steady_clock::now() - m_start).count()));
        m_closeError = m_writer->Close();
    }
    return m_closeError;
}

// m_next is the number the next exchange will get, so one less is the count given out. Exchanges
// that arrive after Finish still count, although no line is written for them.
uint64_t CRecordingBackend::Exchanges() const
{
    std::lock_guard<std::mutex> guard(m_fileLock);
    return m_next - 1;
}

namespace
{
// The program's calls that name a handle.
bool OnAHandle(Kind kind)
{
    switch (kind)
    {
    case Kind::Close:
    case Kind::IdText:
    case Kind::StringIndex:
    case Kind::InterfaceNumber:
    case Kind::Control:
    case Kind::Bind:
    case Kind::Read:
    case Kind::Write:
    case Kind::Cancel:
    case Kind::Register:
    case Kind::Unregister:
        return true;
    default:
        return false;
    }
}
}

// Returns the number given to the exchange, which the submit methods keep for a later "refused"
// line, or 0 when nothing was recorded. That 0 then drops the "refused" line too, so a transfer on
// an unknown handle leaves no trace at all.
uint64_t CRecordingBackend::Write(Exchange exchange)
{
    // A call on a handle that is not open reached no device and was refused as such; a replay
    // refuses it alike, without an answer to look up.
    if ((exchange.h == 0 && OnAHandle(exchange.kind)) || (exchange.kind == Kind::Refused && exchange.of == 0))
        return 0;
    std::lock_guard<std::mutex> guard(m_fileLock);
    // Number, time and line are all made under one lock, so the order in the file agrees with both
    // even when several threads record at once.
    exchange.n = m_next++;
    exchange.t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
    if (!m_finished)
        m_writer->WriteLine(FormatExchange(exchange));
    return exchange.n;
}

// Translates the backend's handle into the recording's own number. 0 means the handle is not open,
// and Write uses that to drop the call.
uint32_t CRecordingBackend::Number(USBHandle handle)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_numbers.find(handle);
    return it == m_numbers.end() ? 0 : it->second;
}

// The inner backend is called after the lock is released, because a callback on another thread may
// be waiting for it. Taking the lock first also means that a callback already running has finished
// with the old listener before it is replaced.
void CRecordingBackend::SetListener(IUSBBackendListener* listener)
{
    {
        std::lock_guard<std::mutex> guard(m_listenerLock);
        m_listener = listener;
    }
    Inner().SetListener(listener ? this : nullptr);
}

void CRecordingBackend::OnDevicesChanged()
{
    // Held while the listener runs, so SetListener can't swap it in the middle of a call. The
    // mutex is not recursive: a listener must not call SetListener on this object from here. The
    // event is recorded before the listener hears of it, so that what the program does in answer
    // gets a later number.
    std::lock_guard<std::mutex> guard(m_listenerLock);
    Write({.kind = Kind::Changed});
    if (m_listener)
        m_listener->OnDevicesChanged();
}

void CRecordingBackend::OnPowerEvent(USBPowerEvent event)
{
    std::lock_guard<std::mutex> guard(m_listenerLock);
    Write({.kind = Kind::Power, .which = event == USBPowerEvent::Suspending ? "suspending" : "resume"});
    if (m_listener)
        m_listener->OnPowerEvent(event);
}

int CRecordingBackend::EnumerateInterfaces(const Guid& interfaceClass, std::vector<USBInterfaceEntry>& entries)
{
    // The inner backend appends, and entries may already hold other interfaces. Only those from
    // this index on belong to this class.
    const size_t first = entries.size();
    const int result = Inner().EnumerateInterfaces(interfaceClass, entries);
    // Scans repeat every quarter second or so; only what changed is worth a line.
    const std::string name = interfaceClass.ToString();
    std::set<std::pair<std::string, int>> now;
    if (result == 0)
        for (size_t k = first; k < entries.size(); ++k)
            now.insert({entries[k].path, entries[k].error});
    std::vector<Exchange> lines;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A new class starts with 0, so a first scan that succeeds writes no "enumfail" line. The
        // same failure repeated writes one line, and the return to success writes another with
        // result 0.
        int& last = m_enumResult[name];
        if (result != last)
            lines.push_back({.kind = Kind::EnumFail, .interfaceClass = name, .result = result});
        last = result;
        // A failed scan lists nothing, which doesn't mean the devices left; the earlier list is
        // kept for the next scan that succeeds.
        if (result == 0)
        {
            // Path and error are compared as a pair, so a device whose error changes leaves and
            // arrives again. Example: with ("A", 0) listed and ("A", 5) found, the lines are a
            // "leave" of A and then an "arrive" of A with error 5. The leaves have to come first,
            // or a replay would end with the device gone.
            std::set<std::pair<std::string, int>>& listed = m_listed[name];
            for (const auto& entry : listed)
                if (!now.count(entry))
                    lines.push_back({.kind = Kind::Leave, .path = entry.first, .interfaceClass = name});
            for (size_t k = first; k < entries.size(); ++k)
                if (!listed.count({entries[k].path, entries[k].error}))
                    lines.push_back({.kind = Kind::Arrive, .path = entries[k].path, .interfaceClass = name,
                                     .error = entries[k].error});
            listed = std::move(now);
        }
    }
    // Written only after m_lock is released, so that writing to the file doesn't hold up threads
    // that need the handle tables.
    for (Exchange& e : lines)
        Write(std::move(e));
    return result;
}

int CRecordingBackend::Open(const std::string& path, USBOpenMode mode, USBHandle& handle)
{
    USBHandle opened = USBHandle::Invalid;
    const int result = Inner().Open(path, mode, opened);
    uint32_t number = 0;
    if (result == 0)
    {
        // Numbers are given only to opens that succeed and are not used again, even when the
        // backend hands out an equal handle value later. On failure the caller's handle is left
        // untouched and the line carries handle 0.
        std::lock_guard<std::mutex> guard(m_lock);
        number = m_nextNumber++;
        m_numbers[opened] = number;
        handle = opened;
    }
    Write({.kind = Kind::Open,
           .h = number,
           .path = path,
           .mode = mode == USBOpenMode::Identify ? "identify" : "transfer",
           .result = result});
    return result;
}

int CRecordingBackend::Close(USBHandle handle)
{
    // Looked up before the close, because the entry is erased below and Write would drop a line
    // with handle 0.
    const uint32_t number = Number(handle);
    // Completions posted from inside the close are numbered before it.
    const int result = Inner().Close(handle);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Erased only after the inner close has returned: until then the backend may still post to
        // the CSink, and Completed still needs the number and the buffer.
        m_sinks.erase(handle);
        m_pending.erase(handle);
        m_numbers.erase(handle);
    }
    Write({.kind = Kind::Close, .h = number, .result = result});
    return result;
}

int CRecordingBackend::GetIdentificationText(USBHandle handle, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    uint32_t got = 0;
    const int result = Inner().GetIdentificationText(handle, buffer, size, got);
    Exchange e{.kind = Kind::IdText, .h = Number(handle), .result = result, .size = size};
    if (result == 0)
    {
        // The count returned may exceed the buffer, so only what fits is copied: with size 64 and
        // got 100, 64 bytes are recorded while the caller still receives 100.
        e.data.assign(buffer, buffer + std::min(got, size));
        returned = got;
    }
    Write(std::move(e));
    return result;
}

int CRecordingBackend::GetStringIndex(USBHandle handle, StringIndexRequest which, uint8_t& index)
{
    uint8_t got = 0;
    const int result = Inner().GetStringIndex(handle, which, got);
    if (result == 0)
        index = got;
    // The line is written for a failure as well, but the caller's index changes only on success.
    Write({.kind = Kind::StringIndex, .h = Number(handle), .which = StringIndexName(which), .result = result, .value = got});
    return result;
}

int CRecordingBackend::GetInterfaceNumber(USBHandle handle, uint16_t& number)
{
    uint16_t got = 0;
    const int result = Inner().GetInterfaceNumber(handle, got);
    if (result == 0)
        number = got;
    Write({.kind = Kind::InterfaceNumber, .h = Number(handle), .result = result, .value = got});
    return result;
}

int CRecordingBackend::ControlTransfer(USBHandle handle, const SetupPacket::Bytes& setup, uint8_t* buffer,
                                       uint32_t size, uint32_t& returned)
{
    uint32_t got = 0;
    const int result = Inner().ControlTransfer(handle, setup, buffer, size, got);
    Exchange e{.kind = Kind::Control, .h = Number(handle), .result = result, .size = size};
    // The setup packet is recorded even when the transfer fails, since the reader refuses a
    // control line without its 8 bytes.
    e.setup.assign(setup.begin(), setup.end());
    if (result == 0)
    {
        e.data.assign(buffer, buffer + std::min(got, size));
        returned = got;
    }
    Write(std::move(e));
    return result;
}

int CRecordingBackend::BindCompletions(USBHandle handle, IUSBCompletionSink* sink, uint8_t key)
{
    // The inner backend gets a raw pointer while m_sinks owns the object, so the entry has to
    // outlive the binding. It is in place before the bind, because completions may start at once.
    CSink* ours = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto& slot = m_sinks[handle];
        slot = std::make_unique<CSink>(*this, handle, sink);
        ours = slot.get();
    }
    const int result = Inner().BindCompletions(handle, ours, key);
    Write({.kind = Kind::Bind, .h = Number(handle), .result = result, .value = key});
    return result;
}

int CRecordingBackend::SubmitBulkRead(USBHandle handle, uint8_t* buffer, uint32_t size)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Noted before the transfer starts, since it may complete before SubmitBulkRead returns
        // and Completed takes the bytes from this buffer. The buffer is the caller's and must stay
        // valid until the completion.
        m_pending[handle] = {buffer, size};
    }
    // Recorded before the submit, so that the "read" has a lower number than its "done". The
    // result isn't known yet, and so a refusal becomes a line of its own that names this number in
    // "of".
    const uint64_t n = Write({.kind = Kind::Read, .h = Number(handle), .size = size});
    const int result = Inner().SubmitBulkRead(handle, buffer, size);
    if (result)
        Write({.kind = Kind::Refused, .result = result, .of = n});
    return result;
}

int CRecordingBackend::SubmitBulkWrite(USBHandle handle, const uint8_t* data, uint32_t length)
{
    Exchange e{.kind = Kind::Write, .h = Number(handle)};
    // The bytes are copied before the transfer starts; the completion carries only a count, and
    // WireLog needs them from this line.
    e.data.assign(data, data + length);
    const uint64_t n = Write(std::move(e));
    const int result = Inner().SubmitBulkWrite(handle, data, length);
    if (result)
        Write({.kind = Kind::Refused, .result = result, .of = n});
    return result;
}

int CRecordingBackend::CancelTransfer(USBHandle handle, USBTransfer which)
{
    // Looked up before the inner call, so the line keeps its handle number even if the handle is
    // closed on another thread meanwhile.
    const uint32_t number = Number(handle);
    const int result = Inner().CancelTransfer(handle, which);
    Write({.kind = Kind::Cancel, .h = number, .which = which == USBTransfer::Read ? "in" : "out", .result = result});
    return result;
}

int CRecordingBackend::FetchInterruptPacket(USBHandle handle, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    uint32_t got = 0;
    const int result = Inner().FetchInterruptPacket(handle, buffer, size, got);
    if (result == 0)
        returned = got;
    // An empty queue says nothing about the device, only about when the program looked.
    if (result != 0 || got > 0)
    {
        Exchange e{.kind = Kind::Packet, .h = Number(handle), .result = result};
        if (result == 0)
            e.data.assign(buffer, buffer + std::min(got, size));
        Write(std::move(e));
    }
    return result;
}

int CRecordingBackend::RegisterPacketEvent(USBHandle handle, Platform::NativeEvent event)
{
    const int result = Inner().RegisterPacketEvent(handle, event);
    Write({.kind = Kind::Register, .h = Number(handle), .result = result});
    return result;
}

int CRecordingBackend::UnregisterPacketEvent(USBHandle handle, Platform::NativeEvent event)
{
    const int result = Inner().UnregisterPacketEvent(handle, event);
    Write({.kind = Kind::Unregister, .h = Number(handle), .result = result});
    return result;
}

// Reached from CSink::Post, on whichever thread the inner backend posts from. It builds the "done"
// line under m_lock, then records it and passes the completion on with the lock released, so that
// the manager's sink may call back into this object.
void CRecordingBackend::Completed(USBHandle handle, const USBCompletion& completion, IUSBCompletionSink& sink)
{
    Exchange e{.kind = Kind::Done,
               .dir = completion.transfer == USBTransfer::Write ? "out" : "in",
               .bytes = completion.bytes,
               .error = completion.error};
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto number = m_numbers.find(handle);
        e.h = number == m_numbers.end() ? 0 : number->second;
        if (completion.transfer == USBTransfer::Read)
        {
            // A handle with no read noted gets an empty entry here, whose null buffer the test
            // below skips. The bytes are copied now, because once the manager has the completion
            // it may reuse the buffer.
            const Pending& p = m_pending[handle];
            // The count comes from the device: never more than the buffer offered.
            if (p.read)
                e.data.assign(p.read, p.read + std::min(completion.bytes, p.readSize));
        }
    }
    // Numbered before the manager hears of it: its answer comes after.
    Write(std::move(e));
    sink.Post(completion);
}
}
