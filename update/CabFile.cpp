/*
 * Copies the table's offset and size pairs into memory once and answers questions about them
 * without touching the images themselves. Presence is the base test: the bounds and overlap checks
 * both start from it, and IsValid combines them over the whole table. When the table does not fit,
 * the entries keep size 0 and so count as absent.
 */
#include "update/CabFile.h"

#include "tarka/port/BitStream.h"

using Tarka::Port::CBitStream;

CabFile::CabFile(const uint8_t* data, uint32_t size) : m_size(size), m_data(data)
{
    if (data == nullptr || size < kTableSize)
        return;
    // The stream only reads; it takes a mutable pointer because it also writes.
    CBitStream stream(const_cast<uint8_t*>(data), kTableSize * 8);
    for (Entry& entry : m_entries)
    {
        entry.offset = stream.Read32();
        entry.size = stream.Read32();
    }
}

uint32_t CabFile::EntryOffset(int index) const
{
    return IsIndex(index) ? m_entries[index].offset : 0;
}

uint32_t CabFile::EntrySize(int index) const
{
    return IsIndex(index) ? m_entries[index].size : 0;
}

bool CabFile::IsPresent(int index) const
{
    if (!IsIndex(index))
        return false;
    const Entry& e = m_entries[index];
    return e.offset != kAbsent && e.size != 0 && e.size != kAbsent;
}

bool CabFile::EntryInResource(int index) const
{
    if (!IsPresent(index))
        return false;
    const Entry& e = m_entries[index];
    return uint64_t{e.offset} + e.size <= m_size;
}

bool CabFile::Overlap(int i, int j) const
{
    if (!IsPresent(i) || !IsPresent(j))
        return false;
    // Compares last bytes, and presence guarantees a size of at least 1, so the subtraction cannot
    // go below the offset. Offset 32 with size 100 ends at byte 131, so a neighbour starting at
    // 132 does not overlap.
    const Entry& a = m_entries[i];
    const Entry& b = m_entries[j];
    // 64-bit: an entry near the top of the 32-bit range must not wrap around.
    return uint64_t{a.offset} + a.size - 1 >= b.offset && uint64_t{b.offset} + b.size - 1 >= a.offset;
}

bool CabFile::IsValid() const
{
    if (!TableFits())
        return false;
    bool anyPresent = false;
    for (int i = 0; i < kEntryCount; ++i)
    {
        if (!IsPresent(i))
            continue;
        anyPresent = true;
        if (!EntryInResource(i))
            return false;
        // Overlap is symmetric, so starting at i + 1 tests each pair once.
        for (int j = i + 1; j < kEntryCount; ++j)
        {
            if (Overlap(i, j))
                return false;
        }
    }
    return anyPresent;
}

bool CabFile::HoldsOsImage() const
{
    return m_entries[0].offset != 0 && EntryInResource(0);
}
