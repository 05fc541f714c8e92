// The eighteen image-transfer messages. Both directions use them; the host sends CQryInfo,
// CReqErase and the CReqXfr* messages and acts on CRpyInfo and the acknowledgements.
//
// Byte runs (CReqXfrData, CAckMemDump, CReqMemWrite) hold a count and a pointer, not a copy:
// when encoding the pointer names the caller's bytes, when decoding it points into the
// received frame and is valid only while the handler runs.
#pragma once

#include "tarka/port/MsgBase.h"

#include <array>
#include <cstdint>

namespace Tarka::Protocol::IT
{
using Tarka::Port::CBitStream;
using Tarka::Port::CMsgBase;
using Tarka::Port::CProtocolBase;

// Every acknowledgement: the result as u16; 0 means success, anything else a refusal.
class CAckBase : public CMsgBase
{
public:
    // The derived acknowledgements add no fields and do not override these two, so a change to the
    // layout here changes all five of them.
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    // Lets code that receives a CAckBase reference tell which request was answered, without a
    // cast.
    uint32_t GetMessageId() const { return m_messageId; }
    uint32_t GetResult() const { return m_result; }
    void SetResult(uint32_t result) { m_result = result; }

protected:
    // Protected, so an acknowledgement exists only as one of the derived classes, each of which
    // passes its own kId.
    CAckBase(CProtocolBase* owner, uint32_t messageId) : CMsgBase(owner), m_messageId(messageId) {}
    // Copying is protected as well, so outside code cannot slice a derived acknowledgement into a
    // bare CAckBase.
    CAckBase(const CAckBase&) = default;
    CAckBase& operator=(const CAckBase&) = default;
    // Outside code cannot delete through a CAckBase pointer; objects are destroyed as their
    // derived type.
    ~CAckBase() = default;

private:
    // Has no setter: it is fixed when the object is built and must equal the derived class's kId,
    // because the codec puts it in the header.
    uint32_t m_messageId;
    uint32_t m_result = 0;
};

// Header and trailer are the whole message; CRpyInfo brings the answer.
class CQryInfo final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 0;
    static constexpr const char* kName = "CQryInfo";
    explicit CQryInfo(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;
};

// Three memory lists. This host uses list 0, entry 0: where the update goes and the erase
// block size.
class CRpyInfo final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 1;
    static constexpr const char* kName = "CRpyInfo";
    // Fixed on both sides and not sent, so changing it breaks the layout for the other end.
    static constexpr uint32_t kListCount = 3;
    // Limits the storage and the decoding alike. A list with exactly 16 entries is still carried
    // in full.
    static constexpr uint32_t kMaxEntries = 16;

    // The members travel in this order, each as a 32-bit word, so a list of two entries takes its
    // count and six words.
    struct Entry
    {
        uint32_t address = 0;
        uint32_t second = 0; // the size in bytes of the memory at address (0: not told)
        uint32_t blockSize = 0;
    };

    explicit CRpyInfo(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    // The count as it travels; a count above 16 announces entries that are not decoded.
    uint32_t GetCount(uint32_t list) const { return list < kListCount ? m_lists[list].count : 0; }
    // The entries actually held: the count, or 0 when the count is above 16.
    uint32_t GetEntryCount(uint32_t list) const;
    // A zero entry for any list or index outside the table.
    Entry GetEntry(uint32_t list, uint32_t index) const;
    void SetCount(uint32_t list, uint32_t count);
    // Touches only the entry, as SetCount touches only the count, so the two may be called in
    // either order before Write.
    void SetEntry(uint32_t list, uint32_t index, const Entry& entry);

private:
    struct List
    {
        // May be above kMaxEntries, since Read stores what was announced; code that indexes
        // entries must use GetEntryCount instead.
        uint32_t count = 0;
        std::array<Entry, kMaxEntries> entries{};
    };
    // Held inside the object, not on the heap: 3 lists of 16 entries at 12 bytes make 576 bytes,
    // plus the three counts.
    std::array<List, kListCount> m_lists{};
};

// Opens a transfer and gives its address and length; the data messages that follow repeat neither.
class CReqXfrBegin final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 2;
    static constexpr const char* kName = "CReqXfrBegin";
    explicit CReqXfrBegin(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    int32_t GetTarget() const { return m_target; }
    uint16_t GetSelector() const { return m_selector; }
    uint32_t GetAddress() const { return m_address; }
    uint32_t GetLength() const { return m_length; }
    void SetTarget(int32_t target) { m_target = target; }
    void SetSelector(uint16_t selector) { m_selector = selector; }
    void SetAddress(uint32_t address) { m_address = address; }
    void SetLength(uint32_t length) { m_length = length; }

private:
    // Signed here, but sent in 16 bits, so keep to 0 to 0xFFFF for a value that Read returns
    // unchanged.
    int32_t m_target = 0;
    uint16_t m_selector = 0;
    uint32_t m_address = 0;
    uint32_t m_length = 0;
};

class CAckXfrBegin final : public CAckBase
{
public:
    static constexpr uint32_t kId = 3;
    static constexpr const char* kName = "CAckXfrBegin";
    // Hands id 3 to the base, whose shared Write and Read then handle this message; the other
    // plain acknowledgements do the same with their ids.
    explicit CAckXfrBegin(CProtocolBase* owner) : CAckBase(owner, kId) {}
};

// Has no address or sequence number, so the receiver can place the bytes only by the order in
// which the messages arrive.
class CReqXfrData final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 4;
    static constexpr const char* kName = "CReqXfrData";
    explicit CReqXfrData(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetCount() const { return m_count; }
    const uint8_t* GetData() const { return m_data; }
    // Stores the pointer without copying, so the bytes must stay in place until Write has run.
    // Pointer and count are set together so that they always describe the same run.
    void SetData(const uint8_t* data, uint32_t count)
    {
        m_data = data;
        m_count = count;
    }

private:
    uint32_t m_count = 0;
    // Null with a count of 0 until SetData or Read has run.
    const uint8_t* m_data = nullptr;
};

// Carries only a result and does not say how many bytes were taken; the sender must know which
// data message it belongs to.
class CAckXfrData final : public CAckBase
{
public:
    static constexpr uint32_t kId = 5;
    static constexpr const char* kName = "CAckXfrData";
    explicit CAckXfrData(CProtocolBase* owner) : CAckBase(owner, kId) {}
};

// The 16-bit byte sum of all data bytes of the transfer.
class CReqXfrEnd final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 6;
    static constexpr const char* kName = "CReqXfrEnd";
    explicit CReqXfrEnd(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint16_t GetChecksum() const { return m_checksum; }
    void SetChecksum(uint16_t checksum) { m_checksum = checksum; }

private:
    // Holds 16 bits of the sum: 300 bytes of 0xFF add up to 76500, which leaves 10964 after one
    // wrap at 65536.
    uint16_t m_checksum = 0;
};

class CAckXfrEnd final : public CAckBase
{
public:
    static constexpr uint32_t kId = 7;
    static constexpr const char* kName = "CAckXfrEnd";
    explicit CAckXfrEnd(CProtocolBase* owner) : CAckBase(owner, kId) {}
};

// Addresses memory by target and selector as the transfer does, but gives a block word and no
// length.
class CReqErase final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 8;
    static constexpr const char* kName = "CReqErase";
    explicit CReqErase(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    int32_t GetTarget() const { return m_target; }
    uint16_t GetSelector() const { return m_selector; }
    uint32_t GetBlock() const { return m_block; }
    void SetTarget(int32_t target) { m_target = target; }
    void SetSelector(uint16_t selector) { m_selector = selector; }
    void SetBlock(uint32_t block) { m_block = block; }

private:
    int32_t m_target = 0;
    uint16_t m_selector = 0;
    uint32_t m_block = 0;
};

class CAckErase final : public CAckBase
{
public:
    static constexpr uint32_t kId = 9;
    static constexpr const char* kName = "CAckErase";
    explicit CAckErase(CProtocolBase* owner) : CAckBase(owner, kId) {}
};

// No fields: it cannot name an image or an address, unlike the reboot and boot requests of the
// control protocol.
class CReqReset final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 10;
    static constexpr const char* kName = "CReqReset";
    explicit CReqReset(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;
};

class CAckReset final : public CAckBase
{
public:
    static constexpr uint32_t kId = 11;
    static constexpr const char* kName = "CAckReset";
    explicit CAckReset(CProtocolBase* owner) : CAckBase(owner, kId) {}
};

// Two one-byte fields and two words; the words have 7-bit forms.
class CReqChecksum final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 12;
    static constexpr const char* kName = "CReqChecksum";
    explicit CReqChecksum(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    int32_t GetTarget() const { return m_target; }
    // Signed here, while the other requests use uint16_t. Read fills it from one byte, so a
    // decoded selector is 0 to 255.
    int16_t GetSelector() const { return m_selector; }
    uint32_t GetAddress() const { return m_address; }
    uint32_t GetLength() const { return m_length; }
    void SetTarget(int32_t target) { m_target = target; }
    void SetSelector(int16_t selector) { m_selector = selector; }
    void SetAddress(uint32_t address) { m_address = address; }
    void SetLength(uint32_t length) { m_length = length; }

private:
    // Travels in a single byte in this message, against 16 bits elsewhere, so only 0 to 255 come
    // back unchanged.
    int32_t m_target = 0;
    int16_t m_selector = 0;
    uint32_t m_address = 0;
    uint32_t m_length = 0;
};

// Not a CAckBase, because its result is one byte wide and a checksum word follows it.
class CRpyChecksum final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 13;
    static constexpr const char* kName = "CRpyChecksum";
    explicit CRpyChecksum(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    int32_t GetResult() const { return m_result; }
    uint32_t GetChecksum() const { return m_checksum; }
    void SetResult(int32_t result) { m_result = result; }
    void SetChecksum(uint32_t checksum) { m_checksum = checksum; }

private:
    int32_t m_result = 0;
    // Has 32 bits, while CReqXfrEnd carries a 16-bit sum, so the two values are not directly
    // interchangeable.
    uint32_t m_checksum = 0;
};

// Same fields, widths and order as CReqXfrBegin; only the id tells the two apart on the wire.
class CReqMemDump final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 14;
    static constexpr const char* kName = "CReqMemDump";
    explicit CReqMemDump(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    int32_t GetTarget() const { return m_target; }
    uint16_t GetSelector() const { return m_selector; }
    uint32_t GetAddress() const { return m_address; }
    uint32_t GetLength() const { return m_length; }
    void SetTarget(int32_t target) { m_target = target; }
    void SetSelector(uint16_t selector) { m_selector = selector; }
    void SetAddress(uint32_t address) { m_address = address; }
    void SetLength(uint32_t length) { m_length = length; }

private:
    int32_t m_target = 0;
    uint16_t m_selector = 0;
    uint32_t m_address = 0;
    uint32_t m_length = 0;
};

// The result comes with the bytes that were read. A handler that needs them after it returns must
// copy them.
class CAckMemDump final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 15;
    static constexpr const char* kName = "CAckMemDump";
    explicit CAckMemDump(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    int32_t GetResult() const { return m_result; }
    uint32_t GetCount() const { return m_count; }
    const uint8_t* GetData() const { return m_data; }
    void SetResult(int32_t result) { m_result = result; }
    void SetData(const uint8_t* data, uint32_t count)
    {
        m_data = data;
        m_count = count;
    }

private:
    int32_t m_result = 0;
    // The number of bytes in this message, which need not be taken as equal to the length asked
    // for in CReqMemDump.
    uint32_t m_count = 0;
    const uint8_t* m_data = nullptr;
};

// The fourth word travels exactly when the local protocol object's version (not the
// received header's) is 1 or higher.
class CReqMemWrite final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 16;
    static constexpr const char* kName = "CReqMemWrite";
    explicit CReqMemWrite(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    // Public so that a handler can tell a length of 0 that was sent from one that did not travel,
    // as GetLength returns 0 for both after Read.
    bool HasLength() const;
    int32_t GetTarget() const { return m_target; }
    uint16_t GetSelector() const { return m_selector; }
    uint32_t GetAddress() const { return m_address; }
    uint32_t GetLength() const { return m_length; }
    uint32_t GetCount() const { return m_count; }
    const uint8_t* GetData() const { return m_data; }
    void SetTarget(int32_t target) { m_target = target; }
    void SetSelector(uint16_t selector) { m_selector = selector; }
    void SetAddress(uint32_t address) { m_address = address; }
    void SetLength(uint32_t length) { m_length = length; }
    // Leaves m_length alone; a sender whose owner has version 1 must also call SetLength, or the
    // word goes out as 0.
    void SetData(const uint8_t* data, uint32_t count)
    {
        m_data = data;
        m_count = count;
    }

private:
    int32_t m_target = 0;
    uint16_t m_selector = 0;
    uint32_t m_address = 0;
    // Separate from m_count, which always travels and gives the size of the run in this message.
    uint32_t m_length = 0;
    uint32_t m_count = 0;
    const uint8_t* m_data = nullptr;
};

// Adds a 32-bit length to the result, so a handler gets both from this one message.
class CAckMemWrite final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 17;
    static constexpr const char* kName = "CAckMemWrite";
    explicit CAckMemWrite(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    int32_t GetResult() const { return m_result; }
    uint32_t GetLength() const { return m_length; }
    void SetResult(int32_t result) { m_result = result; }
    void SetLength(uint32_t length) { m_length = length; }

private:
    int32_t m_result = 0;
    uint32_t m_length = 0;
};
}
