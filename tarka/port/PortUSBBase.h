// The frame format of the USB link: a 16-byte header (length, protocol id, version, message
// id, all big-endian 32-bit words), the payload and a CRC-16 over everything before it.
#pragma once

#include "tarka/port/PortBase.h"

namespace Tarka::Port
{
class CPortUSBBase : public CPortBase
{
public:
    static constexpr uint32_t kHeaderSize = 16;
    static constexpr uint32_t kTrailerSize = 2;
    static constexpr uint32_t kMinFrameSize = kHeaderSize + kTrailerSize;

    uint32_t ReceiveMessage(CBitStream& stream) override;
    uint32_t GetHeaderSize() const override;
    uint32_t GetTrailerSize() const override;
    int GetPendingSize() const override;
    uint32_t GetMaxMessageSize() const override;
    void ReadHeader(CProtocolBase* protocol, CBitStream& stream, uint32_t messageId,
                    MsgHeader* header) override;
    void WriteHeader(CProtocolBase* protocol, CBitStream& stream, uint32_t messageId,
                     bool* sevenBit) override;
    uint16_t ReadTrailer(CProtocolBase* protocol, CBitStream& stream) override;
    void WriteTrailer(CProtocolBase* protocol, CBitStream& stream) override;

protected:
    MsgHeader m_header; // of the frame being dispatched; overwritten by the next one
};
}
