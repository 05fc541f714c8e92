// The named settings of the virtual instrument, for tests, the demo and the terminal front
// end's --virtual=NAME. Each name is one setting; its description is one line for --help.
#pragma once

#include "instrument/Settings.h"

#include <optional>
#include <span>
#include <string_view>

namespace Instrument
{
struct ScenarioInfo
{
    std::string_view name;
    std::string_view description;
};

// Every scenario, "normal" first.
std::span<const ScenarioInfo> ScenarioList();

// The settings of a scenario; nullopt for an unknown name.
std::optional<Settings> FindScenario(std::string_view name);

// The same, for names known to exist; throws std::invalid_argument for an unknown one.
Settings Scenario(std::string_view name);
}
