#include "tarka/port/PortBase.h"

#include "tarka/port/ProtocolBase.h"

namespace Tarka::Port
{
CPortBase::CPortBase()
{
    for (CProtocolBase*& entry : m_protocols)
        entry = CProtocolDummy::Get();
}

CPortBase::~CPortBase() = default;

uint32_t CPortBase::RegisterProtocol(CProtocolBase* protocol)
{
    const uint32_t id = protocol->GetProtocolId();
    // An id outside the table is outside the contract; it must not write past the table.
    if (id < kProtocolCount)
        m_protocols[id] = protocol;
    return id;
}

uint32_t CPortBase::UnregisterProtocol(CProtocolBase* protocol)
{
    const uint32_t id = protocol->GetProtocolId();
    if (id < kProtocolCount)
        m_protocols[id] = CProtocolDummy::Get();
    return id;
}

bool CPortBase::IsRegistered(const CProtocolBase* protocol) const
{
    for (const CProtocolBase* entry : m_protocols)
    {
        if (entry == protocol)
            return true;
    }
    return false;
}

CProtocolBase* CPortBase::GetProtocol(uint32_t protocolId) const
{
    return protocolId < kProtocolCount ? m_protocols[protocolId] : nullptr;
}

// The table is read afresh for every id: a handler may register or unregister objects
// (a protocol object destroyed in a handler unregisters itself).
void CPortBase::NotifyPortOpened()
{
    for (uint32_t id = 0; id < kProtocolCount; ++id)
        m_protocols[id]->OnPortOpened();
}

void CPortBase::NotifyPortClosed()
{
    for (uint32_t id = 0; id < kProtocolCount; ++id)
        m_protocols[id]->OnPortClosed();
}

void CPortBase::NotifyError(const PortError& error)
{
    for (uint32_t id = 0; id < kProtocolCount; ++id)
        m_protocols[id]->OnError(error);
}

std::string CPortBase::GetErrorText(const PortError& error) const
{
    if (const char* text = GetPortErrorText(error.code))
        return text;
    return GetTransportErrorText(error);
}
}
