// The checksums and the start-up check of the OS image embedded in every program.
#include "resources/Firmware.h"
#include "tarka/port/Checksum.h"
#include "update/BinFile.h"
#include "update/CabFile.h"

#include <benchmark/benchmark.h>

namespace
{
struct OsImage
{
    const uint8_t* data;
    uint32_t size;
};

OsImage TheOsImage()
{
    const auto container = Firmware::EmbeddedContainer();
    const CabFile cab(container.data(), static_cast<uint32_t>(container.size()));
    return {container.data() + cab.EntryOffset(0), cab.EntrySize(0)};
}

void BM_Crc16(benchmark::State& state)
{
    const OsImage image = TheOsImage();
    for (auto _ : state)
        benchmark::DoNotOptimize(Tarka::Port::Crc16(image.data, image.size, 0xFFFF));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * image.size);
}
BENCHMARK(BM_Crc16)->Unit(benchmark::kMicrosecond);

void BM_Sum16(benchmark::State& state)
{
    const OsImage image = TheOsImage();
    for (auto _ : state)
        benchmark::DoNotOptimize(Tarka::Port::Sum16(image.data, image.size, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * image.size);
}
BENCHMARK(BM_Sum16)->Unit(benchmark::kMicrosecond);

// What the program does before its window first shows: the table rule over the resource,
// then the image rule over the OS image (header and every section summed).
void BM_StartUpCheck(benchmark::State& state)
{
    const auto container = Firmware::EmbeddedContainer();
    const auto size = static_cast<uint32_t>(container.size());
    for (auto _ : state)
    {
        const CabFile cab(container.data(), size);
        bool valid = cab.IsValid() && cab.HoldsOsImage();
        if (valid)
            valid = BinFile(container.data() + cab.EntryOffset(0), cab.EntrySize(0)).IsValid();
        benchmark::DoNotOptimize(valid);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * TheOsImage().size);
}
BENCHMARK(BM_StartUpCheck)->Unit(benchmark::kMicrosecond);
}
