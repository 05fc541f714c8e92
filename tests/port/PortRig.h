// The whole USB stack below the protocols, for the port and stream tests: a virtual bus, the
// real device factory with its manager and I/O threads, USB message ports on it, protocol
// objects that record what the port tells them, and an event sink that records what reaches
// the dialog's place.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/event.h>
#include <wx/evtloop.h>

#include "backends/virtual/VirtualBus.h"
#include "olvar/port/PortUSB.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/StreamDuplex.h"
#include "olvar/usb/USBMan.h"
#include "support/EventLoop.h"
#include "tarka/port/ProtocolBase.h"
#include "tests/support/Frame.h"

// For comparing what protocol objects were told (found by argument-dependent lookup).
namespace Tarka::Port
{
inline bool operator==(const PortError& a, const PortError& b)
{
    return a.code == b.code && a.detail == b.detail;
}

inline void PrintTo(const PortError& e, std::ostream* os)
{
    *os << "{" << e.code << ", " << e.detail << "}";
}
}

namespace PortTest
{
using namespace Olvar::USB;
using namespace Backends::Virtual;
using namespace std::chrono_literals;
using Olvar::Port::CPortUSB;
using Olvar::Port::CPortUSBEvent;
using Tarka::Port::CBitStream;
using Tarka::Port::MsgHeader;
using Tarka::Port::PortError;

using Bytes = std::vector<uint8_t>;

// A frame as the instrument sends it: length, protocol id, version, message id, payload, CRC.
inline Bytes MakeFrame(uint32_t protocolId, uint32_t messageId, const Bytes& payload = {})
{
    return TestSupport::MakeFrame(protocolId, 0, messageId, payload);
}

// A protocol object of any id that records every notification and every frame dispatched to it.
class CRecorder final : public Tarka::Port::CProtocolBase
{
public:
    CRecorder(Tarka::Port::CPortBase* port, uint32_t protocolId)
        : CProtocolBase(port, 0), m_protocolId(protocolId)
    {
    }

    void OnSendComplete(int ticket) override { completed.push_back(ticket); }
    void Dispatch(CBitStream&, const MsgHeader& header) override { dispatched.push_back(header); }
    void OnPortOpened() override { ++opened; }
    void OnPortClosed() override { ++closed; }
    void OnError(const PortError& error) override { errors.push_back(error); }
    uint32_t GetProtocolId() const override { return m_protocolId; }

    // A header-only message of this protocol, sent asynchronously (or synchronously).
    int SendQuery(uint32_t messageId, bool sync = false)
    {
        uint8_t buffer[64] = {};
        CBitStream stream(buffer, sizeof buffer * 8);
        WriteHeader(stream, messageId, nullptr);
        WriteTrailer(stream);
        return sync ? GetPort()->SendSync(this, stream) : Send(stream);
    }

    std::vector<int> completed;
    std::vector<MsgHeader> dispatched;
    int opened = 0;
    int closed = 0;
    std::vector<PortError> errors;

private:
    uint32_t m_protocolId;
};

// Stands where the dialog stands: the head the factory and the ports report to.
class CEventSink final : public wxEvtHandler
{
public:
    struct Record
    {
        wxEventType type;
        int id;
        int32_t value; // device events
        std::string text;
        const wxObject* object;
    };

    CEventSink()
    {
        for (wxEventType type : {wxEventType(Olvar::Port::EVT_PORT_ERROR),
                                 wxEventType(Olvar::Port::EVT_PORT_CLOSED),
                                 wxEventType(Olvar::Port::EVT_PORT_OPENED)})
            Bind(wxEventTypeTag<CPortUSBEvent>(type), [this](CPortUSBEvent& event) {
                records.push_back({event.GetEventType(), event.GetId(), -1,
                                   std::string(event.GetText().utf8_str()), event.GetEventObject()});
            });
        for (wxEventType type : {wxEventType(EVT_DEVICE_ARRIVED), wxEventType(EVT_DEVICE_REMOVED),
                                 wxEventType(EVT_DEVICE_ERROR)})
            Bind(wxEventTypeTag<CEvent>(type), [this](CEvent& event) {
                records.push_back({event.GetEventType(), event.GetId(), event.GetValue(),
                                   std::string(event.GetText().utf8_str()), event.GetEventObject()});
            });
    }

    std::vector<Record> Of(wxEventType type) const
    {
        std::vector<Record> found;
        for (const Record& record : records)
            if (record.type == type)
                found.push_back(record);
        return found;
    }
    size_t Count(wxEventType type) const { return Of(type).size(); }
    std::vector<std::string> Texts(wxEventType type) const
    {
        std::vector<std::string> texts;
        for (const Record& record : Of(type))
            texts.push_back(record.text);
        return texts;
    }

    std::vector<Record> records;
};

// The instrument as the tests plug it: product 7, mode 0, a distinctive product name.
inline DeviceIdentity Instrument(uint16_t productId = 7, uint16_t mode = 0,
                                 uint32_t messageBufferSize = 4096)
{
    DeviceIdentity identity = DeviceIdentity::Instrument(productId, mode, 0x0102, 345,
                                                         messageBufferSize);
    identity.strings[identity.productIndex] = "Ostrel 3 under test";
    return identity;
}

inline const USBDeviceFilter kInstrumentFilter{{7}, 0};

class CPortRig : public testing::Test
{
protected:
    static constexpr int32_t kFactoryId = 5;

    void SetUp() override
    {
        // One loop for the whole test: the I/O threads wake the active loop when they post, so
        // it must outlive them (a loop made and dropped per wait would race with them).
        loop = std::make_unique<wxEventLoop>();
        activeLoop = std::make_unique<wxEventLoopActivator>(loop.get());
        sink.records.clear();
        bus = std::make_shared<CVirtualBus>(Timeline::Instant);
        SetBackend(bus);
        factory = std::make_unique<CFactory>(&sink, kFactoryId);
    }

    void TearDown() override
    {
        // Newest first, as their owners would; protocol objects outlive the ports' last
        // notification.
        while (!ports.empty())
            ports.pop_back();
        recorders.clear();
        factory.reset();
        SetBackend(nullptr);
        bus.reset();
        activeLoop.reset();
        loop.reset();
    }

    CUSBMan& Manager() { return *factory->GetManager(); }

    CPortUSB& MakePort(const USBDeviceFilter& filter = kInstrumentFilter, bool passive = false)
    {
        ports.push_back(std::make_unique<CPortUSB>(factory.get(), filter, &sink, passive));
        return *ports.back();
    }

    // A protocol object registered on port.
    CRecorder& Register(CPortUSB& port, uint32_t protocolId)
    {
        recorders.push_back(std::make_unique<CRecorder>(&port, protocolId));
        port.RegisterProtocol(recorders.back().get());
        return *recorders.back();
    }

    // Plugs an echoing device and scans at once (no 250 ms wait); its arrival still travels
    // through the event loop.
    std::shared_ptr<CVirtualDevice> Plug(const DeviceIdentity& identity = Instrument())
    {
        models.push_back(std::make_shared<CEchoDevice>(identity));
        auto device = bus->Plug(models.back());
        Manager().RefreshDevices();
        return device;
    }

    void Unplug(const std::shared_ptr<CVirtualDevice>& device)
    {
        device->Unplug();
        Manager().RefreshDevices();
    }

    static bool Run(const std::function<bool()>& done) { return TestSupport::RunUntil(done, 10s); }

    std::unique_ptr<wxEventLoop> loop;
    std::unique_ptr<wxEventLoopActivator> activeLoop;
    std::shared_ptr<CVirtualBus> bus;
    CEventSink sink;
    std::unique_ptr<CFactory> factory;
    std::deque<std::unique_ptr<CPortUSB>> ports;
    std::deque<std::unique_ptr<CRecorder>> recorders;
    std::vector<std::shared_ptr<CEchoDevice>> models;
};
}
