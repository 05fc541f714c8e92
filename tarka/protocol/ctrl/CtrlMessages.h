// The ten control messages. Both directions use them: the host encodes the queries and
// requests and decodes the replies, the instrument the reverse.
#pragma once

#include "tarka/port/MsgBase.h"

#include <array>
#include <cstdint>

namespace Tarka::Protocol::Ctrl
{
using Tarka::Port::CBitStream;
using Tarka::Port::CMsgBase;
using Tarka::Port::CProtocolBase;

// Image kinds of CReqReboot and CQryVersionSpec.
constexpr uint32_t kImageOS = 0;
// IsUpdateLoaderRunning compares the reported kind with this value, so CRpyVersion uses the same
// numbering as the reboot and version requests.
constexpr uint32_t kImageUpdateLoader = 4;

// Has no fields of its own: the message id alone tells the instrument what is wanted, and the
// answer is CRpyVersion.
class CQryVersion final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 0;
    static constexpr const char* kName = "CQryVersion";
    explicit CQryVersion(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;
};

// Eight fields; the host interprets only the fourth, imageKind. The others are carried as
// they come (by their place in the message).
class CRpyVersion final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 1;
    static constexpr const char* kName = "CRpyVersion";
    // Sizes both the width table and the value array, so the two stay in step. The widths add up
    // to 112 bits, 14 bytes of fields.
    static constexpr unsigned kFieldCount = 8;
    // Counted from zero, so 3 is the fourth field. Its entry in kFieldBits is 8, which limits the
    // image kind to 0 to 255 on the wire.
    static constexpr unsigned kImageKindField = 3;
    // Wire width in bits of each field.
    static constexpr std::array<unsigned, kFieldCount> kFieldBits = {8, 8, 16, 8, 8, 16, 16, 32};

    explicit CRpyVersion(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    // An index of 8 or more gives 0, which a caller cannot tell from a field that really holds 0.
    uint32_t GetField(unsigned index) const { return index < kFieldCount ? m_fields[index] : 0; }
    void SetField(unsigned index, uint32_t value);
    // Needs no range check, because the constant index 3 is below the field count of 8.
    uint32_t GetImageKind() const { return m_fields[kImageKindField]; }
    void SetImageKind(uint32_t kind) { SetField(kImageKindField, kind); }
    // The fields start at zero, which equals kImageOS, so this is false until Read or a setter has
    // stored kind 4.
    bool IsUpdateLoaderRunning() const { return GetImageKind() == kImageUpdateLoader; }

private:
    std::array<uint32_t, kFieldCount> m_fields{};
};

// Carries no list of protocols to ask about; CRpyProtocol answers with the whole table at once.
class CQryProtocol final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 2;
    static constexpr const char* kName = "CQryProtocol";
    explicit CQryProtocol(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;
};

// The protocols the instrument speaks, with their versions. Pairs travel in id order.
class CRpyProtocol final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 3;
    static constexpr const char* kName = "CRpyProtocol";
    // Valid ids are 0 to 14. The image-transfer protocol, id 2, is looked up with IsSupported(2)
    // and GetVersion(2).
    static constexpr uint32_t kProtocolCount = 15;

    explicit CRpyProtocol(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    // The range test must come first: it short-circuits, so an id of 15 or more never indexes the
    // array.
    bool IsSupported(uint32_t id) const { return id < kProtocolCount && m_supported[id]; }
    // Ask IsSupported first. A 0 from here may be a real version, since image transfer accepts
    // version 0, or just an id outside the table.
    uint32_t GetVersion(uint32_t id) const { return id < kProtocolCount ? m_versions[id] : 0; }
    // Ids of 15 or more are ignored.
    void SetSupported(uint32_t id, uint32_t version);
    void ClearSupported(uint32_t id);

private:
    // Runs parallel to m_versions, with the protocol id as the index of both. The flag is needed
    // because no version number is reserved for "not supported".
    std::array<bool, kProtocolCount> m_supported{};
    std::array<uint32_t, kProtocolCount> m_versions{};
};

// Always sent as imageKind AND 0x7F; decoded as the full byte.
class CReqReboot final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 4;
    static constexpr const char* kName = "CReqReboot";
    // Without a second argument the request names kImageOS; going to the update loader takes an
    // explicit kImageUpdateLoader.
    explicit CReqReboot(CProtocolBase* owner, uint32_t imageKind = kImageOS)
        : CMsgBase(owner), m_imageKind(imageKind)
    {
    }
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetImageKind() const { return m_imageKind; }
    void SetImageKind(uint32_t kind) { m_imageKind = kind; }

private:
    // Held as given, with all 32 bits; the mask applies only on sending. A kind of 0x84 stays 0x84
    // here but travels as 0x04, while kImageUpdateLoader, 4, passes unchanged.
    uint32_t m_imageKind;
};

// Names a start address, where CReqReboot names an image kind.
class CReqBoot final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 5;
    static constexpr const char* kName = "CReqBoot";
    explicit CReqBoot(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetAddress() const { return m_address; }
    void SetAddress(uint32_t address) { m_address = address; }

private:
    uint32_t m_address = 0;
};

// The answer, CRpyVersionSpec, has no image kind among its fields, so the asker must remember
// which kind it asked about and match the reply to it.
class CQryVersionSpec final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 6;
    static constexpr const char* kName = "CQryVersionSpec";
    explicit CQryVersionSpec(CProtocolBase* owner, uint32_t imageKind = kImageOS)
        : CMsgBase(owner), m_imageKind(imageKind)
    {
    }
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetImageKind() const { return m_imageKind; }
    void SetImageKind(uint32_t kind) { m_imageKind = kind; }

private:
    uint32_t m_imageKind;
};

// Status 3 means the instrument has no version for the image asked for; version and build
// are then meaningless.
class CRpyVersionSpec final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 7;
    static constexpr const char* kName = "CRpyVersionSpec";
    // Test GetStatus against this before using GetVersion or GetBuild.
    static constexpr uint32_t kStatusNoVersion = 3;

    explicit CRpyVersionSpec(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetStatus() const { return m_status; }
    uint16_t GetVersion() const { return m_version; }
    uint16_t GetBuild() const { return m_build; }
    void SetStatus(uint32_t status) { m_status = status; }
    void SetVersion(uint16_t version) { m_version = version; }
    void SetBuild(uint16_t build) { m_build = build; }

private:
    // A new reply starts as "no version", with 0xFFFF in both numbers, so one that was never
    // filled in does not pass for version 0, build 0.
    uint32_t m_status = kStatusNoVersion;
    uint16_t m_version = 0xFFFF;
    uint16_t m_build = 0xFFFF;
};

// The acknowledgement, CAckSetSerial, holds a result but not the serial, so the sender has to keep
// the value it sent if it needs it afterwards.
class CReqSetSerial final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 8;
    static constexpr const char* kName = "CReqSetSerial";
    explicit CReqSetSerial(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetSerial() const { return m_serial; }
    void SetSerial(uint32_t serial) { m_serial = serial; }

private:
    uint32_t m_serial = 0;
};

class CAckSetSerial final : public CMsgBase
{
public:
    static constexpr uint32_t kId = 9;
    static constexpr const char* kName = "CAckSetSerial";
    explicit CAckSetSerial(CProtocolBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CBitStream& stream) override;
    uint32_t Read(CBitStream& stream) override;

    uint32_t GetResult() const { return m_result; }
    void SetResult(uint32_t result) { m_result = result; }

private:
    // Is 0 before any Read or SetResult, so a 0 alone does not prove that an answer arrived.
    uint32_t m_result = 0;
};
}
