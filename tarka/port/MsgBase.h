// Base of every message class: a small value object built on the stack for one encode or
// decode, framed by the port of its owning protocol object.
//
// Decoding never reads past the stream's size (the received frame): a field, count, text or
// byte run that runs past the end marks the message malformed, Read then returns 0 and the
// dispatchers drop the message. Encoding likewise never writes past the stream's size: a
// message that does not fit returns 0 from Write and leaves the stream empty, so that Send
// refuses it instead of sending a torn frame.
#pragma once

#include "tarka/port/BitStream.h"
#include "tarka/port/MsgHeader.h"
#include "tarka/port/ProtocolBase.h"

#include <cstdint>
#include <string_view>

namespace Tarka::Port
{
class CMsgBase
{
public:
    // The longest text a text field carries on the wire.
    static constexpr uint32_t kMaxStringLength = 33;

    explicit CMsgBase(CProtocolBase* owner) : m_owner(owner) {}

    // Returns the frame length in bytes, 0 when the message did not fit the stream.
    virtual uint32_t Write(CBitStream& stream) = 0;
    // The stream stands after the header. Returns GetPos() / 8 after the trailer, or 0 when
    // the message is malformed (for a strict owner also when the frame goes on past it).
    virtual uint32_t Read(CBitStream& stream) = 0;

    CProtocolBase* GetOwner() const { return m_owner; }
    bool IsMalformed() const { return m_malformed; }

protected:
    CMsgBase(const CMsgBase&) = default;
    CMsgBase& operator=(const CMsgBase&) = default;
    ~CMsgBase() = default;

    // Framing through the owning protocol object to its port. WriteTrailer and ReadTrailer
    // return what Write and Read return.
    void WriteHeader(CBitStream& stream, uint32_t messageId, bool* sevenBit = nullptr);
    uint32_t WriteTrailer(CBitStream& stream);
    void ReadHeader(CBitStream& stream, uint32_t messageId, MsgHeader* header = nullptr);
    uint32_t ReadTrailer(CBitStream& stream);

    // A 32-bit length, then that many bytes of the text without terminator; the length is
    // the text's, capped at 33.
    void WriteString(CBitStream& stream, std::string_view text);
    // Reads the length L, stores min(L, capacity - 1) bytes and a terminating zero, and
    // consumes all L bytes of the field.
    void ReadString(CBitStream& stream, char* buffer, uint32_t capacity);

    // Bounded field access; see the note at the top.
    void Put8(CBitStream& stream, uint32_t value);
    void Put16(CBitStream& stream, uint32_t value);
    void Put32(CBitStream& stream, uint32_t value);
    void Put16Clean(CBitStream& stream, uint16_t value);
    void Put32Clean(CBitStream& stream, uint32_t value);
    void PutRun(CBitStream& stream, const uint8_t* data, uint32_t count);
    uint8_t Get8(CBitStream& stream);
    uint16_t Get16(CBitStream& stream);
    uint32_t Get32(CBitStream& stream);
    uint16_t Get16Clean(CBitStream& stream);
    uint32_t Get32Clean(CBitStream& stream, bool maskBytes);
    // Points into the stream's buffer at the cursor and moves past count bytes; nullptr
    // (and malformed) when they are not all there.
    const uint8_t* GetRun(CBitStream& stream, uint32_t count);

private:
    bool Room(const CBitStream& stream, uint64_t bits);

    CProtocolBase* m_owner;
    bool m_malformed = false;
};

// The dispatchers' step: decode one message of class Msg on the stack and hand it to the
// handler; a malformed message reaches no handler. Returns whether the handler ran.
template <class Msg, class Protocol>
bool DecodeAndHandle(Protocol* protocol, CBitStream& stream, void (Protocol::*handler)(const Msg&))
{
    Msg message(protocol);
    if (message.Read(stream) == 0)
        return false;
    (protocol->*handler)(message);
    return true;
}

// The name of the message class among Msgs whose id is messageId; "" when there is none.
template <class... Msgs>
const char* MessageName(uint32_t messageId)
{
    const char* name = "";
    static_cast<void>(((messageId == Msgs::kId ? (name = Msgs::kName, true) : false) || ...));
    return name;
}
}
