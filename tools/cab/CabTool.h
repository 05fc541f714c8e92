// ostrel3-cab: inspects a firmware container against the program's own rules and builds one
// from a description written by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CabTool
{
enum ExitStatus
{
    kExitValid = 0,    // inspect: both rules hold; build: written
    kExitInvalid = 1,  // inspect: a rule fails; build: the description is wrong or not writable
    kExitUsage = 2,    // bad arguments, or an input that cannot be read
};

// The instrument erases its memory for an update in blocks of this many bytes; the whole
// container is sent, and must fit the blocks the instrument offers.
constexpr uint32_t kEraseBlockSize = 65536;

// The version as the program shows it: "v3.14", and ", build 371" after an odd version.
std::string FormatVersion(uint16_t version, uint16_t build);

// Prints the table, every image it locates and the verdicts; returns kExitValid when the
// table rule and the image rule of entry 0 hold, kExitInvalid otherwise.
int Inspect(std::span<const uint8_t> bytes, std::string_view name, std::ostream& out);

// Deterministic pseudo-random bytes from a seed; with a target, adjusted so that the 32-bit
// sum of the bytes equals it. Returns nullopt when no bytes of that length reach the target.
std::optional<std::vector<uint8_t>> GeneratePayload(uint32_t seed, uint32_t length,
                                                    std::optional<uint32_t> targetSum);

// How large a built container may be: the format's own limit (its sizes and offsets are
// 32-bit) unless a caller wants less. Every size, offset and payload length of a description is
// held to it before anything is allocated, generated or read.
struct BuildLimits
{
    uint32_t containerSize = UINT32_MAX;
};

// Builds a container from a description (see README). Payload files are looked up relative
// to baseDir and must be regular files. On failure returns nullopt and sets error ("line N:
// ..."); never throws.
std::optional<std::vector<uint8_t>> BuildContainer(std::string_view description,
                                                   const std::filesystem::path& baseDir,
                                                   std::string& error,
                                                   const BuildLimits& limits = BuildLimits());

// The whole program: arguments without the program name.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
}
