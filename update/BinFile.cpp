/*
 * Reads the fixed header of a firmware image once, in the constructor, then judges the image from
 * those fields and the bytes behind the borrowed pointer. Check stops at the first failing step,
 * and later steps lean on earlier ones: a section's payload is summed only after its bounds are
 * confirmed. An image too short for its header keeps zeroed fields.
 */
#include "update/BinFile.h"

#include "tarka/port/BitStream.h"
#include "tarka/port/Checksum.h"

using Tarka::Port::CBitStream;
using Tarka::Port::Sum16;

namespace
{
// Leaves out the version, format, build and checksum fields (2 + 1 + 1 + 2 + 2 bytes), as the
// checksum cannot cover itself.
constexpr uint32_t kChecksummedFrom = 8;

// The checksum form: the complement of the 16-bit byte sum against the field's low half.
bool ChecksumMatches(const uint8_t* bytes, uint32_t length, uint32_t field)
{
    // The field's upper half is ignored: bytes 01 02 03 sum to 6, so 0x0000FFF9 and 0x1234FFF9
    // both match.
    const uint16_t computed = static_cast<uint16_t>(~Sum16(bytes, length, 0));
    return computed == static_cast<uint16_t>(field & 0xFFFFu);
}
}

void BinFileSection::Read(CBitStream& stream)
{
    for (uint8_t& c : m_tag)
        c = stream.Read8();
    m_offset = stream.Read32();
    m_size = stream.Read32();
    m_address = stream.Read32();
    m_checksum = stream.Read32();
    m_storedSize = stream.Read32();
    m_storedChecksum = stream.Read32();
    for (uint8_t& b : m_reserved)
        b = stream.Read8();
}

bool BinFileSection::IsCode() const
{
    return m_tag[0] == 'C' && m_tag[1] == 'O' && m_tag[2] == 'D' && m_tag[3] == 'E';
}

bool BinFileSection::HasPrintableTag() const
{
    for (const uint8_t c : m_tag)
    {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

BinFile::BinFile(const uint8_t* data, uint32_t size) : m_base(data), m_size(size)
{
    if (!HeaderFits())
        return;
    CBitStream stream(const_cast<uint8_t*>(data), kHeaderSize * 8);
    m_version = stream.Read16();
    m_format = stream.Read8();
    m_byte3 = stream.Read8();
    m_build = stream.Read16();
    m_headerChecksum = stream.Read16();
    for (uint8_t& b : m_unexamined)
        b = stream.Read8();
    m_sectionCount = stream.Read8();
    // Every record is read whatever the count says: 20 + 16 * 44 bytes make up the 724.
    for (BinFileSection& section : m_sections)
        section.Read(stream);
}

const BinFileSection& BinFile::Section(int index) const
{
    static const BinFileSection empty;
    return index >= 0 && index < kMaxSections ? m_sections[index] : empty;
}

uint32_t BinFile::CodeAddress() const
{
    if (m_sectionCount > kMaxSections)
        return kNoCode;
    int found = -1;
    for (int i = 0; i < m_sectionCount; ++i)
    {
        if (!m_sections[i].IsCode())
            continue;
        if (found >= 0)
            return kNoCode;
        found = i;
    }
    return found < 0 ? kNoCode : m_sections[found].Address();
}

uint16_t BinFile::ComputedHeaderChecksum() const
{
    if (!HeaderFits())
        return 0;
    return static_cast<uint16_t>(~Sum16(m_base + kChecksummedFrom, kHeaderSize - kChecksummedFrom, 0));
}

bool BinFile::SectionInImage(int index) const
{
    if (!HeaderFits() || index < 0 || index >= kMaxSections)
        return false;
    const BinFileSection& s = m_sections[index];
    // Added in 64 bits, because offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 and pass.
    return uint64_t{s.Offset()} + s.PresentSize() <= m_size;
}

bool BinFile::SectionChecksumMatches(int index) const
{
    if (!SectionInImage(index))
        return false;
    const BinFileSection& s = m_sections[index];
    return ChecksumMatches(m_base + s.Offset(), s.PresentSize(), s.PresentChecksum());
}

BinFile::Fault BinFile::Check(int* section) const
{
    if (section != nullptr)
        *section = -1;
    if (!HeaderFits())
        return Fault::HeaderOutside;
    // Comes before the checksum test, which an erased header would fail first: 716 bytes of 0xFF
    // sum to 0xC934, whose complement 0x36CB is not 0xFFFF.
    if (m_version == 0xFFFF && m_format == 0xFF && m_byte3 == 0xFF && m_build == 0xFFFF &&
        m_headerChecksum == 0xFFFF)
        return Fault::Blank;
    if (ComputedHeaderChecksum() != m_headerChecksum)
        return Fault::HeaderChecksum;
    if (m_format != 1)
        return Fault::Format;
    // Must precede CodeAddress, which also returns kNoCode for too large a count and would turn
    // this fault into CodeSection.
    if (m_sectionCount > kMaxSections)
        return Fault::SectionCount;
    if (CodeAddress() == kNoCode)
        return Fault::CodeSection;
    for (int i = 0; i < m_sectionCount; ++i)
    {
        // Set before the tests, so that a failing return leaves this record's index with the
        // caller.
        if (section != nullptr)
            *section = i;
        if (!m_sections[i].HasPrintableTag())
            return Fault::TagCharacters;
        if (!SectionInImage(i))
            return Fault::SectionOutside;
        if (!SectionChecksumMatches(i))
            return Fault::SectionChecksum;
    }
    if (section != nullptr)
        *section = -1;
    return Fault::None;
}
