// The layout document and the logo in the toolkit's in-memory file system, and the layout
// loaded into the global layout loader from there.
#pragma once

#include <optional>
#include <string>

// Registers "XRC_resource/gui$ostrel3.bmp" (first) and "XRC_resource/gui$._gui.xrc" and
// loads "memory:XRC_resource/gui$._gui.xrc". The layout is the embedded one, or layout when
// given. Safe to call again: the files and the loaded document are replaced.
void RegisterLayoutResources(const std::optional<std::string>& layout = std::nullopt);
