/*
 * Passes framing, sending and error texts on to the object's port, naming itself as the protocol.
 * Without a port, as in the dummy, framing does nothing, ReadTrailer gives 0 and Send gives -1.
 * The notification hooks are empty here, so a derived class overrides those it needs.
 */
#include "tarka/port/ProtocolBase.h"

#include "tarka/port/PortBase.h"

namespace Tarka::Port
{
void CProtocolBase::OnSendComplete(int) {}
void CProtocolBase::OnPortOpened() {}
void CProtocolBase::OnPortClosed() {}
void CProtocolBase::OnError(const PortError&) {}

int CProtocolBase::Send(CBitStream& stream)
{
    if (!m_port)
        return -1;
    const uint64_t frameBits = uint64_t{8} * (m_port->GetHeaderSize() + m_port->GetTrailerSize());
    // The USB port asks for 8 * (16 + 2) = 144 bits; a failed WriteTrailer leaves the cursor at 0.
    if (stream.GetPos() < frameBits)
    {
        m_port->NotifyError({kPortSendFailed, 0});
        return -1;
    }
    return m_port->Send(this, stream);
}

void CProtocolBase::WriteHeader(CBitStream& stream, uint32_t messageId, bool* sevenBit)
{
    if (m_port)
        m_port->WriteHeader(this, stream, messageId, sevenBit);
}

void CProtocolBase::WriteTrailer(CBitStream& stream)
{
    if (m_port)
        m_port->WriteTrailer(this, stream);
}

void CProtocolBase::ReadHeader(CBitStream& stream, uint32_t messageId, MsgHeader* header)
{
    if (m_port)
        m_port->ReadHeader(this, stream, messageId, header);
}

uint16_t CProtocolBase::ReadTrailer(CBitStream& stream)
{
    return m_port ? m_port->ReadTrailer(this, stream) : 0;
}

std::string CProtocolBase::GetErrorText(const PortError& error) const
{
    if (m_port)
        return m_port->GetErrorText(error);
    const char* text = GetPortErrorText(error.code);
    return text ? text : "";
}

// Constant-initialised, so a port constructed during static initialisation can already point its
// table here.
constinit CProtocolDummy CProtocolDummy::s_instance;

CProtocolDummy* CProtocolDummy::Get() { return &s_instance; }

void CProtocolDummy::Dispatch(CBitStream&, const MsgHeader&) {}

uint32_t CProtocolDummy::GetProtocolId() const { return 0; }
}
