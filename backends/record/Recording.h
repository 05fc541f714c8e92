// A recording of what passed between the USB manager and a USB backend: one JSON object per
// line (JSON Lines), plain or gzip-compressed. backends/record/FORMAT.md describes every field;
// this file holds what the recorder and the replayer share.
//
// Line 1 is the header:
//   {"format":"ostrel3-usb-recording","version":3,"program":"...","backend":"libusb","system":"linux",...}
// every later line one exchange, numbered from 1 in the order it happened ("n"), with the
// milliseconds since the recording began ("t") and its kind ("ev"):
//   {"n":12,"t":251.084,"ev":"control","h":1,"setup":"8006000100001200","size":18,"result":0,"data":"12011002..."}
//   {"n":40,"t":263.51,"ev":"write","h":2,"data":"0000001200000007..."}
//   {"n":41,"t":263.62,"ev":"done","h":2,"dir":"out","bytes":18,"error":0}
// and, once the recorder closed it properly, the end record: {"n":42,"t":270.1,"ev":"end"}.
// Handles are numbered by the recording (1 for the first opened); byte strings are lowercase
// hex; errors are named ("result":"Busy","native":16), so that any system replays them as its
// own, with the recording system's number beside them. Readers ignore fields they do not know; a newer major version is refused.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "olvar/usb/USBBackend.h"
#include "olvar/usb/USBDriver.h"

namespace Backends::Record
{
inline constexpr const char* kFormatName = "ostrel3-usb-recording";
inline constexpr int kFormatVersion = 3;
// The first version whose recordings end with an end record.
inline constexpr int kFirstVersionWithEnd = 2;
// The first version that names its errors (before, they are Linux's errno values).
inline constexpr int kFirstVersionWithNames = 3;
// The most bytes one transfer can carry: a bulk transfer of the program's (its transfer
// buffer), a control transfer (a 16-bit length), an interrupt packet (a high-speed one).
inline constexpr uint32_t kMaxBulkBytes = Olvar::USB::TransferBufferSize;
inline constexpr uint32_t kMaxControlBytes = 0xFFFF;
inline constexpr uint32_t kMaxPacketBytes = 1024;

// Kinds of exchange. The host's are what the program asked of the backend; the device's are
// what the bus, the instrument or the backend said on their own.
enum class Kind
{
    // host
    Open,
    Close,
    IdText,
    StringIndex,
    InterfaceNumber,
    Control,
    Bind,
    Read,     // a bulk IN transfer started
    Write,    // a bulk OUT transfer started, with its bytes
    Cancel,
    Register, // packet event registered
    Unregister,
    Refused,  // the backend refused the transfer start of exchange "of"
    // device
    Arrive,
    Leave,
    EnumFail,
    Done,     // a bulk transfer ended
    Packet,   // an interrupt packet fetched (or the fetch failed)
    Changed,  // the backend said the devices changed
    Power,
};

const char* KindName(Kind kind);
std::optional<Kind> KindFromName(const std::string& name);

// One exchange, as read from a recording. Fields a kind does not use stay at their defaults.
struct Exchange
{
    uint64_t n = 0;
    double t = 0;
    Kind kind = Kind::Changed;
    uint32_t h = 0;          // recorded handle number, 0 when none
    std::string path{};        // Open, Arrive, Leave
    std::string mode{};        // Open: "identify" or "transfer"
    std::string interfaceClass{}; // Arrive, Leave, EnumFail: "{GUID}"
    std::string which{};       // StringIndex: "manufacturer"...; Cancel: "in"/"out"; Power: event
    std::string dir{};         // Done: "in" or "out"
    // Errors are this system's numbers (Platform::Err), whatever system made the recording:
    // the reader turns the names (and an older version's errno values) into them.
    int result = 0;          // the call's error number, 0 success
    uint32_t size = 0;       // buffer the host offered (IdText, Control, Read)
    uint32_t bytes = 0;      // Done
    int error = 0;           // Done, Arrive (listed with an error)
    uint32_t value = 0;      // StringIndex: index; InterfaceNumber: number; Bind: key
    uint64_t of = 0;         // Refused
    std::vector<uint8_t> data{}; // Control/IdText answer, Write bytes, Done (in) bytes, Packet
    std::vector<uint8_t> setup{}; // Control: 8 bytes
};

struct Header
{
    std::string format;
    int version = 0;
    std::string program;
    std::string backend;
    std::string system;  // as read: the system that made it ("linux", "windows"); empty before version 3
    std::string created;
    std::string note;
};

struct Recording
{
    Header header;
    std::vector<Exchange> exchanges;
    bool ended = false; // the recorder closed it properly (its end record was read)
};

// Reads a recording (plain or gzip); on failure error names the line and what is wrong. A
// damaged recording (cut short, numbers with a gap or twice, sizes no USB transfer carries) is
// refused: error begins "damaged recording: ".
std::optional<Recording> LoadRecording(const std::string& file, std::string& error);
std::optional<Recording> ParseRecording(const std::string& text, std::string& error);
// Writes one as the recorder would (gzip when the name ends in ".gz"); false and error on failure.
bool SaveRecording(const Recording& recording, const std::string& file, std::string& error);

// What makes a recording damaged, or nullopt when it is whole.
std::optional<std::string> FindDamage(const Recording& recording);

// One line of the format for an exchange (without the line end), and the header's, and the
// end record that follows the last exchange (number n, time t). They are always of the current
// version, made on this system (the header says so, whatever the header given holds).
std::string FormatExchange(const Exchange& exchange);
std::string FormatEnd(uint64_t n, double t);
std::string FormatHeader(const Header& header);

// The recording as the terminal front end's --trace wire log shows it: every bulk transfer that
// moved bytes, "<ms> OUT|IN <hex>", in the order they completed (an OUT with the time it was
// handed over).
std::vector<std::string> WireLog(const Recording& recording);

// The name a recording of versions 1 and 2 means by a number (Linux's errno values, with which
// every one was made), nullptr for a number that has none.
const char* NameOfLinuxErrno(int number);
// An error as a replay's report shows it: its name, or its number when it has none.
std::string ErrorText(int error);

std::string ToHex(const uint8_t* data, size_t size);
bool FromHex(const std::string& text, std::vector<uint8_t>& out);

// "manufacturer", "product", "serial", "interface".
const char* StringIndexName(Olvar::USB::StringIndexRequest which);

// Where the lines of a recording go: a file, plain or compressed, or a test's stand-in.
class IRecordSink
{
public:
    virtual ~IRecordSink() = default;
    // 0 or an errno value (ENOSPC: the disk is full).
    virtual int Write(const std::string& bytes) = 0;
    // Hands what is buffered to the file.
    virtual int Flush() = 0;
    virtual int Close() = 0;
};

// "No space left on device (the disk is full)" for ENOSPC, the system's text otherwise.
std::string WriteErrorText(int error);

// Appends lines to a file, compressed when its name ends in ".gz". Not thread-safe.
class CLineWriter
{
public:
    CLineWriter() = default;
    ~CLineWriter();
    CLineWriter(const CLineWriter&) = delete;
    CLineWriter& operator=(const CLineWriter&) = delete;

    // errno value on failure.
    int Open(const std::string& file);
    // Writes to a sink of the caller's instead of a file.
    void Use(std::unique_ptr<IRecordSink> sink);
    // A plain file is flushed line by line, so that a crash loses nothing already seen. After
    // the first failure nothing more is written: the lines after a gap would mislead.
    bool WriteLine(const std::string& line);
    // Hands what a compressed file buffers to the file; errno value on failure.
    int Flush();
    // Closes the file; errno value of the first failure of any write or of the close.
    int Close();
    // The errno value of the first failed write, 0 while all went well.
    int Error() const { return m_error; }

private:
    std::unique_ptr<IRecordSink> m_sink;
    int m_error = 0;
};
}
