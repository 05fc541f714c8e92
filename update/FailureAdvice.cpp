#include "update/FailureAdvice.h"

#include <array>

namespace
{
// The product's name as the engine gives it; kept here so that this file needs no toolkit.
constexpr const char* kProductName = "Vorla Ostrel 3";
constexpr const char* kRecordCommand = "ostrel3-update-cli --yes --record ostrel3-usb.jsonl.gz";

// How each failure is answered. A rerun helps where the instrument only lost its way (a
// message lost, the cable pulled): its update loader takes the update again from the start.
// It cannot help where the instrument itself says no, or cannot take this update at all:
// then support needs a recording of what it said. erased: the old OS may already be gone.
struct Row
{
    FailureKind kind;
    const char* name;
    bool rerunHelps;
    bool erased;
    const char* why; // for a failure a rerun cannot help: what the instrument does
};

constexpr std::array kRows = {
    Row{FailureKind::None, "none", true, false, ""},
    Row{FailureKind::ImageDamaged, "image-damaged", false, false, ""},
    Row{FailureKind::NotConnected, "not-connected", true, false, ""},
    Row{FailureKind::LostContact, "lost-contact", true, false, ""},
    Row{FailureKind::NoReply, "no-reply", true, false, ""},
    Row{FailureKind::Unexpected, "unexpected", true, false, ""},
    Row{FailureKind::StaysInOs, "stays-in-os", false, false,
        "does not go into its update loader when asked (its OS is still whole)"},
    Row{FailureKind::NoImageTransfer, "no-image-transfer", false, false,
        "offers in its update loader no way to receive the update"},
    Row{FailureKind::MessageTooSmall, "message-too-small", false, false,
        "takes messages too small to carry the update"},
    Row{FailureKind::MemoryListInvalid, "memory-list-invalid", false, false,
        "reports a list of its memory that cannot be right"},
    Row{FailureKind::NoMemory, "no-memory", false, false, "reports no memory to write the update to"},
    Row{FailureKind::ZeroBlockSize, "zero-block-size", false, false,
        "reports its memory in blocks of size 0"},
    Row{FailureKind::EraseRefused, "erase-refused", false, true, "refuses to erase its memory for the update"},
    Row{FailureKind::TransferRefused, "transfer-refused", false, true, "refuses the new OS"},
    Row{FailureKind::DisplayFailed, "display-failed", true, false, ""},
    Row{FailureKind::WrongVersion, "wrong-version", false, false,
        "came back from the restart with another OS than the one sent"},
};

const Row& RowOf(FailureKind kind)
{
    for (const Row& row : kRows)
        if (row.kind == kind)
            return row;
    return kRows[0];
}

std::vector<std::string> RerunLines(FrontEnd frontEnd)
{
    const std::string kProduct = kProductName;
    if (frontEnd == FrontEnd::Terminal)
        return {"What now: run the update again. The " + kProduct +
                    ", if it was left in its update loader, is found there and the update completes from there.",
                "If it is not found, switch it off and on, then run the update again."};
    return {"Leave the " + kProduct +
                " connected and switched on, close this program, start it again and update again. If the " +
                kProduct + " was left in its update loader, it is found there and the update completes from there.",
            "If it is not found, switch it off and on."};
}

std::vector<std::string> NoRerunLines(const Row& row, FrontEnd frontEnd, const std::string& recording)
{
    const std::string kProduct = kProductName;
    std::vector<std::string> lines;
    const std::string why = "the " + kProduct + " " + row.why + ".";
    if (frontEnd == FrontEnd::Terminal)
        lines.push_back("What now: running the update again does not help: " + why);
    else
        lines.push_back("Updating again does not help: " + why);
    if (row.erased)
        lines.push_back("Its old OS may be erased already: until an update completes, it starts in its update "
                        "loader.");
    if (frontEnd == FrontEnd::Window)
        lines.push_back(std::string("Support needs a recording of it: in a terminal, run ") + kRecordCommand +
                        std::string(" and send them that file."));
    else if (!recording.empty())
        lines.push_back("Send the recording " + recording + " to support.");
    else
        lines.push_back(std::string("Support needs a recording of it: run ") + kRecordCommand + " and send them that file.");
    return lines;
}
}

FailureAdvice AdviceFor(FailureKind kind, FrontEnd frontEnd, const std::string& recording)
{
    const std::string kProduct = kProductName;
    const Row& row = RowOf(kind);
    const bool terminal = frontEnd == FrontEnd::Terminal;
    switch (kind)
    {
    case FailureKind::None:
        return {true, {}};
    case FailureKind::ImageDamaged:
        return {false, {terminal ? "What now: this copy of the program is damaged; install it again."
                                 : "This copy of the program is damaged: install it again."}};
    case FailureKind::NotConnected:
        return {true, {terminal ? "What now: check that the " + kProduct + " is connected, then run this again."
                                : "Check that the " + kProduct +
                                      " is connected and switched on, close this program and start it again."}};
    default:
        break;
    }
    if (row.rerunHelps)
        return {true, RerunLines(frontEnd)};
    return {false, NoRerunLines(row, frontEnd, recording)};
}

FailureAdvice AdviceFor(DeviceProblem problem, FrontEnd frontEnd)
{
    const std::string kProduct = kProductName;
    const bool terminal = frontEnd == FrontEnd::Terminal;
    const std::string again = terminal ? "run this again" : "close this program and start it again";
    switch (problem)
    {
    case DeviceProblem::None:
        break;
    case DeviceProblem::Unreadable:
        return {true,
                {std::string(terminal ? "What now: this" : "This") +
                     " computer lists a USB device whose description it cannot read; no other program is "
                     "involved. Unplug the " + kProduct + " and plug it in again, then " + again + ".",
                 "If this stays, the USB device files (/dev/bus/usb) cannot be read here: inside a container or "
                 "sandbox, give it access to them, or run the program outside it."}};
    case DeviceProblem::Held:
        return {true, {std::string(terminal ? "What now: close" : "Close") + " the other program that uses the " +
                       kProduct + ", unplug it and plug it in again, then " + again + "."}};
    }
    return {true, {}};
}

std::string RebootHintFor(FrontEnd frontEnd)
{
    const std::string start = "The synth has not restarted within a minute. Unplug it and plug it in again; if it "
                              "stays in its update mode, ";
    if (frontEnd == FrontEnd::Terminal)
        return start + "run the update again.";
    return start + "close this program, start it again and update again.";
}

const char* FailureKindName(FailureKind kind) { return RowOf(kind).name; }
