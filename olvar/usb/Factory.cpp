#include "olvar/usb/Factory.h"

#include <atomic>
#include <new>

#include "olvar/usb/StreamDuplex.h"
#include "olvar/usb/USBMan.h"
#include "platform/Trace.h"

namespace Olvar::USB
{
namespace
{
std::atomic<CFactory*> g_factory{nullptr};
}

CFactory::CFactory(wxEvtHandler* sink, int32_t id, const Timing& timing) : CEventHandlerEx(id)
{
    SetChainHead(sink);
    g_factory = this;
    m_manager = std::make_unique<CUSBMan>(this, SlotCount, timing);
    m_manager->ScheduleRefresh();
}

CFactory::~CFactory()
{
    m_manager.reset();
    CFactory* self = this;
    g_factory.compare_exchange_strong(self, nullptr);
}

const Timing& CFactory::GetTiming() const { return m_manager->GetTiming(); }

CFactory* CFactory::Get()
{
    return g_factory;
}

void CFactory::DeviceArrived(int slot)
{
    CEvent event(EVT_DEVICE_ARRIVED, slot);
    Post(event);
}

void CFactory::DeviceRemoved(int slot)
{
    CEvent event(EVT_DEVICE_REMOVED, slot);
    Post(event);
}

void CFactory::Error(const USBResult* result)
{
    // The result travels along, so that a front end tells the failures apart by their code.
    // The listener thread reports here too: memory running out must not end it with the
    // program.
    try
    {
        CResultEvent event(EVT_DEVICE_ERROR, -1);
        event.SetText(GetResultText(result ? *result : USBResult{}));
        if (result)
            event.SetResult(*result);
        Post(event);
    }
    catch (const std::bad_alloc&)
    {
        Platform::Trace("CFactory::Error: out of memory; the failure is not reported");
    }
}

CStreamDuplex* CFactory::CreateStream(const USBDeviceFilter& filter, wxEvtHandler* port,
                                      int32_t id, bool passive)
{
    // Every slot that holds a device is looked at: comparing the slot index with the number of
    // known devices would miss a device in a higher slot after lower ones have left.
    for (int slot = 0; slot < m_manager->GetSlotCount(); ++slot)
    {
        const USBDeviceInfo* info = m_manager->GetDeviceInfo(slot);
        if (info && filter.Matches(*info) && !info->excluded &&
            !m_manager->IsPortOpen(info->slotIndex))
            return new CStreamDuplex(this, info->slotIndex, port, id);
    }
    if (passive)
        return nullptr;
    return new CStreamDuplex(this, filter, port, id);
}

void CFactory::ExcludeDevice(int slot)
{
    m_manager->ExcludeDevice(slot, true);
}
}
