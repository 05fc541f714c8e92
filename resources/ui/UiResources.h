// The dialog's layout document, logo and window icon, compiled into the program.
#pragma once

#include <cstdint>
#include <span>

namespace UiResources
{
std::span<const uint8_t> Layout();  // XRC document, windows-1252
std::span<const uint8_t> Logo();    // 285 x 34, 24-bit BMP
std::span<const uint8_t> Icon();    // 48 x 48 PNG
}
