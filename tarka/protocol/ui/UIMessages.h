// The eight user-interface messages. None has a 7-bit form. The acknowledgements and
// CRpyInfo start with result 1, so one that is never filled in reads as a failure.
#pragma once

#include "tarka/port/MsgBase.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace Tarka::Protocol::UI
{
using Tarka::Port::CBitStream;
using Tarka::Port::CMsgBase;
using Tarka::Port::CProtocolBase;

// One display element as the instrument reports it (three bytes on the wire).
struct ElementDescriptor
{
    uint32_t kind = 0;   // 0: the element shows text
    uint32_t param1 = 0; // for element 0: above 1, progress goes out with style 1
    uint32_t param2 = 0;
};

class CReqBegin final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 0;
    static constexpr const char* kName = "CReqBegin";
    explicit CReqBegin(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;
};

class CAckBegin final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 1;
    static constexpr const char* kName = "CAckBegin";
    explicit CAckBegin(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetResult() const { return m_result; }
    void SetResult(uint32_t result) { m_result = result; }

private:
    uint32_t m_result = 1;
};

class CReqEnd final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 2;
    static constexpr const char* kName = "CReqEnd";
    explicit CReqEnd(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;
};

class CAckEnd final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 3;
    static constexpr const char* kName = "CAckEnd";
    explicit CAckEnd(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetResult() const { return m_result; }
    void SetResult(uint32_t result) { m_result = result; }

private:
    uint32_t m_result = 1;
};

class CQryInfo final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 4;
    static constexpr const char* kName = "CQryInfo";
    explicit CQryInfo(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;
};

// The display elements the instrument offers, at most 8 held. The count travels as one
// byte; the decoder keeps at most 8 descriptors, the encoder writes the count as held and
// at most 8 descriptors.
class CRpyInfo final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 5;
    static constexpr const char* kName = "CRpyInfo";
    static constexpr uint32_t kMaxElements = 8;

    explicit CRpyInfo(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetResult() const { return m_result; }
    uint32_t GetCount() const { return m_count; }
    const ElementDescriptor* GetElements() const { return m_elements.data(); }
    // A zero descriptor for an index outside the table.
    ElementDescriptor GetElement(uint32_t index) const;
    void SetResult(uint32_t result) { m_result = result; }
    void SetCount(uint32_t count) { m_count = count; }
    void SetElement(uint32_t index, const ElementDescriptor& element);

private:
    uint32_t m_result = 1;
    uint32_t m_count = 0;
    std::array<ElementDescriptor, kMaxElements> m_elements{};
};

// A text line for a display element. Up to 33 characters go out; a received text keeps at
// most 32 of them.
class CReqText final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 6;
    static constexpr const char* kName = "CReqText";
    static constexpr uint32_t kTextCapacity = 33;

    explicit CReqText(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetElement() const { return m_element; }
    uint32_t GetByte1() const { return m_byte1; }
    uint32_t GetByte2() const { return m_byte2; }
    std::string_view GetText() const { return m_text.data(); }
    void SetElement(uint32_t element) { m_element = element; }
    void SetByte1(uint32_t value) { m_byte1 = value; }
    void SetByte2(uint32_t value) { m_byte2 = value; }
    // Keeps the first 33 characters.
    void SetText(std::string_view text);

private:
    uint32_t m_element = 0;
    uint32_t m_byte1 = 0;
    uint32_t m_byte2 = 0;
    std::array<char, kTextCapacity + 1> m_text{}; // always terminated
};

class CReqProgress final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 7;
    static constexpr const char* kName = "CReqProgress";
    explicit CReqProgress(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetElement() const { return m_element; }
    uint32_t GetStyle() const { return m_style; }
    uint32_t GetByte2() const { return m_byte2; }
    uint32_t GetValue() const { return m_value; }
    void SetElement(uint32_t element) { m_element = element; }
    void SetStyle(uint32_t style) { m_style = style; }
    void SetByte2(uint32_t value) { m_byte2 = value; }
    void SetValue(uint32_t value) { m_value = value; }

private:
    uint32_t m_element = 0;
    uint32_t m_style = 0;
    uint32_t m_byte2 = 0;
    uint32_t m_value = 0;
};
}
