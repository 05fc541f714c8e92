/*
 * Holds a table in which each row pairs a scenario's name and description with a function that
 * edits a Settings object. FindScenario looks the name up, starts from a default-built Settings
 * and lets the row's function change what differs, so a row states only its deviations. Scenario
 * wraps that lookup and turns an unknown name into an exception. ScenarioList hands out names and
 * descriptions copied from the same table at start-up, so the list and the lookup cannot drift
 * apart.
 */
#include "instrument/Scenarios.h"

#include "tarka/protocol/ctrl/CtrlBase.h"
#include "tarka/protocol/ctrl/CtrlMessages.h"
#include "tarka/protocol/it/ITBase.h"
#include "tarka/protocol/it/ITMessages.h"
#include "tarka/protocol/ui/UIBase.h"
#include "tarka/protocol/ui/UIMessages.h"

#include <array>
#include <stdexcept>
#include <string>

namespace Instrument
{
namespace
{
namespace Ctrl = Tarka::Protocol::Ctrl;
namespace IT = Tarka::Protocol::IT;
namespace UI = Tarka::Protocol::UI;

constexpr uint32_t kCtrl = Ctrl::CCtrlBase::kProtocolId;
constexpr uint32_t kIT = IT::CITBase::kProtocolId;
constexpr uint32_t kUI = UI::CUIBase::kProtocolId;

// The function is a plain pointer, so the lambdas in the table must stay captureless; whatever a
// row needs has to come from constants or from the Settings it is given.
struct Entry
{
    ScenarioInfo info;
    void (*apply)(Settings&);
};

// Fills a Fault by position, so the order here must follow the fields of Fault. Occurrences count
// from 1: 3 with everyLater true leaves the first two messages alone and hits the third and all
// that follow. The result matters only to Refuse.
Fault At(uint32_t protocolId, uint32_t messageId, uint32_t occurrence, FaultAction action,
         bool everyLater = false, uint32_t result = kScenario)
{
    return {protocolId, messageId, occurrence, action, everyLater, result};
}

// Mid-transfer faults hit the 5th data block: a few blocks have gone through by then.
constexpr uint32_t kFaultyDataBlock = 5;

// The size is written out and must equal the number of rows. One row too many does not compile,
// but one too few leaves a last entry with an empty name and a null function, which FindScenario
// would call for an empty name. "normal" has to stay first, as ScenarioList promises.
const std::array<Entry, 30> kScenarios = {{
    {{"normal", "OS v3.12 (build 361); reboots into its update loader and installs a good update"},
     [](Settings&) {}},
    {{"up-to-date", "already runs OS v3.14 (build 370), the one this program carries"},
     [](Settings& s) {
         // Versions are the major number times 100 plus the minor one: 3.14 is 314, as the default
         // 3.12 is 312.
         s.osVersion = 314;
         s.osBuild = 370;
     }},
    {{"newer-os", "runs OS v3.16 (build 402), newer than the one this program carries"},
     [](Settings& s) {
         s.osVersion = 316;
         s.osBuild = 402;
     }},
    {{"in-update-mode", "starts in its update loader"},
     [](Settings& s) { s.startsInLoader = true; }},
    {{"stays-in-os", "comes back from the reboot into update mode still running its OS"},
     [](Settings& s) { s.rebootsIntoLoader = false; }},
    {{"no-image-transfer", "update loader without the image-transfer protocol (2)"},
     [](Settings& s) { s.offersImageTransfer = false; }},
    {{"no-display", "update loader without the display protocol (6)"},
     [](Settings& s) { s.offersDisplay = false; }},
    {{"one-display-element", "update loader display with a single element"},
     [](Settings& s) { s.displayElements.resize(1); }},
    {{"display-silent", "never answers the display's begin request"},
     [](Settings& s) { s.faults.push_back(At(kUI, UI::CReqBegin::kId, 1, FaultAction::Silent, true)); }},
    {{"no-os-version", "cannot tell its OS version (status 3)"},
     [](Settings& s) { s.reportsOsVersion = false; }},
    {{"no-boot-version", "cannot tell its update loader version (status 3)"},
     [](Settings& s) { s.reportsLoaderVersion = false; }},
    {{"silent-during-erase", "no answer to the third erase request or any later one"},
     [](Settings& s) { s.faults.push_back(At(kIT, IT::CReqErase::kId, 3, FaultAction::Silent, true)); }},
    {{"refuses-erase", "refuses the first erase request"},
     [](Settings& s) { s.faults.push_back(At(kIT, IT::CReqErase::kId, 1, FaultAction::Refuse)); }},
    {{"refuses-transfer-begin", "refuses the start of the transfer"},
     [](Settings& s) { s.faults.push_back(At(kIT, IT::CReqXfrBegin::kId, 1, FaultAction::Refuse)); }},
    {{"refuses-data", "refuses the 5th data block"},
     [](Settings& s) {
         s.faults.push_back(At(kIT, IT::CReqXfrData::kId, kFaultyDataBlock, FaultAction::Refuse));
     }},
    {{"bad-checksum", "refuses the end of the transfer with a checksum error"},
     [](Settings& s) {
         // The result comes last, so everyLater has to be spelled out to reach it. The host then
         // gets 8 instead of the scenario's usual 10.
         s.faults.push_back(At(kIT, IT::CReqXfrEnd::kId, 1, FaultAction::Refuse, false, kChecksum));
     }},
    {{"empty-memory-list", "reports no memory region to take the update"},
     [](Settings& s) { s.reportsRegion = false; }},
    {{"zero-block-size", "reports an erase block size of 0"},
     [](Settings& s) { s.reportsBlockSize = false; }},
    {{"wrong-version-after-restart", "installs the update but comes back with another build"},
     [](Settings& s) { s.buildSkewAfterInstall = 1; }},
    {{"never-leaves", "stays on the bus after a reboot request"},
     [](Settings& s) { s.leavesOnReboot = false; }},
    {{"never-returns", "leaves the bus at the first reboot request and never comes back"},
     [](Settings& s) { s.faults.push_back(At(kCtrl, Ctrl::CReqReboot::kId, 1, FaultAction::Unplug)); }},
    {{"never-returns-from-restart", "leaves the bus at its restart after the update and never comes back"},
     [](Settings& s) { s.faults.push_back(At(kCtrl, Ctrl::CReqReboot::kId, 2, FaultAction::Unplug)); }},
    {{"unplugged-during-transfer", "leaves the bus for good after the 20th data block"},
     [](Settings& s) { s.faults.push_back(At(kIT, IT::CReqXfrData::kId, 20, FaultAction::Unplug)); }},
    {{"corrupt-reply", "answers the 5th data block with a bad CRC"},
     [](Settings& s) {
         // Unlike a refusal, the block is handled here; only its answer is damaged.
         s.faults.push_back(At(kIT, IT::CReqXfrData::kId, kFaultyDataBlock, FaultAction::CorruptReply));
     }},
    {{"short-reply", "answers the 5th data block with a 10-byte transfer"},
     [](Settings& s) {
         s.faults.push_back(At(kIT, IT::CReqXfrData::kId, kFaultyDataBlock, FaultAction::ShortReply));
     }},
    {{"held-by-other-program", "held by another program: opening it is refused"},
     [](Settings& s) { s.heldByOtherProgram = true; }},
    {{"not-answering", "connected, but answers no request: it cannot be identified"},
     [](Settings& s) { s.exchangeFault = {1, FaultAction::Mute}; }},
    {{"no-permission", "this computer does not let the user open it (no udev rule)"},
     [](Settings& s) { s.noPermission = true; }},
    {{"tiny-buffer", "reports a message buffer of 22 bytes"},
     [](Settings& s) { s.messageBufferSize = 22; }},
    {{"huge-buffer", "reports a message buffer of 100,000 bytes"},
     [](Settings& s) { s.messageBufferSize = 100000; }},
}};

// Built once at start-up from kScenarios, so it must stay below it: objects in one source file are
// initialised in order of definition.
const std::array<ScenarioInfo, kScenarios.size()> kInfos = [] {
    std::array<ScenarioInfo, kScenarios.size()> infos{};
    for (size_t k = 0; k < kScenarios.size(); ++k)
        infos[k] = kScenarios[k].info;
    return infos;
}();
}

// The span points into an array with static lifetime, so callers may keep it.
std::span<const ScenarioInfo> ScenarioList() { return kInfos; }

// The match is exact, case included, and the first row with the name wins.
std::optional<Settings> FindScenario(std::string_view name)
{
    for (const Entry& entry : kScenarios)
    {
        if (entry.info.name == name)
        {
            // A new object for each call, so callers can alter the result without touching later
            // lookups.
            Settings settings;
            settings.scenario = std::string(name);
            entry.apply(settings);
            return settings;
        }
    }
    return std::nullopt;
}

// Returns a copy out of the optional; the exception text carries the name asked for.
Settings Scenario(std::string_view name)
{
    std::optional<Settings> settings = FindScenario(name);
    if (!settings)
        throw std::invalid_argument("unknown instrument scenario: " + std::string(name));
    return *settings;
}
}
