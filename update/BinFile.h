// One firmware image: a 724-byte header (version, format, build, header checksum, section
// records) followed by the section payloads. The program never unpacks the payloads; it only
// checks their checksums. The bytes are not owned.
#pragma once

#include <cstdint>

namespace Tarka::Port
{
class CBitStream;
}

// One 44-byte section record of an image header.
class BinFileSection
{
public:
    static constexpr uint32_t kRecordSize = 44;
    static constexpr int kReservedCount = 16;

    BinFileSection() = default;
    // Reads one record at the stream's cursor (44 bytes).
    void Read(Tarka::Port::CBitStream& stream);

    bool IsCode() const;
    bool IsCompressed() const { return m_storedSize != 0; }
    // Every tag character is printable ASCII (0x20 to 0x7E).
    bool HasPrintableTag() const;

    const uint8_t* Tag() const { return m_tag; }  // four characters, not terminated
    uint32_t Offset() const { return m_offset; }
    uint32_t Size() const { return m_size; }
    uint32_t Address() const { return m_address; }
    uint32_t Checksum() const { return m_checksum; }
    uint32_t StoredSize() const { return m_storedSize; }
    uint32_t StoredChecksum() const { return m_storedChecksum; }
    const uint8_t* Reserved() const { return m_reserved; }

    // The bytes actually present in the image and the checksum field that covers them:
    // the stored bytes when compressed, the content otherwise.
    uint32_t PresentSize() const { return IsCompressed() ? m_storedSize : m_size; }
    uint32_t PresentChecksum() const { return IsCompressed() ? m_storedChecksum : m_checksum; }

private:
    uint8_t m_tag[4] = {};
    uint32_t m_offset = 0;
    uint32_t m_size = 0;
    uint32_t m_address = 0;
    uint32_t m_checksum = 0;
    uint32_t m_storedSize = 0;
    uint32_t m_storedChecksum = 0;
    uint8_t m_reserved[kReservedCount] = {};
};

class BinFile
{
public:
    static constexpr uint32_t kHeaderSize = 724;
    static constexpr int kMaxSections = 16;
    static constexpr int kUnexaminedCount = 11;
    static constexpr uint32_t kNoCode = 0xFFFFFFFFu;

    // The first failing step of the image rule.
    enum class Fault
    {
        None,
        HeaderOutside,    // the image is shorter than its header
        Blank,            // the first eight header bytes are all 0xFF
        HeaderChecksum,   // bytes 8 to 723 do not match the header checksum
        Format,           // the format byte is not 1
        SectionCount,     // more records in use than the header has room for
        CodeSection,      // not exactly one "CODE" record, or its address is 0xFFFFFFFF
        TagCharacters,    // a tag character outside 0x20 to 0x7E
        SectionOutside,   // a section's bytes run past the end of the image
        SectionChecksum,  // a section's bytes do not match its checksum
    };

    // Clears all fields, keeps pointer and size, and reads the header; an image shorter than
    // the header is not read at all (and is not valid).
    BinFile(const uint8_t* data, uint32_t size);

    // The image rule.
    bool IsValid() const { return Check() == Fault::None; }
    // The image rule with its first failing step; section receives the record index for the
    // per-section faults (and -1 otherwise) when not null.
    Fault Check(int* section = nullptr) const;

    uint16_t Version() const { return m_version; }
    uint8_t Format() const { return m_format; }
    uint8_t Byte3() const { return m_byte3; }
    uint16_t Build() const { return m_build; }
    uint16_t HeaderChecksum() const { return m_headerChecksum; }
    const uint8_t* Unexamined() const { return m_unexamined; }
    // The count byte as read (may exceed 16 in a broken header).
    int SectionCount() const { return m_sectionCount; }
    // Record 0..15; an empty record for any other index.
    const BinFileSection& Section(int index) const;
    const uint8_t* Base() const { return m_base; }
    uint32_t Size() const { return m_size; }

    // The address of the single record in use tagged "CODE"; 0xFFFFFFFF when there is none,
    // more than one, or the count exceeds the records.
    uint32_t CodeAddress() const;

    bool HeaderFits() const { return m_base != nullptr && m_size >= kHeaderSize; }
    // The one's complement of the 16-bit sum of header bytes 8 to 723 (0 when the header
    // does not fit).
    uint16_t ComputedHeaderChecksum() const;
    // Whether record i's present bytes lie inside the image.
    bool SectionInImage(int index) const;
    // Whether record i's present bytes match the low 16 bits of their checksum field (false
    // when they do not lie inside the image).
    bool SectionChecksumMatches(int index) const;

private:
    uint16_t m_version = 0;
    uint8_t m_format = 0;
    uint8_t m_byte3 = 0;
    uint16_t m_build = 0;
    uint16_t m_headerChecksum = 0;
    uint8_t m_unexamined[kUnexaminedCount] = {};
    uint8_t m_sectionCount = 0;
    BinFileSection m_sections[kMaxSections];
    const uint8_t* m_base = nullptr;
    uint32_t m_size = 0;
};
