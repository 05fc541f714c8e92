// The layout document and the logo in the toolkit's in-memory file system, and the layout
// loaded into the global layout loader from there.
#pragma once

#include <optional>
#include <string>

// Registers "XRC_resource/gui$ostrel3.bmp" (first) and "XRC_resource/gui$._gui.xrc" and
// loads "memory:XRC_resource/gui$._gui.xrc". Safe to call again: the files and the loaded
// document are replaced.
void RegisterLayoutResources();

// Test seam: the layout document registered instead of the embedded one (nullopt: the
// embedded one again).
void SetLayoutDocument(std::optional<std::string> xrc);
