// Cost of framing one 4 KB data message (encode, CRC on send, length and CRC check on
// receipt, dispatch and decode) against a bare CRC-16 over the same frame bytes. The two
// CRC passes dominate, so framing should cost about twice the bare CRC.
#include "tarka/port/Checksum.h"
#include "tarka/port/PortUSBBase.h"
#include "tarka/protocol/it/ITBase.h"
#include "tarka/protocol/it/ITMessages.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

using namespace Tarka::Port;
using namespace Tarka::Protocol::IT;

namespace
{
constexpr uint32_t kData = 4096;
// 4096 bytes of data and 22 around them make 4118; the last 2 are the CRC, which BareCrc16 leaves
// out of its buffer.
constexpr uint32_t kFrame = kData + 16 + 4 + 2;

class BenchPort final : public CPortUSBBase
{
public:
    // The stream counts in bits and the result is in bytes: a position of 32944 gives 4118.
    int SendSync(CProtocolBase*, CBitStream& s) override
    {
        return static_cast<int>(s.GetPos() / 8);
    }
    int Send(CProtocolBase*, CBitStream&) override { return 1; }
    void SetParameter(uint32_t, uint32_t) override {}
    int GetParameter(uint32_t, uint32_t*) override { return -1; }
    void Flush() override {}
    uint32_t GetMaxMessageSize() const override { return kFrame; }
    std::string GetTransportErrorText(const PortError&) const override { return {}; }
};

// Takes the decoded messages. Only the data request does anything: it adds up the byte counts,
// which FrameXfrData compares with what it sent.
class Sink final : public CITBase
{
public:
    explicit Sink(CPortBase* port) : CITBase(port, 1) {}
    void OnReqXfrData(const CReqXfrData& m) override
    {
        benchmark::DoNotOptimize(m.GetData());
        received += m.GetCount();
    }
    void OnReqChecksum(const CReqChecksum&) override {}
    void OnReqMemWrite(const CReqMemWrite&) override {}
    void OnReqMemDump(const CReqMemDump&) override {}
    void OnReqReset(const CReqReset&) override {}
    void OnReqErase(const CReqErase&) override {}
    void OnReqXfrEnd(const CReqXfrEnd&) override {}
    void OnReqXfrBegin(const CReqXfrBegin&) override {}
    void OnQryInfo(const CQryInfo&) override {}
    void OnRpyChecksum(const CRpyChecksum&) override {}
    void OnAckMemWrite(const CAckMemWrite&) override {}
    void OnAckMemDump(const CAckMemDump&) override {}
    void OnAckReset(const CAckReset&) override {}
    void OnAckErase(const CAckErase&) override {}
    void OnAckXfrEnd(const CAckXfrEnd&) override {}
    void OnAckXfrData(const CAckXfrData&) override {}
    void OnAckXfrBegin(const CAckXfrBegin&) override {}
    void OnRpyInfo(const CRpyInfo&) override {}
    uint64_t received = 0;
};

std::vector<uint8_t> Payload()
{
    std::vector<uint8_t> data(kData);
    // Cut to a byte, the values run 7, 138, 13 and so on; as 131 is odd, all 256 values occur
    // before the pattern repeats.
    for (uint32_t k = 0; k < kData; ++k)
        data[k] = static_cast<uint8_t>(k * 131 + 7);
    return data;
}

void FrameXfrData(benchmark::State& state)
{
    BenchPort port;
    Sink sink(&port);
    port.RegisterProtocol(&sink);
    const std::vector<uint8_t> data = Payload();
    std::vector<uint8_t> buffer(kFrame);
    for (auto _ : state)
    {
        // A fresh stream each round starts again at the front of the same buffer, so allocation
        // stays out of the timing. Stream sizes are in bits, hence the factor 8 here and on
        // receipt.
        CBitStream out(buffer.data(), kFrame * 8);
        CReqXfrData message(&sink);
        message.SetData(data.data(), kData);
        const uint32_t length = message.Write(out);
        CBitStream in(buffer.data(), length * 8);
        if (port.ReceiveMessage(in) != 0)
            state.SkipWithError("frame rejected");
    }
    // Catches frames that were accepted but whose data never reached the sink, or reached it with
    // another count; the timing would then be of less work than claimed.
    if (sink.received != uint64_t{kData} * static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("data not decoded");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData);
    port.UnregisterProtocol(&sink);
}
BENCHMARK(FrameXfrData);

void BareCrc16(benchmark::State& state)
{
    const std::vector<uint8_t> data = Payload();
    // Holds 4116 bytes: 20 ahead of the data, left at zero, then the 4096 of payload, which end
    // exactly at the buffer's end.
    std::vector<uint8_t> frame(kFrame - 2);
    std::copy(data.begin(), data.end(), frame.begin() + 20);
    for (auto _ : state)
    {
        // Handing over the pointer and the result keeps the compiler from dropping the checksum as
        // unused.
        benchmark::DoNotOptimize(frame.data());
        benchmark::DoNotOptimize(Crc16(frame.data(), frame.size(), 0xFFFF));
    }
    // Counts the payload alone, not the 4116 bytes summed, so that the rate compares directly with
    // that of FrameXfrData.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData);
}
BENCHMARK(BareCrc16);
}
