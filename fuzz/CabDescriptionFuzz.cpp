// The container description that ostrel3-cab build reads, built into a container in memory.
// Payload files are looked up in a scratch folder holding one small file, os-code.bin (the
// name the README's example uses); the container is limited to 64 KiB so that a description
// may ask for any size without the fuzzer running out of memory or time. Whatever the build
// makes must pass the table rule, and each image's header must match its checksum.
#include "tools/cab/CabTool.h"
#include "update/BinFile.h"
#include "update/CabFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
std::filesystem::path g_folder;

constexpr uint32_t kContainerLimit = 1u << 16;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/ostrel-fuzz-cab-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    g_folder = pattern;
    std::ofstream file(g_folder / "os-code.bin", std::ios::binary);
    for (int i = 0; i < 2048; ++i)
        file.put(static_cast<char>(i * 37 + 11));
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_folder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view description(reinterpret_cast<const char*>(data), size);
    std::string error;
    CabTool::BuildLimits limits;
    limits.containerSize = kContainerLimit;
    const auto container = CabTool::BuildContainer(description, g_folder, error, limits);
    if (container)
    {
        if (container->size() > kContainerLimit)
            std::abort();
        const CabFile cab(container->data(), static_cast<uint32_t>(container->size()));
        if (!cab.IsValid())
            std::abort();
        for (int i = 0; i < CabFile::kEntryCount; ++i)
        {
            if (!cab.IsPresent(i))
                continue;
            const BinFile image(container->data() + cab.EntryOffset(i), cab.EntrySize(i));
            if (!image.HeaderFits() || image.HeaderChecksum() != image.ComputedHeaderChecksum())
                std::abort();
        }
    }
    else if (error.empty())
    {
        std::abort(); // a refusal always says why
    }
    return 0;
}
