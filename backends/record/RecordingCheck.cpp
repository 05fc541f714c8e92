// Whether a recording is whole: the reader refuses a damaged one before anything is replayed,
// so that a cut or garbled file is not taken for a program that behaved differently.
#include "backends/record/Recording.h"

#include <algorithm>
#include <string>

namespace Backends::Record
{
namespace
{
// The size is 64 bits wide so that a stated count and a container's length both fit unchanged;
// what must read on from the word "bytes".
std::string TooLarge(const Exchange& e, const char* what, uint64_t size, uint32_t limit)
{
    return "exchange " + std::to_string(e.n) + ": " + std::to_string(size) + " bytes " + what +
           ", more than one USB transfer carries (at most " + std::to_string(limit) + ")";
}

// Holds an exchange to the limit for its kind of transfer and returns the first breach as text.
// Kinds without a case here pass unchecked.
std::optional<std::string> SizeDamage(const Exchange& e)
{
    switch (e.kind)
    {
    case Kind::Read:
        if (e.size > kMaxBulkBytes)
            return TooLarge(e, "asked of a bulk read", e.size, kMaxBulkBytes);
        break;
    case Kind::Write:
        if (e.data.size() > kMaxBulkBytes)
            return TooLarge(e, "in a bulk write", e.data.size(), kMaxBulkBytes);
        break;
    case Kind::Done:
        // The stated count and the stored bytes are separate values, so both are held to the limit
        // and the larger one is reported.
        if (e.bytes > kMaxBulkBytes || e.data.size() > kMaxBulkBytes)
            return TooLarge(e, "in a bulk transfer", std::max<uint64_t>(e.bytes, e.data.size()), kMaxBulkBytes);
        // Fewer stored bytes than stated pass, more do not: 12 bytes of data with a count of 8 are
        // damage.
        if (e.data.size() > e.bytes)
            return "exchange " + std::to_string(e.n) + ": " + std::to_string(e.data.size()) +
                   " bytes of data for a transfer of " + std::to_string(e.bytes);
        break;
    case Kind::Control:
    case Kind::IdText:
        if (e.size > kMaxControlBytes || e.data.size() > kMaxControlBytes)
            return TooLarge(e, "in a control transfer", std::max<uint64_t>(e.size, e.data.size()), kMaxControlBytes);
        if (e.data.size() > e.size)
            return "exchange " + std::to_string(e.n) + ": an answer of " + std::to_string(e.data.size()) +
                   " bytes to a request for " + std::to_string(e.size);
        break;
    case Kind::Packet:
        if (e.data.size() > kMaxPacketBytes)
            return TooLarge(e, "in an interrupt packet", e.data.size(), kMaxPacketBytes);
        break;
    default:
        break;
    }
    return std::nullopt;
}
}

// Walks the exchanges in order and returns the first damage found, nullopt when there is none. The
// numbers must run from 1 without a gap or a repeat.
std::optional<std::string> FindDamage(const Recording& recording)
{
    const bool endExpected = recording.header.version >= kFirstVersionWithEnd;
    uint64_t expected = 1;
    for (const Exchange& e : recording.exchanges)
    {
        if (e.n != expected)
        {
            // With 5 expected, a 4 is reported as coming again, a 6 as "exchange 5 is missing" and
            // a 7 as "exchanges 5 to 6 are missing".
            if (e.n < expected)
                return "exchange " + std::to_string(e.n) + " comes again after exchange " +
                       std::to_string(expected - 1);
            return "exchange " + std::to_string(e.n) + " follows exchange " + std::to_string(expected - 1) +
                   (e.n == expected + 1 ? " (exchange " + std::to_string(expected) + " is missing)"
                                        : " (exchanges " + std::to_string(expected) + " to " +
                                              std::to_string(e.n - 1) + " are missing)");
        }
        ++expected;
        if (auto damage = SizeDamage(e))
            return damage;
    }
    // Tested after the loop, so a gap or an oversized exchange is reported first. By now expected
    // - 1 is the number of the last exchange, or 0 if there was none.
    if (endExpected && !recording.ended)
        return "no end record after exchange " + std::to_string(expected - 1) + ": the recording was cut short";
    // A recording of the first version has no end record: one with nothing after its header
    // can only have been cut.
    if (!endExpected && recording.exchanges.empty())
        return "nothing after the header: the recording was cut short";
    return std::nullopt;
}
}
