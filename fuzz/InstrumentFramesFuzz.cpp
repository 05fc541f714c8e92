// Frames from the host, received by the virtual instrument: its framing check, then its
// control, image-transfer and user-interface sides with the update loader's rules, the flash
// and display models and the reboots they ask for.
//
// Input: one byte picks the scenario (the instrument's settings, with a flash region of at
// most two erase blocks) and whether it starts in
// its OS or its update loader; then records of a 16-bit big-endian length n and n bytes, each
// received as one bulk OUT transfer. A reboot the instrument asks for happens after the
// transfer that asked for it; once it has left the bus for good the rest is not delivered.
// Every frame the instrument sends must pass the host's framing check, unless its scenario
// breaks replies on purpose.
#include "FuzzInput.h"

#include "instrument/InstrumentCore.h"
#include "instrument/Scenarios.h"
#include "tarka/port/Checksum.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace
{
class Output final : public Instrument::ICoreOutput
{
public:
    explicit Output(bool checkFrames) : m_checkFrames(checkFrames) {}

    void SendFrame(std::vector<uint8_t> frame, std::chrono::milliseconds) override
    {
        if (m_checkFrames && !WellFramed(frame))
        {
            std::fprintf(stderr, "the instrument sent a frame the host cannot take (%zu bytes)\n", frame.size());
            std::abort();
        }
    }
    void Reboot(Instrument::RunningImage image) override { reboot = image; }
    void LeaveForGood() override { gone = true; }
    // A fault's replug ends the session this input drives, as a pulled cable does.
    void Replug() override { gone = true; }
    void StatusChanged() override {}

    std::optional<Instrument::RunningImage> reboot;
    bool gone = false;

private:
    static bool WellFramed(const std::vector<uint8_t>& frame)
    {
        if (frame.size() < 18)
            return false;
        const uint32_t length = uint32_t{frame[0]} << 24 | uint32_t{frame[1]} << 16 | uint32_t{frame[2]} << 8 | frame[3];
        if (length != frame.size())
            return false;
        const uint16_t crc = static_cast<uint16_t>(frame[length - 2] << 8 | frame[length - 1]);
        return crc == Tarka::Port::Crc16(frame.data(), length - 2, 0xFFFF);
    }

    bool m_checkFrames;
};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Input in(data, size);
    const uint8_t setup = in.Byte();
    const auto scenarios = Instrument::ScenarioList();
    Instrument::Settings settings = *Instrument::FindScenario(scenarios[(setup & 0x7F) % scenarios.size()].name);
    // Two erase blocks of flash: the scenario's megabyte would cost more than the rest of an
    // input, and the loader's rules are the same at any size.
    settings.regionBlocks = std::min<uint32_t>(settings.regionBlocks, 2);
    Output output(settings.faults.empty());
    Instrument::CInstrumentCore core(std::move(settings), Instrument::Delays{});
    core.SetOutput(&output);
    core.Boot((setup & 0x80) ? Instrument::RunningImage::Loader : Instrument::RunningImage::OS);

    while (!in.Empty() && !output.gone)
    {
        core.Receive(in.Take(in.Word()));
        if (output.reboot)
        {
            const Instrument::RunningImage image = *output.reboot;
            output.reboot.reset();
            core.Boot(image);
        }
    }
    return 0;
}
