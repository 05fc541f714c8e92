// Frames from the instrument, received by the program's own objects: the USB message port's
// framing check (length, CRC, protocol id), then the update engine (control protocol), the
// image-transfer driver it creates and that driver's display object (user-interface
// protocol), each decoding its messages and moving through its states.
//
// The port is the program's USB message port, bound once to a device on the virtual bus that
// answers identification like an instrument and ignores everything sent to it: frames the
// host objects send are dropped at the port, and every received frame comes from the input,
// so nothing happens on another thread while an input runs. The engine, and with it the
// driver and the display object, is made afresh for each input. Its image is a small container
// of the embedded one's versions (one erase block, one data message), so that an input can
// carry a whole update and still run fast.
//
// Input: a sequence of records, each one byte op and what it needs:
//   op % 8 in 0..3  a frame: a 16-bit big-endian length n, then n bytes, received as one read
//   op % 8 == 4     the user presses Update
//   op % 8 == 5     the instrument leaves the bus and comes back (a reboot)
//   op % 8 == 6     a reply timer runs out: next byte % 3 picks engine, driver, display
//   op % 8 == 7     the transport reports an error: next byte is the port error code
#include "FuzzInput.h"
#include "Toolkit.h"

#include "app/IProgress.h"
#include "backends/virtual/VirtualBus.h"
#include "olvar/port/PortUSB.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBBackend.h"
#include "tools/cab/CabTool.h"
#include "tarka/port/BitStream.h"
#include "update/UpdateEngine.h"


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <time.h>

namespace
{
// With OSTREL_FUZZ_TRACE set, what the window would show is written to stderr (to see what an
// input does: fuzz_host_frames INPUT).
class Progress final : public IProgress
{
public:
    void SetProgress(int value) override { m_last = value; }
    void ShowMessage(const wxString& text) override { Show("message", text); }
    void ShowStatus(const wxString& text) override { Show("status", text); }
    void ShowOsVersion(const wxString& text) override { Show("OS version", text); }
    void EnableUpdate(bool enable) override { m_last = enable; }

private:
    void Show(const char* what, const wxString& text)
    {
        m_chars += text.length();
        if (m_trace)
            std::fprintf(stderr, "%s: %s\n", what, text.utf8_str().data());
    }

    bool m_trace = std::getenv("OSTREL_FUZZ_TRACE") != nullptr;
    int m_last = 0;
    size_t m_chars = 0;
};

// The device: an instrument that already runs the embedded image's version (so that an update
// seen through to the end is confirmed); bulk OUT transfers go nowhere, nothing comes back.
class SilentInstrument final : public Backends::Virtual::IDeviceModel
{
public:
    Backends::Virtual::DeviceIdentity Identity() const override
    {
        return Backends::Virtual::DeviceIdentity::Instrument(7, 0, 314, 370, 4096);
    }
    void OnBulkOut(const std::vector<uint8_t>&) override {}
};

// The program's port, with the writes dropped before they reach the stream.
class Port final : public Olvar::Port::CPortUSB
{
public:
    using CPortUSB::CPortUSB;
    int Send(Tarka::Port::CProtocolBase*, Tarka::Port::CBitStream&) override { return ++m_ticket; }
    int SendSync(Tarka::Port::CProtocolBase*, Tarka::Port::CBitStream& stream) override
    {
        return static_cast<int>(stream.GetPos() / 8);
    }

private:
    int m_ticket = 0;
};

// The image-transfer driver pauses after each erase for the flash's sake; here the pause only
// costs time, so sleeps on the main thread return at once while an input runs.
thread_local bool t_instantSleep = false;

Port* g_port = nullptr;
std::vector<uint8_t> g_image;
}

extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining)
{
    if (t_instantSleep)
        return 0;
    return clock_nanosleep(CLOCK_MONOTONIC, 0, request, remaining);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxEventLoop& loop = StartToolkitOnce();

    static auto bus = std::make_shared<Backends::Virtual::CVirtualBus>(Backends::Virtual::Timeline::Instant);
    Olvar::USB::SetBackend(bus);
    bus->Plug(std::make_shared<SilentInstrument>());
    static wxEvtHandler sink;
    static Olvar::USB::CFactory factory(&sink, -1);
    static Port port(&factory, Olvar::USB::USBDeviceFilter{{7}, 0}, &sink, false);
    g_port = &port;

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!port.IsConnected() && std::chrono::steady_clock::now() < end)
    {
        wxTheApp->ProcessPendingEvents();
        while (loop.Pending())
            loop.Dispatch();
        loop.DispatchTimeout(5);
    }
    wxTheApp->ProcessPendingEvents();
    if (!port.IsConnected())
    {
        std::fprintf(stderr, "the virtual instrument was not opened\n");
        std::abort();
    }
    std::string error;
    auto image = CabTool::BuildContainer("image 0\nversion 314\nbuild 370\nsection CODE\naddress 0x30000400\n"
                                         "size 2048\nstored plain\npayload generated 1\n",
                                         ".", error);
    if (!image)
        std::abort();
    g_image = std::move(*image);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Input in(data, size);
    Progress progress;
    t_instantSleep = true;
    {
        // As the program starts: the engine, its image check, then the instrument arrives and
        // the engine asks for its versions.
        CUpdateEngine engine(&progress, g_port);
        const auto imageSize = static_cast<uint32_t>(g_image.size());
        if (!engine.CheckImage(g_image.data(), imageSize))
            std::abort();
        g_port->NotifyPortOpened();

        while (!in.Empty())
        {
            const uint8_t op = in.Byte();
            switch (op % 8)
            {
            case 4:
                engine.StartUpdate(g_image.data(), imageSize);
                break;
            case 5:
                g_port->NotifyPortClosed();
                g_port->NotifyPortOpened();
                break;
            case 6: {
                const uint8_t which = in.Byte() % 3;
                CITProtocol* driver = const_cast<CITProtocol*>(engine.GetDriver());
                if (which == 0)
                    engine.OnTimeout();
                else if (which == 1 && driver)
                    driver->OnTimeout();
                else if (which == 2 && driver && driver->GetDisplay())
                    const_cast<Olvar::Protocol::UI::CUIProtocol*>(driver->GetDisplay())->OnTimeout();
                break;
            }
            case 7:
                g_port->NotifyError({in.Byte(), 0});
                break;
            default: {
                // An exactly sized copy, so that a read past the frame is caught.
                const std::vector<uint8_t> frame = in.Take(in.Word());
                auto bytes = std::make_unique<uint8_t[]>(frame.size());
                std::copy(frame.begin(), frame.end(), bytes.get());
                Tarka::Port::CBitStream stream(bytes.get(), static_cast<uint32_t>(frame.size() * 8));
                if (const uint32_t code = g_port->ReceiveMessage(stream))
                    g_port->NotifyError({code, 0});
                break;
            }
            }
        }
    }
    t_instantSleep = false;
    return 0;
}
