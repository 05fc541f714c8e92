// The container table at the start of the firmware resource: four entries, each locating one
// image inside the resource. Entry 0 is the OS image. The bytes are not owned; they stay
// mapped for the life of the process.
#pragma once

#include <cstdint>

class CabFile
{
public:
    static constexpr uint32_t kTableSize = 32;
    static constexpr int kEntryCount = 4;
    static constexpr uint32_t kAbsent = 0xFFFFFFFFu;

    // Reads the four entries from the first 32 bytes. A resource shorter than the table is
    // not read at all: every entry stays 0 and the table is not valid.
    CabFile(const uint8_t* data, uint32_t size);

    // The table rule: at least one entry present and no two present entries overlap. On top
    // of it, the table must fit in the resource and every present entry must lie inside the
    // resource, so that nothing located through the table is ever read past its end.
    bool IsValid() const;

    // The entry fields as read; 0 for an index outside 0..3.
    uint32_t EntryOffset(int index) const;
    uint32_t EntrySize(int index) const;

    // Present: offset not 0xFFFFFFFF, size neither 0 nor 0xFFFFFFFF.
    bool IsPresent(int index) const;
    // Whether the resource holds its 32-byte table.
    bool TableFits() const { return m_data != nullptr && m_size >= kTableSize; }
    // Whether the entry's bytes lie inside the resource (false for an absent entry).
    bool EntryInResource(int index) const;
    // Whether entries i and j are both present and share at least one byte.
    bool Overlap(int i, int j) const;

    // Whether the OS image can be located: entry 0 present, inside the resource and not at
    // offset 0 (where the table itself lies). Only then may a BinFile be laid over it.
    bool HoldsOsImage() const;

    const uint8_t* Data() const { return m_data; }
    uint32_t ResourceSize() const { return m_size; }

private:
    struct Entry
    {
        uint32_t offset = 0;
        uint32_t size = 0;
    };

    static bool IsIndex(int index) { return index >= 0 && index < kEntryCount; }

    Entry m_entries[kEntryCount];
    uint32_t m_size = 0;
    const uint8_t* m_data = nullptr;
};
