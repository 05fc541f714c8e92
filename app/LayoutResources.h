// The layout document and the logo in the toolkit's in-memory file system, and the layout
// loaded into the global layout loader from there.
#pragma once

#include <optional>
#include <string>

#include <wx/bmpbndl.h>

// Registers "XRC_resource/gui$ostrel3.bmp" (first) and "XRC_resource/gui$._gui.xrc" and
// loads "memory:XRC_resource/gui$._gui.xrc". The layout is the embedded one, or layout when
// given. Safe to call again: the files and the loaded document are replaced.
void RegisterLayoutResources(const std::optional<std::string>& layout = std::nullopt);

// The logo as a bundle of its own pixels. The layout loader already sizes the bitmap it makes
// for the display's scale, and the toolkit scales a plain bitmap once more: on a display
// scaled to 200 % the logo came out four times its size and cropped. A bundle is scaled once.
wxBitmapBundle LayoutLogo();
