/*
 * Answers a program's USB calls from a recording and notes the first point at which the program
 * departs from it. The constructor splits the exchanges into calls the program must make in order
 * and events the device side plays, and starts a thread for the latter. A checked call looks up
 * its handle, asks Expect for the next recorded call, compares its own details and then calls
 * Matched, which moves the cursor and the time anchor. After a difference, Expect refuses whatever
 * follows. One mutex guards the cursors, handles and queues; completions that a close ends are
 * posted after it is released.
 */
#include "backends/record/ReplayBackend.h"

#include <algorithm>
#include <cstring>

#include "platform/SystemError.h"

namespace Backends::Record
{
using namespace Olvar::USB;

namespace
{
// Frame layout: length, protocol id, version, message id (32 bits each, big-endian),
// payload, CRC-16.
constexpr size_t kHeaderSize = 16;
// Header and CRC make 18 bytes, the least a frame must have on both sides to be compared field by
// field.
constexpr size_t kCrcSize = 2;
constexpr uint32_t kImageTransfer = 2;
constexpr uint32_t kXfrData = 4;
constexpr uint32_t kXfrEnd = 6;
constexpr size_t kShownBytes = 40;
// A recording's first scan: the manager scans 250 ms after the start; its devices are listed
// then, a little later by the clock.
constexpr double kFirstScanWithinMs = 1000;

// Needs four readable bytes at p. The casts come before the shifts because a first byte of 0x80 or
// more would otherwise be shifted into the sign bit of an int. 00 00 01 02 gives 258.
uint32_t Be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Keeps reports short: a frame of 64 bytes shows its first 40 in hex and then "...".
std::string Shown(const uint8_t* data, size_t size)
{
    std::string text = ToHex(data, std::min(size, kShownBytes));
    if (size > kShownBytes)
        text += "...";
    return text;
}

std::string Byte(uint8_t value)
{
    return ToHex(&value, 1);
}

// Kinds the program must repeat in the recorded order. Bulk reads, binds and event registrations
// are not among them: they are answered from recorded results without moving the cursor, so their
// order against other calls is free.
bool IsChecked(Kind kind)
{
    switch (kind)
    {
    case Kind::Open:
    case Kind::Close:
    case Kind::IdText:
    case Kind::StringIndex:
    case Kind::InterfaceNumber:
    case Kind::Control:
    case Kind::Write:
        return true;
    default:
        return false;
    }
}

// Kinds the device side brings about. The constructor asks this only of exchanges that are not
// checked, so no exchange lands in both lists.
bool IsPlayed(const Exchange& e)
{
    switch (e.kind)
    {
    case Kind::Arrive:
    case Kind::Leave:
    case Kind::EnumFail:
    case Kind::Packet:
    case Kind::Power:
        return true;
    case Kind::Done:
        // A cancelled transfer ends because the program asked; the replay ends it itself.
        return e.error != Platform::Err::Cancelled;
    default:
        return false;
    }
}
}

std::string ReplayDifference::ToString() const
{
    return (exchange ? "exchange " + std::to_string(exchange) + ": " : std::string()) + "expected " + expected +
           "; got " + got;
}

// Returns nullopt when the frames agree, else a text naming the first difference. By field, the
// header comes first, then the size, then the payload; the CRC is not compared.
std::optional<std::string> CompareFrames(const std::vector<uint8_t>& expected, const uint8_t* got, size_t size,
                                         bool byField)
{
    // Indexes both frames with the same k, so to must not exceed either size. An empty range
    // counts as equal.
    const auto firstDifference = [&](size_t from, size_t to) -> std::optional<size_t> {
        for (size_t k = from; k < to; ++k)
            if (expected[k] != got[k])
                return k;
        return std::nullopt;
    };
    // A frame under 18 bytes on either side has no complete header and CRC to read, so the
    // comparison falls back to plain bytes.
    if (!byField || expected.size() < kHeaderSize + kCrcSize || size < kHeaderSize + kCrcSize)
    {
        // Only the shared length can be indexed in both. If 5 bytes were expected and 7 came with
        // the same first 5, the loop finds nothing and the sizes are reported instead.
        const size_t common = std::min(expected.size(), size);
        if (const auto k = firstDifference(0, common))
            return "byte " + std::to_string(*k) + " of " + std::to_string(size) + " differs (expected " +
                   Byte(expected[*k]) + ", got " + Byte(got[*k]) + ")";
        if (expected.size() != size)
            return std::to_string(size) + " bytes instead of " + std::to_string(expected.size());
        return std::nullopt;
    }
    static const char* const kFields[] = {"length", "protocol id", "version", "message id"};
    for (size_t f = 0; f < 4; ++f)
    {
        const uint32_t want = Be32(expected.data() + 4 * f);
        const uint32_t have = Be32(got + 4 * f);
        if (want != have)
            return std::string(kFields[f]) + " " + std::to_string(have) + " instead of " + std::to_string(want);
    }
    // Must stay ahead of the payload comparison, which takes its end from the size of one frame
    // and reads both up to it.
    if (expected.size() != size)
        return std::to_string(size) + " bytes instead of " + std::to_string(expected.size());
    const uint32_t protocol = Be32(expected.data() + 4);
    const uint32_t message = Be32(expected.data() + 12);
    // In a frame of 60 bytes this compares bytes 16 to 57. The CRC covers bytes that the cases
    // below let differ, so it cannot be required to match.
    size_t end = size - kCrcSize;
    if (protocol == kImageTransfer && message == kXfrData)
        end = std::min(end, kHeaderSize + 4); // the count, not the image's bytes
    if (protocol == kImageTransfer && message == kXfrEnd)
        end = kHeaderSize; // the sum follows the image
    if (const auto k = firstDifference(kHeaderSize, end))
        return "payload byte " + std::to_string(*k - kHeaderSize) + " of protocol " + std::to_string(protocol) +
               " message " + std::to_string(message) + " differs (expected " + Byte(expected[*k]) + ", got " +
               Byte(got[*k]) + ")";
    return std::nullopt;
}

// The first pass sorts the exchanges, the second gives each recorded read its result, and the last
// loop lists the devices present from the start. The thread is started at the end, when everything
// it could use is filled in.
CReplayBackend::CReplayBackend(Recording recording, ReplayOptions options)
    : m_recording(std::move(recording)), m_options(options), m_anchorReal(Clock::now())
{
    // Handles whose event registration had succeeded by this point of the recording; a packet
    // event keeps that as a flag.
    std::map<uint32_t, bool> registered;
    for (size_t k = 0; k < m_recording.exchanges.size(); ++k)
    {
        const Exchange& e = m_recording.exchanges[k];
        if (e.kind == Kind::Register && e.result == 0)
            registered[e.h] = true;
        // An event stores how many checked calls were recorded before it. For arrival, open,
        // packet the arrival gets 0 and the packet 1. A refusal is filed under the number of the
        // transfer it refused, with IoFailed in place of a zero result so that it cannot pass for
        // success.
        if (IsChecked(e.kind))
            m_checked.push_back(k);
        else if (IsPlayed(e))
            m_deviceEvents.push_back({k, m_checked.size(), e.kind == Kind::Packet && registered[e.h]});
        else if (e.kind == Kind::Refused)
            m_refused[e.of] = e.result ? e.result : Platform::Err::IoFailed;
    }
    // Reads are matched by their place among the reads of their handle. If handle 3 read in
    // exchanges 10, 14 and 20 and exchange 14 was refused with error 5, its results become 0, 5, 0
    // and the second read submitted on it fails with 5.
    std::map<uint64_t, std::pair<uint32_t, size_t>> readAt; // read exchange -> (handle, ordinal)
    for (const Exchange& e : m_recording.exchanges)
        if (e.kind == Kind::Read)
        {
            std::vector<int>& results = m_readResults[e.h];
            readAt[e.n] = {e.h, results.size()};
            results.push_back(0);
        }
    // The refusals include those of writes; these have no entry in readAt and are passed over
    // here. SubmitBulkWrite looks them up itself.
    for (const auto& [n, error] : m_refused)
        if (const auto read = readAt.find(n); read != readAt.end())
            m_readResults[read->second.first][read->second.second] = error;
    // Devices the recording lists before anything else, within its first scan, were there when
    // the program started (their time is that of the scan that found them): present from the
    // start, so that the replayed first scan finds them too, however its timer falls.
    while (m_nextDevice < m_deviceEvents.size() && m_deviceEvents[m_nextDevice].index == m_nextDevice)
    {
        // The loop condition holds only while the events are the very first exchanges. With
        // arrival, arrival, open, arrival the events have indexes 0, 1 and 3, so it stops before
        // the third.
        const Exchange& e = m_recording.exchanges[m_deviceEvents[m_nextDevice].index];
        if (e.kind != Kind::Arrive || e.t > kFirstScanWithinMs)
            break;
        // Advancing m_nextDevice counts the arrival as played, so the device is not brought in a
        // second time.
        m_present.push_back({e.path, e.interfaceClass, e.error});
        ++m_nextDevice;
    }
    m_thread = std::thread([this] { RunDeviceThread(); });
}

// The flag is set under the lock so that a thread about to wait cannot miss it. The lock is
// released before the join, since a thread still needing it could never finish.
CReplayBackend::~CReplayBackend()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

std::optional<ReplayDifference> CReplayBackend::Difference() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_difference;
}

// Needs both cursors at their ends: a program that made all its calls is not complete while a
// device event is still to be played.
bool CReplayBackend::Complete() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_difference && m_next == m_checked.size() && m_nextDevice == m_deviceEvents.size();
}

uint64_t CReplayBackend::Matched() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_next;
}

// Grows when either side advances. It need not start at 0: two devices listed by the constructor
// make it 2 before the first call.
uint64_t CReplayBackend::Progress() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_next + m_nextDevice;
}

std::vector<std::vector<uint8_t>> CReplayBackend::SentFrames() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sent;
}

// Gives the most telling reason first: a difference, then the first call the program has not made,
// then the first event not yet played. The closing text is reached only when none of these
// applies.
std::string CReplayBackend::Report() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_difference)
        return m_difference->ToString();
    if (m_next < m_checked.size())
    {
        const Exchange& e = m_recording.exchanges[m_checked[m_next]];
        return "exchange " + std::to_string(e.n) + ": expected " + Describe(e) + "; the program never made it";
    }
    if (m_nextDevice < m_deviceEvents.size())
    {
        const Exchange& e = m_recording.exchanges[m_deviceEvents[m_nextDevice].index];
        return "exchange " + std::to_string(e.n) + ": " + Describe(e) + " was never played (the program did not read)";
    }
    return "all " + std::to_string(m_recording.exchanges.size()) + " exchanges replayed as recorded";
}

// Also used for calls just made, through an Exchange holding just the fields its kind needs, so
// that both halves of a difference are worded alike.
std::string CReplayBackend::Describe(const Exchange& e) const
{
    const std::string on = " on handle " + std::to_string(e.h);
    switch (e.kind)
    {
    case Kind::Open:
        return "open of " + e.path + " for " + (e.mode == "identify" ? "identification" : "transfers");
    case Kind::Close:
        return "close of handle " + std::to_string(e.h);
    case Kind::IdText:
        return "identification text request" + on;
    case Kind::StringIndex:
        return e.which + " string index request" + on;
    case Kind::InterfaceNumber:
        return "interface number request" + on;
    case Kind::Control:
        return "control transfer" + on + ", setup " + ToHex(e.setup.data(), e.setup.size());
    case Kind::Write:
        return "bulk OUT" + on + ", " + std::to_string(e.data.size()) + " bytes " + Shown(e.data.data(), e.data.size());
    case Kind::Done:
        return std::string(e.dir == "in" ? "bulk IN" : "bulk OUT completion") + on + " (" + std::to_string(e.bytes) +
               " bytes, error " + ErrorText(e.error) + ")";
    case Kind::Arrive:
        return "arrival of " + e.path;
    case Kind::Leave:
        return "removal of " + e.path;
    case Kind::Packet:
        return "interrupt packet" + on;
    default:
        return KindName(e.kind);
    }
}

// Takes the first exchange of that kind on that recorded handle, so repeated calls get the same
// answer. With none recorded the answer is 0, success.
int CReplayBackend::RecordedResult(Kind kind, uint32_t recorded) const
{
    for (const Exchange& e : m_recording.exchanges)
        if (e.kind == kind && e.h == recorded)
            return e.result;
    return 0;
}

// Call with m_lock held. Null once Close has erased the handle, and a pointer obtained before that
// must not be used after it.
CReplayBackend::Handle* CReplayBackend::Find(USBHandle handle)
{
    const auto it = m_handles.find(static_cast<uint64_t>(handle));
    return it == m_handles.end() ? nullptr : &it->second;
}

// Call with m_lock held. Only the first difference is kept, as later ones may merely follow from
// it.
void CReplayBackend::Diverge(uint64_t exchange, std::string expected, std::string got)
{
    if (m_difference)
        return;
    m_difference = ReplayDifference{exchange, std::move(expected), std::move(got)};
    m_wake.notify_all();
}

// Returns the next recorded call if its kind and handle fit, else notes the difference and returns
// null. It does not move the cursor: the caller first compares what is particular to its call,
// then calls Matched. Once there is a difference it returns null at once, so checked calls fail
// from then on.
const Exchange* CReplayBackend::Expect(Kind kind, USBHandle handle, const std::string& got)
{
    if (m_difference)
        return nullptr;
    if (m_next >= m_checked.size())
    {
        // A call too many is placed just past the end: after a last exchange 57 it is reported as
        // 58, in an empty recording as 1.
        const uint64_t last = m_recording.exchanges.empty() ? 0 : m_recording.exchanges.back().n;
        Diverge(last + 1, "the end of the recording", got);
        return nullptr;
    }
    const Exchange& e = m_recording.exchanges[m_checked[m_next]];
    if (e.kind != kind)
    {
        Diverge(e.n, Describe(e), got);
        return nullptr;
    }
    // An open has no handle yet. For the rest, the program's handle is translated to its recorded
    // number, because the two are numbered independently.
    if (kind != Kind::Open)
    {
        const Handle* h = Find(handle);
        if (!h || h->recorded != e.h)
        {
            Diverge(e.n, Describe(e), got);
            return nullptr;
        }
    }
    return &e;
}

// Ties the present moment to the recorded time of this call, so that delays count from the last
// match and a slow program does not build up lag. After a match recorded at 500 ms, an event
// recorded at 620 ms lies 120 ms past the anchor.
void CReplayBackend::Matched(const Exchange& e)
{
    ++m_next;
    m_anchorReal = Clock::now();
    m_anchorRecorded = e.t;
    PlayQuietEvents();
    m_wake.notify_all();
}

void CReplayBackend::SetListener(IUSBBackendListener* listener)
{
    std::lock_guard<std::mutex> listening(m_listenerLock);
    m_listener = listener;
}

// Answers from the devices present now, whatever the recording's next call is, and appends to
// entries without clearing it. A stored failure of 0 means the class can be listed again.
int CReplayBackend::EnumerateInterfaces(const Guid& interfaceClass, std::vector<USBInterfaceEntry>& entries)
{
    const std::string name = interfaceClass.ToString();
    std::lock_guard<std::mutex> guard(m_lock);
    const auto failure = m_enumFailures.find(name);
    if (failure != m_enumFailures.end() && failure->second != 0)
        return failure->second;
    // A device recorded with an error is still listed, with an empty path beside its error.
    for (const Device& d : m_present)
        if (d.interfaceClass == name)
            entries.push_back({d.error ? std::string() : d.path, d.error});
    return 0;
}

// Expect checks only the kind for an open, so path and mode are compared here. On failure the
// caller's handle is left untouched.
int CReplayBackend::Open(const std::string& path, USBOpenMode mode, USBHandle& handle)
{
    const std::string modeName = mode == USBOpenMode::Identify ? "identify" : "transfer";
    std::lock_guard<std::mutex> guard(m_lock);
    const Exchange* e = Expect(Kind::Open, USBHandle::Invalid, Describe({.kind = Kind::Open, .path = path, .mode = modeName}));
    if (!e)
        return Platform::Err::IoFailed;
    if (e->path != path || e->mode != modeName)
    {
        Diverge(e->n, Describe(*e), Describe({.kind = Kind::Open, .path = path, .mode = modeName}));
        return Platform::Err::IoFailed;
    }
    // A recorded failure is a match too: the cursor moves on and the program gets the same error,
    // but no handle is made.
    if (e->result)
    {
        Matched(*e);
        return e->result;
    }
    // The handle exists before the open counts as matched: what that makes due (a packet
    // queued for it) must find it.
    const uint64_t value = m_nextHandle++;
    Handle& h = m_handles[value];
    h.recorded = e->h;
    h.path = path;
    m_byRecorded[e->h] = value;
    handle = static_cast<USBHandle>(value);
    Matched(*e);
    return 0;
}

// The handle is taken down even when the close is not the call expected; the result is then 0. Its
// completions are gathered under the lock and posted after it.
int CReplayBackend::Close(USBHandle handle)
{
    std::unique_lock<std::mutex> lock(m_lock);
    Handle* h = Find(handle);
    if (!h)
        return Platform::Err::BadHandle;
    int result = 0;
    if (const Exchange* e = Expect(Kind::Close, handle, "close of handle " + std::to_string(h->recorded)))
    {
        Matched(*e);
        result = e->result;
    }
    // What is outstanding ends now, cancelled, and is posted before the close returns.
    std::vector<Completion> posts;
    // Copied out while h still exists: the erase below destroys the handle with its sink and key.
    if (h->reading && h->sink)
        posts.push_back({h->sink, {h->key, handle, USBTransfer::Read, 0, Platform::Err::Cancelled}});
    if (h->writing && h->sink)
        posts.push_back({h->sink, {h->key, handle, USBTransfer::Write, 0, Platform::Err::Cancelled}});
    m_byRecorded.erase(h->recorded);
    m_handles.erase(static_cast<uint64_t>(handle));
    // The device's completion of a transfer the close ended may not have been played yet (the
    // recording has it before the close, but the program did not wait for it): it is settled
    // here, not whenever the device thread next runs.
    SettleClosedHandles();
    // The wait gives up m_lock for a time, so the queue may change meanwhile. That is why the
    // queue is searched only afterwards, and h is not touched again.
    m_posted.wait(lock, [&] { return !m_posting; });
    for (auto it = m_completions.begin(); it != m_completions.end();)
    {
        if (it->completion.handle == handle)
        {
            posts.push_back(*it);
            it = m_completions.erase(it);
        }
        else
            ++it;
    }
    // Released before posting: a sink that called back into this backend from Post would otherwise
    // block on the mutex its own thread holds.
    lock.unlock();
    for (const Completion& c : posts)
        c.sink->Post(c.completion);
    return result;
}

int CReplayBackend::GetIdentificationText(USBHandle handle, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const Handle* h = Find(handle);
    if (!h)
        return Platform::Err::BadHandle;
    const Exchange* e = Expect(Kind::IdText, handle, Describe({.kind = Kind::IdText, .h = h->recorded}));
    if (!e)
        return Platform::Err::IoFailed;
    // Matched comes before the result is looked at, since a recorded failure has to move the
    // cursor as well. On failure buffer and returned stay as they were.
    Matched(*e);
    if (e->result)
        return e->result;
    // A recorded text of 120 bytes asked for with room for 64 is cut to 64, and returned says 64.
    const auto n = std::min<uint32_t>(size, static_cast<uint32_t>(e->data.size()));
    if (n > 0)
        std::memcpy(buffer, e->data.data(), n);
    returned = n;
    return 0;
}

int CReplayBackend::GetStringIndex(USBHandle handle, StringIndexRequest which, uint8_t& index)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const Handle* h = Find(handle);
    if (!h)
        return Platform::Err::BadHandle;
    const Exchange got{.kind = Kind::StringIndex, .h = h->recorded, .which = StringIndexName(which)};
    const Exchange* e = Expect(Kind::StringIndex, handle, Describe(got));
    if (!e)
        return Platform::Err::IoFailed;
    // Expect has compared kind and handle only; a request for another string is caught here,
    // before the cursor moves.
    if (e->which != got.which)
    {
        Diverge(e->n, Describe(*e), Describe(got));
        return Platform::Err::IoFailed;
    }
    Matched(*e);
    if (e->result)
        return e->result;
    index = static_cast<uint8_t>(e->value);
    return 0;
}

int CReplayBackend::GetInterfaceNumber(USBHandle handle, uint16_t& number)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const Handle* h = Find(handle);
    if (!h)
        return Platform::Err::BadHandle;
    const Exchange* e = Expect(Kind::InterfaceNumber, handle, Describe({.kind = Kind::InterfaceNumber, .h = h->recorded}));
    if (!e)
        return Platform::Err::IoFailed;
    Matched(*e);
    if (e->result)
        return e->result;
    number = static_cast<uint16_t>(e->value);
    return 0;
}

int CReplayBackend::ControlTransfer(USBHandle handle, const SetupPacket::Bytes& setup, uint8_t* buffer, uint32_t size,
                                    uint32_t& returned)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const Handle* h = Find(handle);
    if (!h)
        return Platform::Err::BadHandle;
    Exchange got{.kind = Kind::Control, .h = h->recorded};
    got.setup.assign(setup.begin(), setup.end());
    const Exchange* e = Expect(Kind::Control, handle, Describe(got));
    if (!e)
        return Platform::Err::IoFailed;
    // The setup bytes decide the match. The buffer size is not compared and only limits the copy
    // below.
    if (e->setup != got.setup)
    {
        Diverge(e->n, Describe(*e), Describe(got));
        return Platform::Err::IoFailed;
    }
    Matched(*e);
    if (e->result)
        return e->result;
    // The length field is little-endian: bytes 0x40 0x01 give 320. With size 512, a length of 64
    // and 18 recorded bytes, 18 are copied.
    const uint16_t wLength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    const auto n = std::min<uint32_t>({size, wLength, static_cast<uint32_t>(e->data.size())});
    if (n > 0)
        std::memcpy(buffer, e->data.data(), n);
    returned = n;
    return 0;
}

int CReplayBackend::BindCompletions(USBHandle handle, IUSBCompletionSink* sink, uint8_t key)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Handle* h = Find(handle);
    if (!h)
        return Platform::Err::BadHandle;
    const int result = RecordedResult(Kind::Bind, h->recorded);
    // The sink is kept only on success, and bulk transfers are refused on a handle without one. It
    // is held as a plain pointer and used as late as Close, so it must live until the close has
    // returned.
    if (result == 0)
    {
        h->sink = sink;
        h->key = key;
    }
    return result;
}

// One read at a time per handle. The buffer is kept by pointer, so it must stay valid until the
// read completes.
int CReplayBackend::SubmitBulkRead(USBHandle handle, uint8_t* buffer, uint32_t size)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Handle* h = Find(handle);
    if (!h || !h->sink)
        return Platform::Err::BadHandle;
    if (h->gone)
        return Platform::Err::NoDevice;
    if (h->reading)
        return Platform::Err::Busy;
    const auto results = m_readResults.find(h->recorded);
    // Counted after the checks above, so an attempt turned away as busy or gone does not use up a
    // recorded result. Reads beyond those recorded are accepted and stay outstanding.
    const size_t ordinal = h->reads++;
    if (results != m_readResults.end() && ordinal < results->second.size() && results->second[ordinal])
        return results->second[ordinal];
    h->read = buffer;
    h->readSize = size;
    h->reading = true;
    m_wake.notify_all();
    return 0;
}

int CReplayBackend::SubmitBulkWrite(USBHandle handle, const uint8_t* data, uint32_t length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Handle* h = Find(handle);
    if (!h || !h->sink)
        return Platform::Err::BadHandle;
    Exchange got{.kind = Kind::Write, .h = h->recorded};
    got.data.assign(data, data + length);
    // Kept before the comparison, so SentFrames also shows the frame that differed.
    m_sent.push_back(got.data);
    const Exchange* e = Expect(Kind::Write, handle, Describe(got));
    if (!e)
        return Platform::Err::IoFailed;
    if (const auto difference = CompareFrames(e->data, data, length, m_options.framesByField))
    {
        Diverge(e->n, Describe(*e), Describe(got) + " (" + *difference + ")");
        return Platform::Err::IoFailed;
    }
    Matched(*e);
    // A write the recording shows as refused must still match first; the program then gets the
    // recorded error and no transfer is left outstanding.
    if (const auto refused = m_refused.find(e->n); refused != m_refused.end())
        return refused->second;
    if (h->gone)
        return Platform::Err::NoDevice;
    h->writing = true;
    h->writeSize = length;
    return 0;
}

int CReplayBackend::CancelTransfer(USBHandle handle, USBTransfer which)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Handle* h = Find(handle);
    if (!h)
        return Platform::Err::BadHandle;
    // A reference, so that clearing it below clears the handle's own flag. The transfer then no
    // longer counts as outstanding, and a second cancel or a close does not end it again. With
    // nothing outstanding the call still returns 0.
    bool& outstanding = which == USBTransfer::Read ? h->reading : h->writing;
    if (outstanding && h->sink)
    {
        outstanding = false;
        m_completions.push_back({h->sink, {h->key, handle, which, 0, Platform::Err::Cancelled}});
        m_wake.notify_all();
    }
    return 0;
}

int CReplayBackend::FetchInterruptPacket(USBHandle handle, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Handle* h = Find(handle);
    if (!h)
        return Platform::Err::BadHandle;
    // An empty queue is no error: the call succeeds with returned set to 0.
    if (h->packets.empty())
    {
        returned = 0;
        return 0;
    }
    // Moved out before pop_front destroys the element. The packet is gone from the queue whatever
    // follows: read into 16 bytes, one of 24 loses its last 8.
    auto [error, packet] = std::move(h->packets.front());
    h->packets.pop_front();
    if (error)
        return error;
    const auto n = std::min<uint32_t>(size, static_cast<uint32_t>(packet.size()));
    if (n > 0)
        std::memcpy(buffer, packet.data(), n);
    returned = n;
    return 0;
}

int CReplayBackend::RegisterPacketEvent(USBHandle handle, Platform::NativeEvent event)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Handle* h = Find(handle);
    if (!h)
        return Platform::Err::BadHandle;
    const int result = RecordedResult(Kind::Register, h->recorded);
    if (result == 0)
    {
        // Stored before SignalPackets, which is given only the handle and finds the event there;
        // packets may have been queued before the program registered.
        h->packetEvent = event;
        SignalPackets(*h);
        PlayQuietEvents();
        m_wake.notify_all();
    }
    return result;
}

int CReplayBackend::UnregisterPacketEvent(USBHandle handle, Platform::NativeEvent event)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Handle* h = Find(handle);
    if (!h)
        return Platform::Err::BadHandle;
    // Clears the event only if it is the one registered, so a late call with an old event leaves a
    // newer registration in place.
    if (h->packetEvent == event)
        h->packetEvent = Platform::kNoEvent;
    return RecordedResult(Kind::Unregister, h->recorded);
}
}
