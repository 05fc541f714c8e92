#include "tarka/port/PortUSBBase.h"

#include "tarka/port/Checksum.h"
#include "tarka/port/ProtocolBase.h"

namespace Tarka::Port
{
uint32_t CPortUSBBase::ReceiveMessage(CBitStream& stream)
{
    const uint32_t received = stream.GetSize() / 8;
    // A transfer too short for header and trailer is refused before anything is read: its
    // length word could otherwise pass the size check and send the CRC look-up before the
    // start of the buffer.
    if (received < kMinFrameSize)
        return kPortBufferSizeError;
    stream.SetPos(0);
    const uint32_t length = stream.Read32();
    if (length != received)
        return kPortBufferSizeError;
    const uint32_t covered = length - kTrailerSize;
    if (stream.PeekBits(8 * covered, 16) != Crc16(stream.GetData(), covered, 0xFFFF))
        return kPortCrcError;
    const uint32_t protocolId = stream.Read32();
    if (protocolId >= kProtocolCount)
        return kPortUnknownProtocol;
    m_header.protocolId = protocolId;
    m_header.version = stream.Read32();
    m_header.messageId = stream.Read32();
    m_header.sevenBit = false;
    m_header.payloadLength = length - kMinFrameSize;
    // A copy: a handler may receive another frame on this port before it returns.
    const MsgHeader header = m_header;
    m_protocols[protocolId]->Dispatch(stream, header);
    return kPortSuccess;
}

uint32_t CPortUSBBase::GetHeaderSize() const { return kHeaderSize; }

uint32_t CPortUSBBase::GetTrailerSize() const { return kTrailerSize; }

int CPortUSBBase::GetPendingSize() const { return 0; }

uint32_t CPortUSBBase::GetMaxMessageSize() const { return 0; }

void CPortUSBBase::ReadHeader(CProtocolBase*, CBitStream&, uint32_t, MsgHeader* header)
{
    if (header)
        *header = m_header;
}

void CPortUSBBase::WriteHeader(CProtocolBase* protocol, CBitStream& stream, uint32_t messageId,
                               bool* sevenBit)
{
    stream.SetPos(32);
    stream.Write32(protocol->GetProtocolId());
    stream.Write32(protocol->GetVersion());
    stream.Write32(messageId);
    if (sevenBit)
        *sevenBit = false;
}

uint16_t CPortUSBBase::ReadTrailer(CProtocolBase*, CBitStream& stream) { return stream.Read16(); }

void CPortUSBBase::WriteTrailer(CProtocolBase*, CBitStream& stream)
{
    const uint32_t written = stream.GetPos() / 8;
    stream.PokeBits(0, written + kTrailerSize, 32);
    stream.Write16(Crc16(stream.GetData(), written, 0xFFFF));
}
}
