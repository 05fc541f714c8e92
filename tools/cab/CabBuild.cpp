/*
 * Turns a line-based text description into the bytes of a container: a table of offsets and sizes,
 * followed by images that each hold a header and their sections' payloads. BuildContainer parses
 * the whole text into Image and Section records first, then has MakeImage check and lay out each
 * image, appends the result and writes the table last. Payload bytes come from a file or from
 * GeneratePayload, which repeats itself for the same seed, length and sum. A bad description is
 * reported by throwing Failure, which BuildContainer catches and turns into its error text. The
 * room left in the container is passed down, so that lengths are checked before memory is spent on
 * them.
 */
#include "tools/cab/CabTool.h"

#include "tarka/port/BitStream.h"
#include "tarka/port/Checksum.h"
#include "update/BinFile.h"
#include "update/CabFile.h"

#include <algorithm>
// Files are read and written with the C library, whose errno and std::strerror are the same
// on every system (they are not the platform's error numbers of platform/SystemError.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <array>
#include <charconv>
#include <sstream>
#include <sys/stat.h>

using Tarka::Port::CBitStream;

namespace CabTool
{
namespace
{
// A small, fast generator whose sequence is fixed for a seed (splitmix64).
class Generator
{
public:
    // The seed changes only the low 32 bits of the start state, so different seeds start from
    // different states.
    explicit Generator(uint32_t seed) : m_state(0x4F5354524C334341ull ^ seed) {}
    uint64_t Next()
    {
        // Only this addition carries over to the next call; the lines below scramble a copy.
        // Changing a constant or a shift changes the bytes of every generated payload, and with
        // them the checksums computed from those bytes.
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    uint64_t m_state;
};

// Says where a section's stored bytes come from. The seed and sum matter only for Generated, the
// path only for File; None means that no payload line was seen, which MakeImage refuses.
struct Payload
{
    enum class Kind { None, Generated, File } kind = Kind::None;
    uint32_t seed = 0;
    std::optional<uint32_t> sum;
    std::filesystem::path file;
    // Kept because some payload errors, such as an unreadable file, show up only after parsing,
    // when the line number would otherwise be lost.
    int line = 0;
};

// One section as described. The optional fields keep "not given" apart from a given zero; the
// lines of a section may come in any order, so what is missing or defaulted is decided in
// MakeImage and not while parsing.
struct Section
{
    std::array<uint8_t, 4> tag{};
    std::optional<uint32_t> offset;
    // The content size. For a plain section this is also the number of stored bytes; for a
    // compressed one that number is storedSize.
    std::optional<uint32_t> size;
    std::optional<uint32_t> address;
    // Required for a compressed section. For a plain one it may be left out and is then computed;
    // a given value is written as it stands.
    std::optional<uint32_t> checksum;
    std::optional<bool> compressed;
    std::optional<uint32_t> storedSize;
    Payload payload;
    int line = 0;
};

// One image as described. Version and build have no default and must be given, while format, byte3
// and the unexamined bytes fall back to the values here.
struct Image
{
    // Index of the image's pair of fields in the container's table, not its position in the file.
    int entry = 0;
    std::optional<uint16_t> version;
    uint8_t format = 1;
    uint8_t byte3 = 0;
    std::optional<uint16_t> build;
    std::array<uint8_t, BinFile::kUnexaminedCount> unexamined{};
    std::vector<Section> sections;
    int line = 0;
};

// Carries a finished message from any depth of parsing or building up to the catch in
// BuildContainer.
struct Failure
{
    std::string message;
};

std::string AtLine(int line, const std::string& message) { return "line " + std::to_string(line) + ": " + message; }

// There is no quoting, so a word cannot contain a space. The carriage return of a CRLF line end
// counts as whitespace and vanishes here too; a blank line gives an empty list.
std::vector<std::string> Words(std::string_view line)
{
    std::vector<std::string> words;
    std::istringstream in{std::string(line)};
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Reads decimal, or hexadecimal after 0x, and accepts values from 0 to max inclusive. The casts at
// the callers lose nothing because max is chosen to fit their type.
uint64_t ParseNumber(const std::string& text, uint64_t max, int line, const char* what)
{
    std::string_view digits = text;
    int base = 10;
    // A bare "0x" is too short to lose its prefix, so it is read as decimal, stops at the x and is
    // refused below.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    {
        digits.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The whole word has to be consumed: "12k" stops at the k and is refused. A minus sign is
    // refused as well, since the value is unsigned, and a number beyond 64 bits ends here rather
    // than at the check against max.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
        throw Failure{AtLine(line, std::string(what) + ": \"" + text + "\" is not a number")};
    if (value > max)
        throw Failure{AtLine(line, std::string(what) + ": " + text + " is larger than " + std::to_string(max))};
    return value;
}

uint32_t Number32(const std::string& text, int line, const char* what)
{
    return static_cast<uint32_t>(ParseNumber(text, UINT32_MAX, line, what));
}

// The count leaves out the keyword itself, which is why one is added.
void ExpectArgs(const std::vector<std::string>& words, size_t count, int line, const char* usage)
{
    if (words.size() != count + 1)
        throw Failure{AtLine(line, std::string("expected \"") + usage + "\"")};
}

// Each line applies to what was opened last: image keywords to the latest image, section keywords
// to the latest section of that image. Repeating a keyword such as "version" replaces the earlier
// value; only a repeated image entry is refused.
std::vector<Image> Parse(std::string_view description, const std::filesystem::path& baseDir)
{
    std::vector<Image> images;
    int lineNumber = 0;
    size_t start = 0;
    // After a last line without a newline, start becomes size + 1 and the loop ends. For "a\nb",
    // of size 3, start goes 0, 2, 4. A text that ends in a newline gets one more pass with an
    // empty line, which is skipped.
    while (start <= description.size())
    {
        size_t end = description.find('\n', start);
        if (end == std::string_view::npos)
            end = description.size();
        std::string_view line = description.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // The cut is made wherever the character stands, even inside a word, so neither a tag nor
        // a path can contain it.
        if (const size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        const std::vector<std::string> w = Words(line);
        if (w.empty())
            continue;
        const std::string& key = w[0];

        if (key == "image")
        {
            ExpectArgs(w, 1, lineNumber, "image ENTRY");
            const int entry = static_cast<int>(ParseNumber(w[1], CabFile::kEntryCount - 1, lineNumber, "entry"));
            // An entry has a single pair of fields in the table, so a second image with the same
            // number would overwrite the first one's place.
            for (const Image& other : images)
            {
                if (other.entry == entry)
                    throw Failure{AtLine(lineNumber, "entry " + w[1] + " is already described")};
            }
            images.push_back(Image{});
            images.back().entry = entry;
            images.back().line = lineNumber;
            continue;
        }
        if (images.empty())
            throw Failure{AtLine(lineNumber, "\"" + key + "\" before the first \"image\"")};
        // Fetched anew for each line, because adding an image may move the earlier ones in memory.
        Image& image = images.back();

        if (key == "version")
        {
            ExpectArgs(w, 1, lineNumber, "version NUMBER");
            image.version = static_cast<uint16_t>(ParseNumber(w[1], 0xFFFF, lineNumber, "version"));
        }
        else if (key == "format")
        {
            ExpectArgs(w, 1, lineNumber, "format NUMBER");
            image.format = static_cast<uint8_t>(ParseNumber(w[1], 0xFF, lineNumber, "format"));
        }
        else if (key == "byte3")
        {
            ExpectArgs(w, 1, lineNumber, "byte3 NUMBER");
            image.byte3 = static_cast<uint8_t>(ParseNumber(w[1], 0xFF, lineNumber, "byte3"));
        }
        else if (key == "build")
        {
            ExpectArgs(w, 1, lineNumber, "build NUMBER");
            image.build = static_cast<uint16_t>(ParseNumber(w[1], 0xFFFF, lineNumber, "build"));
        }
        else if (key == "unexamined")
        {
            ExpectArgs(w, BinFile::kUnexaminedCount, lineNumber, "unexamined B1 ... B11 (eleven hex bytes)");
            // These words are hexadecimal without a prefix: "10" becomes "0x10", which is 16. A
            // word that brings its own prefix is refused, as "0x0x10" does not parse.
            for (int i = 0; i < BinFile::kUnexaminedCount; ++i)
                image.unexamined[static_cast<size_t>(i)] = static_cast<uint8_t>(
                    ParseNumber("0x" + w[static_cast<size_t>(i) + 1], 0xFF, lineNumber, "byte"));
        }
        else if (key == "section")
        {
            ExpectArgs(w, 1, lineNumber, "section TAG");
            if (w[1].size() != 4)
                throw Failure{AtLine(lineNumber, "a tag has exactly four characters: \"" + w[1] + "\"")};
            if (image.sections.size() == BinFile::kMaxSections)
                throw Failure{AtLine(lineNumber, "an image has at most 16 sections")};
            Section section;
            // The length was checked above; copying the tag's own size lets the compiler see it.
            std::copy_n(w[1].begin(), section.tag.size(), section.tag.begin());
            section.line = lineNumber;
            image.sections.push_back(section);
        }
        else if (key == "offset" || key == "size" || key == "address" || key == "checksum" || key == "stored" ||
                 key == "payload")
        {
            if (image.sections.empty())
                throw Failure{AtLine(lineNumber, "\"" + key + "\" before the image's first \"section\"")};
            Section& section = image.sections.back();
            if (key == "offset")
            {
                ExpectArgs(w, 1, lineNumber, "offset NUMBER");
                section.offset = Number32(w[1], lineNumber, "offset");
            }
            else if (key == "size")
            {
                ExpectArgs(w, 1, lineNumber, "size NUMBER");
                section.size = Number32(w[1], lineNumber, "size");
            }
            else if (key == "address")
            {
                ExpectArgs(w, 1, lineNumber, "address NUMBER");
                section.address = Number32(w[1], lineNumber, "address");
            }
            else if (key == "checksum")
            {
                ExpectArgs(w, 1, lineNumber, "checksum NUMBER");
                section.checksum = Number32(w[1], lineNumber, "checksum");
            }
            else if (key == "stored")
            {
                // The size after "compressed" is optional here. A generated payload needs it to
                // know how many bytes to make; for a file it is an expected length that the file
                // has to match.
                if (w.size() == 2 && w[1] == "plain")
                {
                    section.compressed = false;
                }
                else if ((w.size() == 2 || w.size() == 3) && w[1] == "compressed")
                {
                    section.compressed = true;
                    if (w.size() == 3)
                        section.storedSize = Number32(w[2], lineNumber, "stored size");
                }
                else
                {
                    throw Failure{AtLine(lineNumber, "expected \"stored plain\" or \"stored compressed [SIZE]\"")};
                }
            }
            else
            {
                Payload& p = section.payload;
                p.line = lineNumber;
                if (w.size() >= 3 && w[1] == "generated")
                {
                    p.kind = Payload::Kind::Generated;
                    p.seed = Number32(w[2], lineNumber, "seed");
                    // Four words, or five without "sum" in fourth place, fall through to the
                    // error; exactly three mean that no sum was asked for.
                    if (w.size() == 5 && w[3] == "sum")
                        p.sum = Number32(w[4], lineNumber, "sum");
                    else if (w.size() != 3)
                        throw Failure{AtLine(lineNumber, "expected \"payload generated SEED [sum NUMBER]\"")};
                }
                else if (w.size() == 3 && w[1] == "file")
                {
                    p.kind = Payload::Kind::File;
                    // A relative path counts from baseDir, which the caller of BuildContainer
                    // passes in.
                    p.file = std::filesystem::path(w[2]).is_absolute() ? std::filesystem::path(w[2]) : baseDir / w[2];
                }
                else
                {
                    throw Failure{AtLine(lineNumber, "expected \"payload generated SEED [sum NUMBER]\" or \"payload file PATH\"")};
                }
            }
        }
        else
        {
            throw Failure{AtLine(lineNumber, "unknown keyword \"" + key + "\"")};
        }
    }
    if (images.empty())
        throw Failure{"the description has no \"image\""};
    return images;
}

// Reads a payload file of at most limit bytes; a longer one is refused after limit + 1 bytes,
// so that a huge file is never read whole. Only regular files: a device such as /dev/zero
// never ends, and a pipe could wait for ever.
std::vector<uint8_t> ReadPayloadFile(const Payload& p, uint64_t limit, const std::string& what)
{
    const std::string name = p.file.string();
    FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr)
        throw Failure{AtLine(p.line, "cannot read " + name + ": " + std::strerror(errno))};
    struct stat info{};
    // The open file is asked, not its name, so the answer is about the very file that is read
    // below.
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))
    {
        std::fclose(file);
        throw Failure{AtLine(p.line, "cannot read " + name + ": not a regular file")};
    }
    std::vector<uint8_t> bytes;
    bool tooLong = false;
    uint8_t chunk[65536];
    for (;;)
    {
        // One byte past the limit is requested, so that a file that just fits can be told from one
        // that is too long. With a limit of 10, a file of 10 bytes gives 10 and then 0, while a
        // longer one gives 11 and is refused. The request never drops to 0, since bytes holds at
        // most limit bytes here.
        const uint64_t wanted = std::min<uint64_t>(sizeof chunk, limit + 1 - bytes.size());
        const size_t got = std::fread(chunk, 1, static_cast<size_t>(wanted), file);
        if (got == 0)
            break;
        if (bytes.size() + got > limit)
        {
            tooLong = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // A read of 0 bytes means either the end or an error, and only the stream's error flag tells
    // which. It and errno are taken before fclose, which ends the stream and may change errno.
    const bool failed = std::ferror(file) != 0;
    const int readError = errno;
    std::fclose(file);
    if (failed)
        throw Failure{AtLine(p.line, "cannot read " + name + ": " + std::strerror(readError))};
    if (tooLong)
        throw Failure{AtLine(p.line, name + " has more than " + std::to_string(limit) + " bytes, " + what)};
    return bytes;
}

// Wraps modulo 2^32. The section checksums computed below are the complement of this sum: the
// bytes 1, 2 and 3 give 6 and so 0xFFFFFFF9.
uint32_t Sum32(const std::vector<uint8_t>& bytes)
{
    uint32_t sum = 0;
    for (const uint8_t b : bytes)
        sum += b;
    return sum;
}

std::string TooLarge(uint64_t limit)
{
    return "larger than a container of at most " + std::to_string(limit) + " bytes can hold";
}

// Makes one image of at most room bytes: header with every checksum computed, payloads at
// their offsets. Every length is held to the room before a byte is generated or read.
std::vector<uint8_t> MakeImage(const Image& image, uint64_t room, uint64_t containerLimit)
{
    if (!image.version)
        throw Failure{AtLine(image.line, "the image has no \"version\"")};
    if (!image.build)
        throw Failure{AtLine(image.line, "the image has no \"build\"")};
    if (room < BinFile::kHeaderSize)
        throw Failure{AtLine(image.line, "the image would be " + TooLarge(containerLimit))};

    // A section with its defaults resolved and its bytes at hand, ready to be written. The pointer
    // refers into the image's own sections, which do not change while the image is made.
    struct Placed
    {
        const Section* section;
        uint32_t offset;
        uint32_t size;
        uint32_t checksum;
        uint32_t storedSize;
        uint32_t storedChecksum;
        std::vector<uint8_t> bytes;
    };
    std::vector<Placed> placed;
    // End of the furthest byte placed so far. It serves as the default offset of the next section
    // and, after the loop, as the length of the image.
    uint64_t next = BinFile::kHeaderSize;
    for (const Section& s : image.sections)
    {
        if (!s.address)
            throw Failure{AtLine(s.line, "the section has no \"address\"")};
        if (s.payload.kind == Payload::Kind::None)
            throw Failure{AtLine(s.line, "the section has no \"payload\"")};
        if (!s.compressed)
            throw Failure{AtLine(s.line, "the section has no \"stored plain\" or \"stored compressed\"")};
        const bool compressed = *s.compressed;
        // The content is never unpacked here, so its size and checksum cannot be worked out and
        // have to come from the description.
        if (compressed && !s.size)
            throw Failure{AtLine(s.line, "a compressed section needs \"size\" (the content size)")};
        if (compressed && !s.checksum)
            throw Failure{AtLine(s.line, "a compressed section needs \"checksum\" (of the content, which is not here)")};

        // Without offsets, plain sections of 100 and 50 bytes land at 724 and 824, and the image
        // ends at 874.
        const uint64_t offset = s.offset.value_or(next);
        if (offset < BinFile::kHeaderSize)
            throw Failure{AtLine(s.line, "the section would overlap the 724-byte header")};
        // Also keeps the subtraction below from wrapping. An offset equal to the room passes, but
        // leaves space for an empty section only.
        if (offset > room)
            throw Failure{AtLine(s.line, "the section's offset " + std::to_string(offset) + " lies beyond what a container of at most " + std::to_string(containerLimit) + " bytes can hold")};
        // The most stored bytes the section may have from its offset on.
        const uint64_t fits = room - offset;

        // The number of stored bytes, where the description gives it.
        const std::optional<uint32_t>& length = compressed ? s.storedSize : s.size;
        // Has to come before the payload is made or read, because the length decides how much
        // memory is taken.
        if (length && *length > fits)
            throw Failure{AtLine(s.line, "the section's " + std::to_string(*length) + " bytes at offset " +
                                             std::to_string(offset) + " would make the image " + TooLarge(containerLimit))};

        std::vector<uint8_t> bytes;
        if (s.payload.kind == Payload::Kind::File)
        {
            bytes = ReadPayloadFile(s.payload, length.value_or(fits),
                                    length ? "the section says " + std::to_string(*length)
                                           : "more than the rest of a container of at most " +
                                                 std::to_string(containerLimit) + " bytes can hold");
            // Catches a file that is too short; one that is too long has already been refused
            // while reading.
            if (length && *length != bytes.size())
                throw Failure{AtLine(s.line, "the payload file has " + std::to_string(bytes.size()) +
                                                 " bytes, the section says " + std::to_string(*length))};
        }
        else
        {
            if (!length)
                throw Failure{AtLine(s.line, compressed ? "a generated compressed payload needs \"stored compressed SIZE\""
                                                        : "a generated payload needs \"size\"")};
            auto generated = GeneratePayload(s.payload.seed, *length, s.payload.sum);
            // GeneratePayload fails only when a sum was given, so the sum can be used in the
            // message without a check.
            if (!generated)
                throw Failure{AtLine(s.payload.line, "no " + std::to_string(*length) + " bytes sum to " +
                                                         std::to_string(*s.payload.sum))};
            bytes = std::move(*generated);
        }
        // A stored size of 0 is what the header carries for a plain section, so an empty
        // compressed one could not be told apart from it.
        if (compressed && bytes.empty())
            throw Failure{AtLine(s.line, "a compressed section needs at least one stored byte")};

        for (const Placed& other : placed)
        {
            // Compares half-open ranges in 64 bits, so that the ends cannot wrap. Sections that
            // merely touch are allowed: 724 to 824 and 824 to 874 share no byte.
            if (offset < uint64_t{other.offset} + other.bytes.size() && other.offset < offset + bytes.size())
                throw Failure{AtLine(s.line, "the section would overlap an earlier one")};
        }
        const uint32_t sum = Sum32(bytes);
        // For a plain section the checksum covers the stored bytes and both stored fields are 0.
        // For a compressed one the size and checksum describe the content, while the stored pair
        // is computed from the bytes at hand. The bytes must stay the last initializer: the ones
        // before it still read their size, and braces are evaluated from left to right.
        Placed p{&s,
                 static_cast<uint32_t>(offset),
                 compressed ? *s.size : static_cast<uint32_t>(bytes.size()),
                 compressed ? *s.checksum : s.checksum.value_or(~sum),
                 compressed ? static_cast<uint32_t>(bytes.size()) : 0u,
                 compressed ? ~sum : 0u,
                 std::move(bytes)};
        // An explicit offset may put a section in front of an earlier one, so the end must not
        // move backwards.
        next = std::max<uint64_t>(next, offset + p.bytes.size());
        placed.push_back(std::move(p));
    }

    // The zeros remain in the gaps between sections and in the header's unused section entries.
    std::vector<uint8_t> out(static_cast<size_t>(next), 0);
    // The stream counts in bits. The order of the writes below is the layout of the header, so a
    // field added or moved shifts all that follow.
    CBitStream header(out.data(), BinFile::kHeaderSize * 8);
    header.Write16(*image.version);
    header.Write8(image.format);
    header.Write8(image.byte3);
    header.Write16(*image.build);
    header.Write16(0);  // the header checksum, filled in below
    for (const uint8_t b : image.unexamined)
        header.Write8(b);
    header.Write8(static_cast<uint32_t>(placed.size()));
    // Entries keep the order of the description, even where explicit offsets put the payloads in
    // another order.
    for (const Placed& p : placed)
    {
        for (const uint8_t c : p.section->tag)
            header.Write8(c);
        header.Write32(p.offset);
        header.Write32(p.size);
        header.Write32(*p.section->address);
        header.Write32(p.checksum);
        header.Write32(p.storedSize);
        header.Write32(p.storedChecksum);
        for (int k = 0; k < BinFileSection::kReservedCount; ++k)
            header.Write8(0);
        std::copy(p.bytes.begin(), p.bytes.end(), out.begin() + p.offset);
    }
    // Has to wait until the section entries are written, as it covers the header from byte 8 to
    // its end. Version, format, byte3, build and the checksum itself lie before that and do not
    // count, nor do the payloads.
    const uint16_t checksum = static_cast<uint16_t>(
        ~Tarka::Port::Sum16(out.data() + 8, BinFile::kHeaderSize - 8, 0));
    // The checksum sits at byte 6, after version (2 bytes), format (1), byte3 (1) and build (2).
    header.PokeBits(6 * 8, checksum, 16);
    return out;
}
}

// Gives the same bytes for the same arguments. Without a target sum they are plain draws from the
// generator; with one they add up to it exactly, or the result is empty if no bytes of that length
// can.
std::optional<std::vector<uint8_t>> GeneratePayload(uint32_t seed, uint32_t length, std::optional<uint32_t> targetSum)
{
    Generator rng(seed);
    std::vector<uint8_t> bytes(length);
    if (!targetSum)
    {
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(rng.Next() >> 56);
        return bytes;
    }
    const uint64_t target = *targetSum;
    // Bytes reach at most 255 each, so 10 bytes can sum to anything from 0 to 2550. The correction
    // loop below relies on this check to come to an end.
    if (target > uint64_t{length} * 255)
        return std::nullopt;
    // Only a target of 0 gets here with no bytes, and the empty payload meets it. Going on would
    // divide by zero.
    if (length == 0)
        return bytes;
    // Draw from a window centred on the mean the target needs, then walk the bytes one step
    // at a time toward the target; the walk touches only a small share of the bytes.
    const double mean = static_cast<double>(target) / length;
    // The window is as wide as the byte range allows around the mean. For 10 bytes summing to 1000
    // the mean is 100 and the window 0 to 200; for 2000 the mean is 200 and the window 145 to 255.
    // At a mean of 0 or 255 it shrinks to one value, and span is still 1, so the remainder below
    // is defined.
    const double low = mean <= 127.5 ? 0.0 : 2.0 * mean - 255.0;
    const double high = mean <= 127.5 ? 2.0 * mean : 255.0;
    const auto lo = static_cast<uint32_t>(low + 0.5);
    const auto span = static_cast<uint32_t>(high + 0.5) - lo + 1;
    uint64_t sum = 0;
    for (uint8_t& b : bytes)
    {
        b = static_cast<uint8_t>(lo + (rng.Next() >> 32) % span);
        sum += b;
    }
    // 7919 is prime, so only its multiples share a factor with it, and those use a step of 1.
    // Either way the walk visits every byte before it returns to the first.
    const size_t stride = length % 7919 == 0 ? 1 : 7919;  // coprime with the length
    size_t at = 0;
    // Ends because the target is within reach: while the sum is too low some byte is below 255,
    // while it is too high some byte is above 0, so each full round moves the sum closer. A byte
    // already at its limit is passed over.
    while (sum != target)
    {
        uint8_t& b = bytes[at];
        if (sum < target && b < 255)
        {
            ++b;
            ++sum;
        }
        else if (sum > target && b > 0)
        {
            --b;
            --sum;
        }
        at = (at + stride) % length;  // spreads the touched bytes over the payload
    }
    return bytes;
}

// Returns the container, or nothing with the reason in error; error is left alone on success. The
// limit in limits covers the whole container, table included.
std::optional<std::vector<uint8_t>> BuildContainer(std::string_view description, const std::filesystem::path& baseDir,
                                                   std::string& error, const BuildLimits& limits)
{
    try
    {
        const std::vector<Image> images = Parse(description, baseDir);
        // The table holds offsets and sizes in 32 bits, so a larger limit is cut to what they can
        // express. The narrowing casts below depend on it.
        const uint64_t limit = std::min<uint64_t>(limits.containerSize, UINT32_MAX);
        // Keeps the room computed for the first image from wrapping below zero.
        if (limit < CabFile::kTableSize)
            throw Failure{"a container of at most " + std::to_string(limit) + " bytes cannot hold its table"};
        std::vector<uint8_t> out(CabFile::kTableSize, 0);
        std::array<uint32_t, 2 * CabFile::kEntryCount> table{};
        // Images are stored in the order of the description, whatever their entry numbers; the
        // table alone links an entry to its place.
        for (const Image& image : images)
        {
            const std::vector<uint8_t> bytes = MakeImage(image, limit - out.size(), limit);
            if (out.size() + bytes.size() > limit)
                throw Failure{AtLine(image.line, "the container would be " + TooLarge(limit))};
            // Each entry owns two neighbouring fields, offset and then size: entry 0 has fields 0
            // and 1, entry 1 has fields 2 and 3. The offset counts from the start of the
            // container, and entries without an image keep zeros in both.
            table[static_cast<size_t>(2 * image.entry)] = static_cast<uint32_t>(out.size());
            table[static_cast<size_t>(2 * image.entry + 1)] = static_cast<uint32_t>(bytes.size());
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        // The stream is set up only now because appending images may move the buffer, which would
        // leave an earlier pointer dangling.
        CBitStream stream(out.data(), CabFile::kTableSize * 8);
        for (const uint32_t field : table)
            stream.Write32(field);
        return out;
    }
    catch (const Failure& failure)
    {
        error = failure.message;
        return std::nullopt;
    }
    catch (const std::bad_alloc&)
    {
        // A description can ask for sizes near the limit, so running out of memory is reported
        // like any other failure.
        error = "not enough memory to build the container";
        return std::nullopt;
    }
}
}
