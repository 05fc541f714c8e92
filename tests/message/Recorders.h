// Protocol objects for the message tests: every handler records the message it got as its
// class name and a flat list of its decoded fields, so that tests can compare what arrived
// with what was sent.
#pragma once

#include "tests/support/Frame.h"
#include "tarka/protocol/ctrl/CtrlBase.h"
#include "tarka/protocol/ctrl/CtrlMessages.h"
#include "tarka/protocol/it/ITBase.h"
#include "tarka/protocol/it/ITMessages.h"
#include "tarka/protocol/ui/UIBase.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <cstdint>
#include <string>
#include <vector>

namespace MessageTest
{
using Fields = std::vector<uint64_t>;

// Flattens decoded messages into plain numbers so that two of them can be compared without knowing
// their class. Each FieldsOf overload reads one class's getters in a fixed order, and the recorder
// classes feed it from their handlers, adding one Received per dispatched message to their own
// vector. A sender can call the same overload on the message it wrote, so both ends are flattened
// by the same rule and a difference in the lists is a difference in what the getters return. The
// small helpers at the end build and cut raw byte vectors.
struct Received
{
    std::string name;
    Fields fields;
    bool operator==(const Received&) const = default;
};

// The count goes in front so that the end of the run stays visible in the flat list. The three
// bytes 00 FF 80 become 3, 0, 255, 128, and an empty run becomes a single 0 without data being
// read.
inline void AppendRun(Fields& fields, const uint8_t* data, uint32_t count)
{
    fields.push_back(count);
    for (uint32_t k = 0; k < count; ++k)
        fields.push_back(data[k]);
}

namespace C = Tarka::Protocol::Ctrl;
namespace I = Tarka::Protocol::IT;
namespace U = Tarka::Protocol::UI;

inline Fields FieldsOf(const C::CQryVersion&) { return {}; }
inline Fields FieldsOf(const C::CRpyVersion& m)
{
    Fields f;
    for (unsigned k = 0; k < C::CRpyVersion::kFieldCount; ++k)
        f.push_back(m.GetField(k));
    return f;
}
inline Fields FieldsOf(const C::CQryProtocol&) { return {}; }
// Only supported ids leave a trace, so each version is stored behind its id. Ids 0 and 2 with
// versions 9 and 1 give 0, 9, 2, 1; without the ids, the same versions under other ids would look
// equal.
inline Fields FieldsOf(const C::CRpyProtocol& m)
{
    Fields f;
    for (uint32_t id = 0; id < C::CRpyProtocol::kProtocolCount; ++id)
    {
        if (m.IsSupported(id))
            f.insert(f.end(), {id, m.GetVersion(id)});
    }
    return f;
}
// Braces select the initializer-list constructor of the vector: image kind 4 gives one element of
// value 4. With parentheses, Fields(4) would be four zeros.
inline Fields FieldsOf(const C::CReqReboot& m) { return {m.GetImageKind()}; }
inline Fields FieldsOf(const C::CReqBoot& m) { return {m.GetAddress()}; }
inline Fields FieldsOf(const C::CQryVersionSpec& m) { return {m.GetImageKind()}; }
inline Fields FieldsOf(const C::CRpyVersionSpec& m)
{
    return {m.GetStatus(), m.GetVersion(), m.GetBuild()};
}
inline Fields FieldsOf(const C::CReqSetSerial& m) { return {m.GetSerial()}; }
inline Fields FieldsOf(const C::CAckSetSerial& m) { return {m.GetResult()}; }

// Takes the base class, so acknowledgements without an overload of their own, such as CAckErase
// and CAckReset, convert to it. The message id is part of the list because the static type no
// longer tells them apart. CAckMemDump and CAckMemWrite have exact overloads, which win over this
// one.
inline Fields FieldsOf(const I::CAckBase& m) { return {m.GetMessageId(), m.GetResult()}; }
inline Fields FieldsOf(const I::CQryInfo&) { return {}; }
// Every list starts with its count, so an empty list still shows as a 0 and entries cannot slide
// unnoticed from one list to the next. Two entries give 2 followed by six numbers.
inline Fields FieldsOf(const I::CRpyInfo& m)
{
    Fields f;
    for (uint32_t list = 0; list < I::CRpyInfo::kListCount; ++list)
    {
        f.push_back(m.GetCount(list));
        // The loop is bounded by GetEntryCount and not by the count recorded above, so a
        // difference between the two would show in the result.
        for (uint32_t k = 0; k < m.GetEntryCount(list); ++k)
        {
            const I::CRpyInfo::Entry e = m.GetEntry(list, k);
            f.insert(f.end(), {e.address, e.second, e.blockSize});
        }
    }
    return f;
}
inline Fields FieldsOf(const I::CReqXfrBegin& m)
{
    return {static_cast<uint64_t>(m.GetTarget()), m.GetSelector(), m.GetAddress(), m.GetLength()};
}
inline Fields FieldsOf(const I::CReqXfrData& m)
{
    Fields f;
    AppendRun(f, m.GetData(), m.GetCount());
    return f;
}
inline Fields FieldsOf(const I::CReqXfrEnd& m) { return {m.GetChecksum()}; }
inline Fields FieldsOf(const I::CReqErase& m)
{
    return {static_cast<uint64_t>(m.GetTarget()), m.GetSelector(), m.GetBlock()};
}
inline Fields FieldsOf(const I::CReqReset&) { return {}; }
inline Fields FieldsOf(const I::CReqChecksum& m)
{
    return {static_cast<uint64_t>(m.GetTarget()), static_cast<uint64_t>(m.GetSelector()),
            m.GetAddress(), m.GetLength()};
}
inline Fields FieldsOf(const I::CRpyChecksum& m)
{
    return {static_cast<uint64_t>(m.GetResult()), m.GetChecksum()};
}
inline Fields FieldsOf(const I::CReqMemDump& m)
{
    return {static_cast<uint64_t>(m.GetTarget()), m.GetSelector(), m.GetAddress(), m.GetLength()};
}
inline Fields FieldsOf(const I::CAckMemDump& m)
{
    Fields f{static_cast<uint64_t>(m.GetResult())};
    AppendRun(f, m.GetData(), m.GetCount());
    return f;
}
// The length field and the size of the attached data are separate values and both are kept: the
// four header fields come first, then the run with its own count.
inline Fields FieldsOf(const I::CReqMemWrite& m)
{
    Fields f{static_cast<uint64_t>(m.GetTarget()), m.GetSelector(), m.GetAddress(), m.GetLength()};
    AppendRun(f, m.GetData(), m.GetCount());
    return f;
}
inline Fields FieldsOf(const I::CAckMemWrite& m)
{
    return {static_cast<uint64_t>(m.GetResult()), m.GetLength()};
}

inline Fields FieldsOf(const U::CReqBegin&) { return {}; }
inline Fields FieldsOf(const U::CAckBegin& m) { return {m.GetResult()}; }
inline Fields FieldsOf(const U::CReqEnd&) { return {}; }
inline Fields FieldsOf(const U::CAckEnd& m) { return {m.GetResult()}; }
inline Fields FieldsOf(const U::CQryInfo&) { return {}; }
inline Fields FieldsOf(const U::CRpyInfo& m)
{
    Fields f{m.GetResult(), m.GetCount()};
    for (uint32_t k = 0; k < m.GetCount(); ++k)
    {
        const U::ElementDescriptor e = m.GetElement(k);
        f.insert(f.end(), {e.kind, e.param1, e.param2});
    }
    return f;
}
// The text has no count in front because it comes last: whatever follows the first three numbers
// is text.
inline Fields FieldsOf(const U::CReqText& m)
{
    Fields f{m.GetElement(), m.GetByte1(), m.GetByte2()};
    // Going through uint8_t keeps characters from 0x80 up in the range 128 to 255. Where char is
    // signed, a direct conversion to uint64_t would sign-extend them into huge numbers.
    for (char c : m.GetText())
        f.push_back(static_cast<uint8_t>(c));
    return f;
}
inline Fields FieldsOf(const U::CReqProgress& m)
{
    return {m.GetElement(), m.GetStyle(), m.GetByte2(), m.GetValue()};
}

// The recorded name is made from the macro argument, not asked of the message, so it is
// independent of the name the class carries. The override keyword turns a misspelt handler into a
// compile error, and the parameter type picks the FieldsOf overload.
#define MESSAGE_TEST_RECORD(NS, Name)                                                             \
    void On##Name(const NS::C##Name& m) override { received.push_back({"C" #Name, FieldsOf(m)}); }

class CtrlRecorder final : public C::CCtrlBase
{
public:
    using CCtrlBase::CCtrlBase;
    // Entries stay in the order of dispatch, and nothing here clears them; a test that needs an
    // empty list takes a new recorder.
    std::vector<Received> received;

    MESSAGE_TEST_RECORD(C, ReqSetSerial)
    MESSAGE_TEST_RECORD(C, QryVersionSpec)
    MESSAGE_TEST_RECORD(C, ReqBoot)
    MESSAGE_TEST_RECORD(C, ReqReboot)
    MESSAGE_TEST_RECORD(C, QryProtocol)
    MESSAGE_TEST_RECORD(C, QryVersion)
    MESSAGE_TEST_RECORD(C, AckSetSerial)
    MESSAGE_TEST_RECORD(C, RpyVersionSpec)
    MESSAGE_TEST_RECORD(C, RpyProtocol)
    MESSAGE_TEST_RECORD(C, RpyVersion)
};

class ITRecorder final : public I::CITBase
{
public:
    using CITBase::CITBase;
    std::vector<Received> received;

    MESSAGE_TEST_RECORD(I, ReqChecksum)
    MESSAGE_TEST_RECORD(I, ReqMemWrite)
    MESSAGE_TEST_RECORD(I, ReqMemDump)
    MESSAGE_TEST_RECORD(I, ReqReset)
    MESSAGE_TEST_RECORD(I, ReqErase)
    MESSAGE_TEST_RECORD(I, ReqXfrEnd)
    MESSAGE_TEST_RECORD(I, ReqXfrData)
    MESSAGE_TEST_RECORD(I, ReqXfrBegin)
    MESSAGE_TEST_RECORD(I, QryInfo)
    MESSAGE_TEST_RECORD(I, RpyChecksum)
    MESSAGE_TEST_RECORD(I, AckMemWrite)
    MESSAGE_TEST_RECORD(I, AckMemDump)
    MESSAGE_TEST_RECORD(I, AckReset)
    MESSAGE_TEST_RECORD(I, AckErase)
    MESSAGE_TEST_RECORD(I, AckXfrEnd)
    MESSAGE_TEST_RECORD(I, AckXfrData)
    MESSAGE_TEST_RECORD(I, AckXfrBegin)
    MESSAGE_TEST_RECORD(I, RpyInfo)
};

class UIRecorder final : public U::CUIBase
{
public:
    using CUIBase::CUIBase;
    std::vector<Received> received;

    MESSAGE_TEST_RECORD(U, ReqProgress)
    MESSAGE_TEST_RECORD(U, ReqText)
    MESSAGE_TEST_RECORD(U, QryInfo)
    MESSAGE_TEST_RECORD(U, ReqEnd)
    MESSAGE_TEST_RECORD(U, ReqBegin)
    MESSAGE_TEST_RECORD(U, RpyInfo)
    MESSAGE_TEST_RECORD(U, AckEnd)
    MESSAGE_TEST_RECORD(U, AckBegin)
};

#undef MESSAGE_TEST_RECORD

using Bytes = std::vector<uint8_t>;

// Parentheses matter here: they select the count-and-value constructor, so Repeat(3, 0xFF) is FF
// FF FF.
inline Bytes Repeat(size_t count, uint8_t value) { return Bytes(count, value); }

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

using TestSupport::MakeFrame;

// The payload of a frame (between header and CRC).
inline std::vector<uint8_t> PayloadOf(const std::vector<uint8_t>& frame)
{
    // Eighteen is the 16-byte header plus the 2-byte CRC. A frame of exactly 18 bytes has an empty
    // payload, and a shorter one also gives an empty result; without this check its iterators
    // would cross.
    if (frame.size() < 18)
        return {};
    return {frame.begin() + 16, frame.end() - 2};
}
}
