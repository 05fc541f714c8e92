// A loopback link with a recorder of each protocol on both ports.
#pragma once

#include "Recorders.h"
#include "support/LoopbackPort.h"

namespace MessageTest
{
// Connects two ports, puts one recorder of each protocol on both and opens the link, ready for a
// test to send from either side. Registration hands the ports pointers to the rig's own members,
// so the destructor withdraws them while those members still exist.
struct Rig
{
    explicit Rig(uint32_t itVersion = 1)
        : itHost(&link.Host(), itVersion), itInstrument(&link.Instrument(), itVersion)
    {
        for (Tarka::Port::CProtocolBase* p : Host())
            link.Host().RegisterProtocol(p);
        for (Tarka::Port::CProtocolBase* p : Instrument())
            link.Instrument().RegisterProtocol(p);
        link.Open();
    }
    ~Rig()
    {
        for (Tarka::Port::CProtocolBase* p : Host())
            link.Host().UnregisterProtocol(p);
        for (Tarka::Port::CProtocolBase* p : Instrument())
            link.Instrument().UnregisterProtocol(p);
    }

    std::vector<Tarka::Port::CProtocolBase*> Host() { return {&ctrlHost, &itHost, &uiHost}; }
    std::vector<Tarka::Port::CProtocolBase*> Instrument()
    {
        return {&ctrlInstrument, &itInstrument, &uiInstrument};
    }

    // Everything any recorder received, in order of protocol and side.
    std::vector<Received> AllReceived() const
    {
        // Arrival order survives only within one recorder; messages of different protocols or
        // sides are grouped, not interleaved.
        std::vector<Received> all;
        for (const auto* list : {&ctrlHost.received, &itHost.received, &uiHost.received,
                                 &ctrlInstrument.received, &itInstrument.received,
                                 &uiInstrument.received})
            all.insert(all.end(), list->begin(), list->end());
        return all;
    }

    // Must stay the first member: the recorders are constructed with the addresses of its ports,
    // and reverse destruction then ends them before the link.
    TestSupport::CLoopbackLink link;
    CtrlRecorder ctrlHost{&link.Host()};
    CtrlRecorder ctrlInstrument{&link.Instrument()};
    ITRecorder itHost;
    ITRecorder itInstrument;
    UIRecorder uiHost{&link.Host()};
    UIRecorder uiInstrument{&link.Instrument()};
};
}
