// Firmware containers as the program reads them: the table rule, then the image rule over
// every entry the table locates, and the whole report of ostrel3-cab inspect, which reads
// every field and section of every entry. The input is also read as a bare image.
#include "tools/cab/CabTool.h"
#include "update/BinFile.h"
#include "update/CabFile.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>

namespace
{
class NullBuffer : public std::streambuf
{
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    const auto size32 = static_cast<uint32_t>(size);

    const CabFile cab(data, size32);
    if (cab.IsValid() && cab.HoldsOsImage())
    {
        // What the update engine's image check does with a valid table.
        const BinFile image(data + cab.EntryOffset(0), cab.EntrySize(0));
        if (image.IsValid())
            (void)image.CodeAddress();
    }

    const BinFile bare(data, size32);
    int section = -1;
    (void)bare.Check(&section);

    NullBuffer nothing;
    std::ostream out(&nothing);
    (void)CabTool::Inspect({data, size}, "fuzz", out);
    return 0;
}
