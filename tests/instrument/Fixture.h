// A virtual bus on the instant timeline, one instrument and the test host.
#pragma once

#include "HostRig.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "resources/Firmware.h"
#include "tarka/protocol/ctrl/CtrlMessages.h"

#include <gtest/gtest.h>

namespace InstrumentTest
{
using Backends::Virtual::CVirtualBus;
using Backends::Virtual::Timeline;
using Instrument::CVirtualInstrument;
using Instrument::RunningImage;
using Instrument::Settings;

class InstrumentFixture : public ::testing::Test
{
protected:
    void PlugIn(Settings settings = Settings())
    {
        synth = CVirtualInstrument::Plug(bus, std::move(settings));
        bus.Settle();
    }

    // Plugs in and opens it for transfers.
    void Connect(Settings settings = Settings())
    {
        PlugIn(std::move(settings));
        ASSERT_EQ(host.Open(synth->Path()), 0);
    }

    // A reboot request, which gets no answer; then the instrument back, opened again.
    void Reboot(uint32_t imageKind)
    {
        Tarka::Protocol::Ctrl::CReqReboot reboot(&host.Ctrl(), imageKind);
        EXPECT_TRUE(host.Exchange(reboot).empty());
        ASSERT_TRUE(host.FollowReboot(*synth));
    }

    std::vector<Reply> Ask(Tarka::Port::CMsgBase& message) { return host.Exchange(message); }

    static std::span<const uint8_t> Container() { return Firmware::EmbeddedContainer(); }

    CVirtualBus bus{Timeline::Instant};
    CHost host{bus};
    std::shared_ptr<CVirtualInstrument> synth;
};
}
