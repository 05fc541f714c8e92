// The firmware container compiled into the program. A program that links ostrel_firmware
// finds it as resource "BIN" 101 (platform/Resources.h); tests and tools may take the bytes
// directly.
#pragma once

#include <cstdint>
#include <span>

namespace Firmware
{
constexpr const char* kResourceType = "BIN";
constexpr int kResourceId = 101;

std::span<const uint8_t> EmbeddedContainer();
}
