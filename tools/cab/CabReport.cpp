#include "tools/cab/CabTool.h"

#include "update/BinFile.h"
#include "update/CabFile.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ostream>

namespace CabTool
{
namespace
{
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Printf(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string Hex32(uint32_t value) { return Printf("0x%08" PRIX32, value); }

std::string Bytes(const uint8_t* bytes, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += Printf(i == 0 ? "%02X" : " %02X", bytes[i]);
    return text;
}

std::string TagText(const uint8_t* tag)
{
    std::string text = "\"";
    for (int i = 0; i < 4; ++i)
    {
        if (tag[i] >= 0x20 && tag[i] <= 0x7E && tag[i] != '"' && tag[i] != '\\')
            text += static_cast<char>(tag[i]);
        else
            text += Printf("\\x%02X", tag[i]);
    }
    return text + "\"";
}

// The 32-bit checksum form: the complement of the 32-bit byte sum.
uint32_t Checksum32(const uint8_t* bytes, uint32_t length)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i)
        sum += bytes[i];
    return ~sum;
}

std::string FaultText(BinFile::Fault fault, int section)
{
    switch (fault)
    {
    case BinFile::Fault::None:
        return "valid";
    case BinFile::Fault::HeaderOutside:
        return "the image is shorter than its 724-byte header";
    case BinFile::Fault::Blank:
        return "the header is blank (first eight bytes 0xFF)";
    case BinFile::Fault::HeaderChecksum:
        return "the header checksum does not match";
    case BinFile::Fault::Format:
        return "the format is not 1";
    case BinFile::Fault::SectionCount:
        return "the section count exceeds 16";
    case BinFile::Fault::CodeSection:
        return "not exactly one section tagged \"CODE\" with an address other than 0xFFFFFFFF";
    case BinFile::Fault::TagCharacters:
        return Printf("section %d has a tag character outside 0x20 to 0x7E", section);
    case BinFile::Fault::SectionOutside:
        return Printf("section %d runs past the end of the image", section);
    case BinFile::Fault::SectionChecksum:
        return Printf("section %d does not match its checksum", section);
    }
    return "unknown fault";
}

std::string TableFault(const CabFile& cab)
{
    if (!cab.TableFits())
        return "the file is shorter than the 32-byte table";
    bool any = false;
    for (int i = 0; i < CabFile::kEntryCount; ++i)
    {
        if (!cab.IsPresent(i))
            continue;
        any = true;
        if (!cab.EntryInResource(i))
            return Printf("entry %d runs past the end of the file", i);
        for (int j = i + 1; j < CabFile::kEntryCount; ++j)
        {
            if (cab.Overlap(i, j))
                return Printf("entries %d and %d overlap", i, j);
        }
    }
    return any ? "" : "no entry is present";
}

void PrintSection(const BinFile& image, int index, std::ostream& out)
{
    const BinFileSection& s = image.Section(index);
    out << "    section " << index << ": tag " << TagText(s.Tag()) << ", offset " << Hex32(s.Offset())
        << ", size " << Hex32(s.Size()) << " (" << s.Size() << " bytes), address " << Hex32(s.Address());
    if (s.IsCompressed())
        out << ", compressed, stored size " << Hex32(s.StoredSize()) << " (" << s.StoredSize() << " bytes)";
    else
        out << ", stored plain";
    out << "\n";
    if (!s.HasPrintableTag())
        out << "      FAIL: the tag has a character outside 0x20 to 0x7E\n";
    if (s.IsCompressed())
        out << "      content checksum " << Hex32(s.Checksum()) << " (not checked: the content is compressed)\n";
    const char* what = s.IsCompressed() ? "stored checksum" : "content checksum";
    out << "      " << what << " " << Hex32(s.PresentChecksum());
    if (!image.SectionInImage(index))
    {
        out << ", FAIL: its " << s.PresentSize() << " bytes at offset " << Hex32(s.Offset())
            << " run past the end of the image (" << image.Size() << " bytes)\n";
        return;
    }
    const uint32_t computed = Checksum32(image.Base() + s.Offset(), s.PresentSize());
    out << ", computed " << Hex32(computed);
    if (!image.SectionChecksumMatches(index))
        out << ": FAIL\n";
    else if (computed != s.PresentChecksum())
        out << ": pass (the upper 16 bits differ; only the lower 16 are checked)\n";
    else
        out << ": pass\n";
}

void PrintImage(const BinFile& image, std::ostream& out)
{
    if (!image.HeaderFits())
    {
        out << "  the image (" << image.Size() << " bytes) is shorter than its 724-byte header\n";
        return;
    }
    out << "  version " << FormatVersion(image.Version(), image.Build()) << " (" << image.Version()
        << "), format " << unsigned{image.Format()} << ", byte 3 " << Printf("0x%02X", image.Byte3())
        << ", build " << image.Build() << "\n";
    out << "  unexamined bytes 8-18: " << Bytes(image.Unexamined(), BinFile::kUnexaminedCount) << "\n";
    out << "  header checksum " << Printf("0x%04X", image.HeaderChecksum()) << ", computed "
        << Printf("0x%04X", image.ComputedHeaderChecksum())
        << (image.HeaderChecksum() == image.ComputedHeaderChecksum() ? ": pass" : ": FAIL") << "\n";
    const int count = image.SectionCount();
    out << "  sections in use: " << count;
    if (count > BinFile::kMaxSections)
        out << " (more than the 16 records; the 16 records are shown)";
    out << "\n";
    for (int i = 0; i < count && i < BinFile::kMaxSections; ++i)
        PrintSection(image, i, out);
}
}

std::string FormatVersion(uint16_t version, uint16_t build)
{
    std::string text = Printf("v%.2f", version / 100.0);
    if (version % 2 != 0)
        text += Printf(", build %d", build);
    return text;
}

int Inspect(std::span<const uint8_t> bytes, std::string_view name, std::ostream& out)
{
    if (bytes.size() > UINT32_MAX)
    {
        out << name << ": " << bytes.size() << " bytes, too large for a container (at most 4 GiB)\n";
        out << "Result: NOT valid\n";
        return kExitInvalid;
    }
    const auto size = static_cast<uint32_t>(bytes.size());
    const CabFile cab(bytes.data(), size);
    out << name << ": " << size << " bytes\n";
    const uint64_t blocks = (uint64_t{size} + kEraseBlockSize - 1) / kEraseBlockSize;
    out << "Erase blocks: " << blocks << " of " << kEraseBlockSize
        << " bytes (the container is sent whole; the instrument's memory for updates must hold them)\n";

    out << "Table:\n";
    if (!cab.TableFits())
        out << "  the file is shorter than the 32-byte table\n";
    for (int i = 0; i < CabFile::kEntryCount && cab.TableFits(); ++i)
    {
        out << "  entry " << i << ": " << (cab.IsPresent(i) ? "present" : "absent") << ", offset "
            << Hex32(cab.EntryOffset(i)) << ", size " << Hex32(cab.EntrySize(i)) << " (" << cab.EntrySize(i)
            << " bytes)";
        if (cab.IsPresent(i) && !cab.EntryInResource(i))
            out << ", runs past the end of the file";
        out << "\n";
    }

    for (int i = 0; i < CabFile::kEntryCount && cab.TableFits(); ++i)
    {
        if (!cab.IsPresent(i))
            continue;
        out << "Image in entry " << i << (i == 0 ? " (the OS image)" : "") << ":\n";
        uint32_t imageSize = cab.EntrySize(i);
        if (!cab.EntryInResource(i))
        {
            if (cab.EntryOffset(i) >= size)
            {
                out << "  not examined: the entry starts past the end of the file\n";
                continue;
            }
            // Show what there is of it; the table rule already fails.
            imageSize = size - cab.EntryOffset(i);
            out << "  the entry runs past the end of the file; examined up to the end (" << imageSize
                << " bytes)\n";
        }
        if (cab.EntryOffset(i) == 0)
            out << "  note: the image starts at offset 0, on the table itself\n";
        const BinFile image(bytes.data() + cab.EntryOffset(i), imageSize);
        PrintImage(image, out);
        int section = -1;
        const BinFile::Fault fault = image.Check(&section);
        out << "  image rule: " << (fault == BinFile::Fault::None ? "holds" : "fails: " + FaultText(fault, section))
            << "\n";
    }

    out << "Verdict:\n";
    const bool tableValid = cab.IsValid();
    out << "  table rule: " << (tableValid ? "holds" : "fails: " + TableFault(cab)) << "\n";
    bool imageValid = false;
    out << "  image rule for entry 0: ";
    if (!tableValid)
    {
        out << "not checked: the table is not valid\n";
    }
    else if (!cab.IsPresent(0))
    {
        out << "not checked: entry 0 is absent\n";
    }
    else if (!cab.HoldsOsImage())
    {
        out << "not checked: entry 0 starts at offset 0\n";
    }
    else
    {
        int section = -1;
        const BinFile image(bytes.data() + cab.EntryOffset(0), cab.EntrySize(0));
        const BinFile::Fault fault = image.Check(&section);
        imageValid = fault == BinFile::Fault::None;
        out << (imageValid ? "holds" : "fails: " + FaultText(fault, section)) << "\n";
    }
    const bool valid = tableValid && imageValid;
    out << "Result: " << (valid ? "valid" : "NOT valid") << "\n";
    return valid ? kExitValid : kExitInvalid;
}
}
