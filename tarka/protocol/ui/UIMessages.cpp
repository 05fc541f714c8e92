/*
 * Converts the user-interface messages to and from their form on the wire. Each Write puts the
 * header, the fields and the trailer, and each Read takes them in the same order, so the two must
 * be changed together. Results go through the 32-bit calls, the other numbers through the 8-bit
 * ones.
 */
#include "tarka/protocol/ui/UIMessages.h"

#include <algorithm>

namespace Tarka::Protocol::UI
{
uint32_t CReqBegin::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    return WriteTrailer(stream);
}

uint32_t CReqBegin::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    return ReadTrailer(stream);
}

uint32_t CAckBegin::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put32(stream, m_result);
    return WriteTrailer(stream);
}

uint32_t CAckBegin::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_result = Get32(stream);
    return ReadTrailer(stream);
}

uint32_t CReqEnd::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    return WriteTrailer(stream);
}

uint32_t CReqEnd::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    return ReadTrailer(stream);
}

uint32_t CAckEnd::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put32(stream, m_result);
    return WriteTrailer(stream);
}

uint32_t CAckEnd::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_result = Get32(stream);
    return ReadTrailer(stream);
}

uint32_t CQryInfo::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    return WriteTrailer(stream);
}

uint32_t CQryInfo::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    return ReadTrailer(stream);
}

ElementDescriptor CRpyInfo::GetElement(uint32_t index) const
{
    // The limit is the table's size, not m_count: with a count of 2, index 5 still returns what
    // that slot holds.
    return index < kMaxElements ? m_elements[index] : ElementDescriptor{};
}

void CRpyInfo::SetElement(uint32_t index, const ElementDescriptor& element)
{
    // An index of 8 or more is ignored. m_count stays as it is, so SetCount is needed as well
    // before Write sends the element.
    if (index < kMaxElements)
        m_elements[index] = element;
}

uint32_t CRpyInfo::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put32(stream, m_result);
    Put8(stream, m_count);
    // Keeps the loop inside the table. A count of 3 is followed by three descriptors, nine bytes
    // in all.
    const uint32_t written = std::min(m_count, kMaxElements);
    for (uint32_t k = 0; k < written; ++k)
    {
        Put8(stream, m_elements[k].kind);
        Put8(stream, m_elements[k].param1);
        Put8(stream, m_elements[k].param2);
    }
    return WriteTrailer(stream);
}

uint32_t CRpyInfo::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_result = Get32(stream);
    // A count byte of 200 becomes 8, so the loop below cannot write past the table.
    m_count = std::min<uint32_t>(Get8(stream), kMaxElements);
    // Stops at the first sign of a malformed stream. m_count is not lowered then, and the slots
    // not reached keep their earlier contents.
    for (uint32_t k = 0; k < m_count && !IsMalformed(); ++k)
    {
        m_elements[k].kind = Get8(stream);
        m_elements[k].param1 = Get8(stream);
        m_elements[k].param2 = Get8(stream);
    }
    return ReadTrailer(stream);
}

void CReqText::SetText(std::string_view text)
{
    // The array has one place more than kTextCapacity: a text of 40 characters is cut to 33 and
    // its terminator goes to index 33, the last place.
    const size_t length = std::min<size_t>(text.size(), kTextCapacity);
    std::copy_n(text.data(), length, m_text.data());
    m_text[length] = '\0';
}

uint32_t CReqText::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put8(stream, m_element);
    Put8(stream, m_byte1);
    Put8(stream, m_byte2);
    // GetText ends at the first null character, so leftovers of a longer earlier text are not
    // sent.
    WriteString(stream, GetText());
    return WriteTrailer(stream);
}

uint32_t CReqText::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_element = Get8(stream);
    m_byte1 = Get8(stream);
    m_byte2 = Get8(stream);
    ReadString(stream, m_text.data(), kTextCapacity);
    return ReadTrailer(stream);
}

uint32_t CReqProgress::Write(CBitStream& stream)
{
    WriteHeader(stream, kId);
    Put8(stream, m_element);
    Put8(stream, m_style);
    Put8(stream, m_byte2);
    Put8(stream, m_value);
    return WriteTrailer(stream);
}

uint32_t CReqProgress::Read(CBitStream& stream)
{
    ReadHeader(stream, kId);
    m_element = Get8(stream);
    m_style = Get8(stream);
    m_byte2 = Get8(stream);
    m_value = Get8(stream);
    return ReadTrailer(stream);
}
}
