// One bulk round trip as the program sees it: the main thread writes a 4 KB frame, the echo
// device sends it back, the completion thread hands the read to the stream, which queues it
// for the main thread; the round trip ends when the main thread has both the read and the
// write's completion. Reported: median and p99 latency (us) and frames per second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>

#include "backends/virtual/VirtualBus.h"
#include "olvar/usb/USBMan.h"

namespace
{
using namespace Olvar::USB;
using namespace Backends::Virtual;

class CNoFactory : public IFactoryCallback
{
public:
    void DeviceArrived(int) override {}
    void DeviceRemoved(int) override {}
    void Error(const USBResult*) override {}
};

// Like the real stream: every callback only queues work for the main thread.
class CQueueingStream : public IStreamCallback, public wxEvtHandler
{
public:
    void OnInterrupt(const USBResult*, const uint8_t*, uint32_t) override {}
    void OnRead(const USBResult*, const uint8_t* data, uint32_t length) override
    {
        std::vector<uint8_t> copy(data, data + length);
        CallAfter([this, copy] { readBytes += copy.size(); ++reads; });
    }
    void OnWrite(const USBResult*, uint32_t, void*, int32_t) override
    {
        CallAfter([this] { ++writes; });
    }
    void OnError(const USBResult*) override { CallAfter([this] { ++errors; }); }
    void OnClose() override {}

    size_t reads = 0, writes = 0, errors = 0, readBytes = 0;
};

// Without a running main loop nothing wakes a waiting dispatch when another thread queues
// work, so the bench polls the queue like a busy main loop would see it.
void Pump()
{
    wxTheApp->ProcessPendingEvents();
    std::this_thread::yield();
}

void BM_BulkRoundTrip4K(benchmark::State& state)
{
    static wxInitializer wx;
    if (!wx.IsOk())
    {
        state.SkipWithError("wxWidgets could not be initialised");
        return;
    }

    auto bus = std::make_shared<CVirtualBus>(Timeline::Instant);
    SetBackend(bus);
    CNoFactory factory;
    CQueueingStream stream;
    {
        CUSBMan manager(&factory, 20);
        bus->Plug(std::make_shared<CEchoDevice>());
        manager.RefreshDevices();
        manager.OpenPort(0, &stream, true);

        const std::vector<uint8_t> frame(4096, 0x5A);
        std::vector<double> latencies;
        for (auto _ : state)
        {
            const size_t reads = stream.reads, writes = stream.writes;
            const auto start = std::chrono::steady_clock::now();
            manager.WriteAsync(0, frame.data(), static_cast<uint32_t>(frame.size()), nullptr);
            while ((stream.reads == reads || stream.writes == writes) && stream.errors == 0)
                Pump();
            // The re-armed read must be out before the next frame comes back.
            while (!manager.IsReadPending(0) && stream.errors == 0)
                Pump();
            latencies.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        if (stream.errors)
            state.SkipWithError("the round trip failed");
        std::sort(latencies.begin(), latencies.end());
        if (!latencies.empty())
        {
            state.counters["median_us"] = latencies[latencies.size() / 2];
            state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        }
        state.counters["frames_per_s"] =
            benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
        manager.ClosePort(0);
    }
    SetBackend(nullptr);
}
BENCHMARK(BM_BulkRoundTrip4K)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
