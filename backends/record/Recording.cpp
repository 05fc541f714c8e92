/*
 * Turns a recording into JSON lines and back, and carries those lines to and from disk. Loading
 * goes from LoadRecording, which unpacks the file into one text, to ParseRecording, which reads
 * the header first and then hands each later line to ParseExchange, whose field readers report the
 * first fault as text instead of throwing. The header decides how error numbers in the following
 * lines are translated, so it has to come first. Writing runs the other way through the Format
 * functions, which SaveRecording calls in order: header, exchanges, end record. WireLog works only
 * on a recording already in memory.
 */
#include "backends/record/Recording.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <array>
// Files are read and written with the C library, whose errno and std::strerror are the same
// on every system (they are not the platform's error numbers of platform/SystemError.h).
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

#include "platform/SystemError.h"

namespace Backends::Record
{
namespace
{
using nlohmann::json;

// Serves both directions, KindName when writing and KindFromName when reading, so a changed name
// makes existing recordings unreadable. A kind missing here would be written as "?", which the
// reader refuses. The 20 has to match the number of rows: a larger count would leave rows with a
// null name for KindFromName to compare with.
constexpr std::array<std::pair<Kind, const char*>, 20> kKinds{{
    {Kind::Open, "open"},
    {Kind::Close, "close"},
    {Kind::IdText, "idtext"},
    {Kind::StringIndex, "strindex"},
    {Kind::InterfaceNumber, "ifnum"},
    {Kind::Control, "control"},
    {Kind::Bind, "bind"},
    {Kind::Read, "read"},
    {Kind::Write, "write"},
    {Kind::Cancel, "cancel"},
    {Kind::Register, "register"},
    {Kind::Unregister, "unregister"},
    {Kind::Refused, "refused"},
    {Kind::Arrive, "arrive"},
    {Kind::Leave, "leave"},
    {Kind::EnumFail, "enumfail"},
    {Kind::Done, "done"},
    {Kind::Packet, "packet"},
    {Kind::Changed, "changed"},
    {Kind::Power, "power"},
}};

// The names of Linux's errno values, which recordings of versions 1 and 2 hold.
constexpr std::pair<int, const char*> kLinuxErrno[] = {
    {19, "NoDevice"},    {2, "NotFound"},       {16, "Busy"},         {13, "NoPermission"}, {9, "BadHandle"},
    {125, "Cancelled"},  {110, "TimedOut"},     {75, "Overflow"},     {90, "TooLong"},      {22, "InvalidArgument"},
    {95, "NotSupported"}, {32, "Stalled"},      {5, "IoFailed"},      {12, "NoMemory"},     {4, "Interrupted"},
    {11, "WouldBlock"},  {108, "ShutDown"},     {65, "NoDriver"},
};

// How the error numbers of one recording read as this system's.
struct ErrorNumbers
{
    bool linuxErrno = false; // versions 1 and 2: Linux's errno values
    bool foreign = false;    // made on another system than this one

    // Tries the Linux table first, then the check for a foreign number, and otherwise keeps the
    // number. Example: 16 in a version 2 recording is "Busy", and ValueOf gives this system's
    // number for Busy. The result of ValueOf is used unchecked, so a name added to kLinuxErrno
    // must be one that Platform::Err knows.
    int Read(int number) const
    {
        if (number == 0)
            return 0;
        if (linuxErrno)
            if (const char* name = NameOfLinuxErrno(number))
                return *Platform::Err::ValueOf(name);
        // A number without a name is the recording system's own. Here the same number may name
        // a failure the program tells apart (a Windows 19 is no missing device): it plays as
        // IoFailed, which the program takes as it takes a failure it has no name for.
        if (foreign && Platform::Err::NameOf(number))
            return Platform::Err::IoFailed;
        return number;
    }
};

// Takes both cases although ToHex writes lowercase, so a recording edited by hand still reads. The
// -1 can't be mistaken for a digit, whose values are 0 to 15.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Field readers that say what is wrong instead of throwing.
struct Fields
{
    const json& object;
    std::string& error;
    const ErrorNumbers* numbers = nullptr;

    // An absent optional field counts as success and leaves out as it was, which is how the
    // defaults in Exchange survive. False means that error has been set, so callers can chain the
    // readers with || and stop at the first failure.
    template <typename T>
    bool Number(const char* name, T& out, bool required = false)
    {
        const auto it = object.find(name);
        if (it == object.end())
        {
            if (required)
                error = std::string("missing \"") + name + "\"";
            return !required;
        }
        if (!it->is_number())
        {
            error = std::string("\"") + name + "\" is not a number";
            return false;
        }
        // A time may be written as 251 or as 251.084, so a floating target takes either form.
        if constexpr (std::is_floating_point_v<T>)
            out = it->get<T>();
        else
        {
            // The JSON type decides, not the value: 3.0 is parsed as a floating number and is
            // refused here, while 3 passes.
            if (!it->is_number_integer())
            {
                error = std::string("\"") + name + "\" is not a whole number";
                return false;
            }
            const auto v = it->get<int64_t>();
            // The upper bound is compared as unsigned, because the maximum of a uint64_t would
            // turn into -1 as an int64_t. The v > 0 test keeps negative values out of that
            // comparison, where they would wrap to huge ones. For a uint32_t, -1 fails the first
            // test and 4294967296 the second, since the maximum is 4294967295.
            if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
            {
                error = std::string("\"") + name + "\" is out of range";
                return false;
            }
            out = static_cast<T>(v);
        }
        return true;
    }
    bool Text(const char* name, std::string& out, bool required = false)
    {
        const auto it = object.find(name);
        if (it == object.end())
        {
            if (required)
                error = std::string("missing \"") + name + "\"";
            return !required;
        }
        if (!it->is_string())
        {
            error = std::string("\"") + name + "\" is not a text";
            return false;
        }
        out = it->get<std::string>();
        return true;
    }
    // An error: 0, a name of Platform::Err, or a number (one that has no name).
    bool Error(const char* name, int& out)
    {
        const auto it = object.find(name);
        if (it != object.end() && it->is_string())
        {
            // A name needs no translation through numbers: ValueOf already gives this system's
            // value. An unknown name is refused rather than replayed as some other failure.
            const std::string& text = it->get_ref<const std::string&>();
            const auto value = Platform::Err::ValueOf(text);
            if (!value)
            {
                error = std::string("\"") + name + "\" is \"" + text + "\", which names no error this program knows";
                return false;
            }
            out = *value;
            return true;
        }
        // Starts from the present value, so that an absent field keeps it: Number returns true
        // without touching it, and a 0 passes through ErrorNumbers::Read unchanged.
        int number = out;
        if (!Number(name, number))
            return false;
        out = numbers ? numbers->Read(number) : number;
        return true;
    }
    // An absent field reads as an empty text, which is valid hex for no bytes, so out ends up
    // empty and the call succeeds. Kinds that can't do without bytes have to check the size
    // afterwards, as ParseExchange does for "setup".
    bool Bytes(const char* name, std::vector<uint8_t>& out)
    {
        std::string text;
        if (!Text(name, text))
            return false;
        if (!FromHex(text, out))
        {
            error = std::string("\"") + name + "\" is not hex bytes";
            return false;
        }
        return true;
    }
};

// Reads the shared fields for every kind, whether the kind uses them or not, and only then applies
// the rules of the single kinds. On failure e may be half filled, so the caller must drop it.
bool ParseExchange(const json& object, const ErrorNumbers& numbers, Exchange& e, std::string& error)
{
    Fields f{object, error, &numbers};
    std::string kind;
    if (!f.Number("n", e.n, true) || !f.Number("t", e.t, true) || !f.Text("ev", kind, true))
        return false;
    const auto k = KindFromName(kind);
    if (!k)
    {
        error = "unknown exchange \"" + kind + "\"";
        return false;
    }
    e.kind = *k;
    if (!f.Number("h", e.h) || !f.Text("path", e.path) || !f.Text("mode", e.mode) ||
        !f.Text("class", e.interfaceClass) || !f.Text("which", e.which) || !f.Text("dir", e.dir) ||
        !f.Error("result", e.result) || !f.Number("size", e.size) || !f.Number("bytes", e.bytes) ||
        !f.Error("error", e.error) || !f.Number("of", e.of) || !f.Bytes("data", e.data) ||
        !f.Bytes("setup", e.setup))
        return false;
    // The member value is stored under a different key for each of three kinds: "index", "number"
    // and "key". FormatExchange must use the same keys. Each is optional here, and value stays 0
    // without it.
    if (e.kind == Kind::StringIndex && !f.Number("index", e.value))
        return false;
    if (e.kind == Kind::InterfaceNumber && !f.Number("number", e.value))
        return false;
    if (e.kind == Kind::Bind && !f.Number("key", e.value))
        return false;
    // A setup packet is always 8 bytes, thus 16 hex digits such as "8006000100001200". This also
    // catches a control line with no "setup" at all, whose size is 0.
    if (e.kind == Kind::Control && e.setup.size() != 8)
    {
        error = "a control transfer needs an 8-byte \"setup\"";
        return false;
    }
    if ((e.kind == Kind::Open || e.kind == Kind::Arrive || e.kind == Kind::Leave) && e.path.empty())
    {
        error = "missing \"path\"";
        return false;
    }
    // WireLog takes whatever is not "out" as IN, so any other text has to be stopped here.
    if (e.kind == Kind::Done && e.dir != "in" && e.dir != "out")
    {
        error = "\"dir\" must be \"in\" or \"out\"";
        return false;
    }
    return true;
}
}

const char* KindName(Kind kind)
{
    for (const auto& [k, name] : kKinds)
        if (k == kind)
            return name;
    return "?";
}

// The match is exact and case-sensitive. "end" is not in the table, which is why ParseRecording
// has to recognise the end record before it asks for a kind.
std::optional<Kind> KindFromName(const std::string& name)
{
    for (const auto& [k, n] : kKinds)
        if (name == n)
            return k;
    return std::nullopt;
}

const char* StringIndexName(Olvar::USB::StringIndexRequest which)
{
    using Olvar::USB::StringIndexRequest;
    switch (which)
    {
    case StringIndexRequest::Manufacturer:
        return "manufacturer";
    case StringIndexRequest::Product:
        return "product";
    case StringIndexRequest::Serial:
        return "serial";
    case StringIndexRequest::Interface:
        return "interface";
    }
    return "?";
}

// Example: 16 gives "Busy", while 1 is not in the table and gives nullptr, which leaves
// ErrorNumbers::Read to decide by the system.
const char* NameOfLinuxErrno(int number)
{
    for (const auto& [value, name] : kLinuxErrno)
        if (value == number)
            return name;
    return nullptr;
}

std::string ErrorText(int error)
{
    const char* name = Platform::Err::NameOf(error);
    return name ? std::string(name) : std::to_string(error);
}

std::string ToHex(const uint8_t* data, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (size_t k = 0; k < size; ++k)
    {
        // High half first, then the low half: 0x1A becomes "1a". FromHex joins them in the same
        // order.
        text.push_back(kHex[data[k] >> 4]);
        text.push_back(kHex[data[k] & 0x0F]);
    }
    return text;
}

// Decodes into a buffer of its own and moves it to out only at the end, so out is unchanged after
// a failure. An odd length is refused, since the last digit would have no partner. An empty text
// gives no bytes and succeeds.
bool FromHex(const std::string& text, std::vector<uint8_t>& out)
{
    if (text.size() % 2 != 0)
        return false;
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t k = 0; k < bytes.size(); ++k)
    {
        const int hi = HexDigit(text[2 * k]);
        const int lo = HexDigit(text[2 * k + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // Example: "1a" gives hi 1 and lo 10, and 1 << 4 | 10 is 26, which is 0x1A.
        bytes[k] = static_cast<uint8_t>(hi << 4 | lo);
    }
    out = std::move(bytes);
    return true;
}

// Walks the exchanges once, remembering the latest write of each handle, because the "done" of an
// OUT transfer holds only a count and not the bytes. An OUT line therefore takes both its time and
// its bytes from that write. Example: a write at 263.51 that ends with 18 bytes gives "263.510 OUT
// " and the first 18 bytes in hex.
std::vector<std::string> WireLog(const Recording& recording)
{
    std::vector<std::string> lines;
    std::map<uint32_t, const Exchange*> writes; // the last write of each handle
    for (const Exchange& e : recording.exchanges)
    {
        if (e.kind == Kind::Write)
            writes[e.h] = &e;
        // A failed transfer is still shown when part of it went through; it is left out only when
        // it moved nothing.
        if (e.kind != Kind::Done || (e.error != 0 && e.bytes == 0))
            continue;
        const bool out = e.dir == "out";
        const Exchange* source = &e;
        if (out)
        {
            const auto write = writes.find(e.h);
            if (write == writes.end())
                continue;
            source = write->second;
        }
        // The count and the bytes are separate fields of a recording, so the smaller one limits
        // how far ToHex reads.
        const size_t size = std::min<size_t>(e.bytes, source->data.size());
        char head[48];
        const int n = std::snprintf(head, sizeof head, "%.3f %s ", source->t, out ? "OUT" : "IN");
        lines.push_back(std::string(head, n > 0 ? static_cast<size_t>(n) : 0) + ToHex(source->data.data(), size));
    }
    return lines;
}

std::string FormatHeader(const Header& header)
{
    // An ordered_json keeps the keys in the order they are set here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json j;
    j["format"] = header.format.empty() ? std::string(kFormatName) : header.format;
    j["version"] = kFormatVersion;
    j["program"] = header.program;
    j["backend"] = header.backend;
    j["system"] = Platform::Err::kSystem;
    if (!header.created.empty())
        j["created"] = header.created;
    if (!header.note.empty())
        j["note"] = header.note;
    return j.dump();
}

std::string FormatEnd(uint64_t n, double t)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["n"] = n;
    // Rounds to whole microseconds: 251.0837 ms becomes 251083.7, then 251084, then 251.084.
    j["t"] = std::round(t * 1000.0) / 1000.0;
    j["ev"] = "end";
    return j.dump();
}

// Writes only the fields that belong to the kind, under the keys ParseExchange reads. A field left
// out here comes back as its default, so a field added to one of the two functions is lost without
// its counterpart in the other.
std::string FormatExchange(const Exchange& e)
{
    // The keys in a fixed, readable order: number, time, kind, then the kind's own.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["n"] = e.n;
    j["t"] = std::round(e.t * 1000.0) / 1000.0;
    j["ev"] = KindName(e.kind);
    const auto hex = [&](const char* name, const std::vector<uint8_t>& bytes) { j[name] = ToHex(bytes.data(), bytes.size()); };
    // A failure by its name, with this system's number beside it; one without a name by its number.
    const auto failure = [&](const char* name, int value) {
        // Example: Busy on a system where it is 16 gives "result":"Busy","native":16. There is one
        // "native" key per line, so a kind may call failure only once, or the second number would
        // replace the first. The reader does not use "native"; it goes by the name.
        if (const char* named = Platform::Err::NameOf(value))
        {
            j[name] = named;
            j["native"] = value;
        }
        else
            j[name] = value;
    };
    switch (e.kind)
    {
    case Kind::Open:
        j["path"] = e.path;
        j["mode"] = e.mode;
        j["h"] = e.h;
        failure("result", e.result);
        break;
    case Kind::Close:
    case Kind::Register:
    case Kind::Unregister:
        j["h"] = e.h;
        failure("result", e.result);
        break;
    case Kind::IdText:
        j["h"] = e.h;
        j["size"] = e.size;
        failure("result", e.result);
        hex("data", e.data);
        break;
    case Kind::StringIndex:
        j["h"] = e.h;
        j["which"] = e.which;
        failure("result", e.result);
        j["index"] = e.value;
        break;
    case Kind::InterfaceNumber:
        j["h"] = e.h;
        failure("result", e.result);
        j["number"] = e.value;
        break;
    case Kind::Control:
        j["h"] = e.h;
        hex("setup", e.setup);
        j["size"] = e.size;
        failure("result", e.result);
        hex("data", e.data);
        break;
    case Kind::Bind:
        j["h"] = e.h;
        j["key"] = e.value;
        failure("result", e.result);
        break;
    // Holds no result, because the line is written before the transfer is handed to the backend. A
    // refusal follows as a "refused" line that points back by number.
    case Kind::Read:
        j["h"] = e.h;
        j["size"] = e.size;
        break;
    case Kind::Write:
        j["h"] = e.h;
        hex("data", e.data);
        break;
    case Kind::Cancel:
        j["h"] = e.h;
        j["which"] = e.which;
        failure("result", e.result);
        break;
    case Kind::Refused:
        j["of"] = e.of;
        failure("result", e.result);
        break;
    case Kind::Arrive:
        j["path"] = e.path;
        j["class"] = e.interfaceClass;
        if (e.error)
            failure("error", e.error);
        break;
    case Kind::Leave:
        j["path"] = e.path;
        j["class"] = e.interfaceClass;
        break;
    case Kind::EnumFail:
        j["class"] = e.interfaceClass;
        failure("result", e.result);
        break;
    // An OUT transfer leaves out its data, since the bytes are already in its "write" line.
    case Kind::Done:
        j["h"] = e.h;
        j["dir"] = e.dir;
        j["bytes"] = e.bytes;
        failure("error", e.error);
        if (e.dir == "in")
            hex("data", e.data);
        break;
    // Holds either the failure or the bytes, never both, so a packet line without "result" is a
    // successful one.
    case Kind::Packet:
        j["h"] = e.h;
        if (e.result)
            failure("result", e.result);
        else
            hex("data", e.data);
        break;
    case Kind::Changed:
        break;
    case Kind::Power:
        j["which"] = e.which;
        break;
    }
    return j.dump();
}

// Stops at the first bad line and returns nothing rather than the part read so far. The state
// carried from line to line is headerSeen, the translation of error numbers and recording.ended.
std::optional<Recording> ParseRecording(const std::string& text, std::string& error)
{
    Recording recording;
    std::istringstream in(text);
    std::string line;
    size_t number = 0;
    bool headerSeen = false;
    ErrorNumbers numbers;
    while (std::getline(in, line))
    {
        // Counted before blank lines are skipped, so the number in a message is the one an editor
        // shows. A lone "\r" is a blank line of a file with Windows line ends.
        ++number;
        if (line.empty() || line == "\r")
            continue;
        // The false turns exceptions off: a line that can't be parsed gives a discarded value,
        // which the next test catches.
        const json object = json::parse(line, nullptr, false);
        if (object.is_discarded() || !object.is_object())
        {
            // After a recording's header, a line that is no JSON object is one cut or garbled.
            error = std::string(headerSeen ? "damaged recording: " : "") + "line " + std::to_string(number) +
                    ": not a JSON object";
            return std::nullopt;
        }
        std::string what;
        if (!headerSeen)
        {
            Fields f{object, what};
            Header& h = recording.header;
            if (!f.Text("format", h.format, true) || !f.Number("version", h.version, true) ||
                !f.Text("program", h.program) || !f.Text("backend", h.backend) || !f.Text("system", h.system) ||
                !f.Text("created", h.created) || !f.Text("note", h.note))
            {
                error = "line " + std::to_string(number) + ": not a recording header: " + what;
                return std::nullopt;
            }
            if (h.format != kFormatName)
            {
                error = "line " + std::to_string(number) + ": not a recording (format \"" + h.format + "\")";
                return std::nullopt;
            }
            if (h.version < 1 || h.version > kFormatVersion)
            {
                error = "recording format version " + std::to_string(h.version) + " is not known to this program (it reads up to " +
                        std::to_string(kFormatVersion) + ")";
                return std::nullopt;
            }
            // Example: a version 2 header without "system" sets linuxErrno and counts as made on
            // "linux", so it is foreign on any other system. A version 3 header without "system"
            // is taken as made here, and its numbers stay as they are.
            numbers.linuxErrno = h.version < kFirstVersionWithNames;
            const std::string madeOn = numbers.linuxErrno && h.system.empty() ? "linux" : h.system;
            numbers.foreign = !madeOn.empty() && madeOn != Platform::Err::kSystem;
            headerSeen = true;
            continue;
        }
        if (recording.ended)
        {
            error = "damaged recording: line " + std::to_string(number) + ": more after the end record";
            return std::nullopt;
        }
        // Must come before ParseExchange, which would refuse "end" as an unknown exchange. Only
        // blank lines may follow it.
        if (const auto ev = object.find("ev"); ev != object.end() && ev->is_string() && *ev == "end")
        {
            recording.ended = true;
            continue;
        }
        Exchange exchange;
        if (!ParseExchange(object, numbers, exchange, what))
        {
            error = "damaged recording: line " + std::to_string(number) + ": " + what;
            return std::nullopt;
        }
        recording.exchanges.push_back(std::move(exchange));
    }
    if (!headerSeen)
    {
        error = "empty recording";
        return std::nullopt;
    }
    // Looks at the recording as a whole, so it has to wait until the last line is in and ended has
    // its final value.
    if (const auto damage = FindDamage(recording))
    {
        error = "damaged recording: " + *damage;
        return std::nullopt;
    }
    return recording;
}

std::optional<Recording> LoadRecording(const std::string& file, std::string& error)
{
    // gzread reads a file that is not compressed as it is.
    gzFile gz = gzopen(file.c_str(), "rb");
    // gzopen also returns null when zlib runs out of memory, and errno can then be 0; ENOMEM
    // stands in for that case.
    if (!gz)
    {
        error = file + ": " + std::strerror(errno ? errno : ENOMEM);
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;)
    {
        // gzread returns the number of unpacked bytes, 0 at the end and -1 on an error. The whole
        // text is collected before parsing, because a line may run across two buffers.
        const int got = gzread(gz, buffer, sizeof buffer);
        if (got < 0)
        {
            int code = 0;
            // A compressed file cut short or garbled.
            error = file + ": damaged recording: " + gzerror(gz, &code);
            gzclose(gz);
            return std::nullopt;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    gzclose(gz);
    auto recording = ParseRecording(text, error);
    if (!recording)
        error = file + ": " + error;
    return recording;
}

bool SaveRecording(const Recording& recording, const std::string& file, std::string& error)
{
    CLineWriter writer;
    if (const int e = writer.Open(file))
    {
        error = file + ": " + std::strerror(e);
        return false;
    }
    // After the first failure ok stays false and the remaining lines are skipped, but Close still
    // runs.
    bool ok = writer.WriteLine(FormatHeader(recording.header));
    for (const Exchange& e : recording.exchanges)
        ok = ok && writer.WriteLine(FormatExchange(e));
    // The end record takes the number after the last exchange and that exchange's time: with 41
    // exchanges it is number 42. It is written even if the recording given had no end record
    // itself.
    ok = ok && writer.WriteLine(FormatEnd(recording.exchanges.size() + 1,
                                          recording.exchanges.empty() ? 0 : recording.exchanges.back().t));
    const int closed = writer.Close();
    if (!ok || closed)
    {
        // Close reports the errno value when it has one; EIO covers a failed line for which it
        // gives none.
        error = file + ": " + std::strerror(closed ? closed : EIO);
        return false;
    }
    return true;
}
}
