#include "update/FailureAdvice.h"

#include "i18n/Translate.h"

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
    const char* why; // for a failure a rerun cannot help: what the instrument does ("%s": its name)
};

// TRANSLATORS: the "why" texts end a sentence after "running the update again does not help:"
// (%s is the instrument's name, "Vorla Ostrel 3").
constexpr std::array kRows = {
    Row{FailureKind::None, "none", true, false, ""},
    Row{FailureKind::ImageDamaged, "image-damaged", false, false, ""},
    Row{FailureKind::NotConnected, "not-connected", true, false, ""},
    Row{FailureKind::LostContact, "lost-contact", true, false, ""},
    Row{FailureKind::NoReply, "no-reply", true, false, ""},
    Row{FailureKind::Unexpected, "unexpected", true, false, ""},
    Row{FailureKind::StaysInOs, "stays-in-os", false, false,
        N_("the %s does not go into its update loader when asked (its OS is still whole)")},
    Row{FailureKind::NoImageTransfer, "no-image-transfer", false, false,
        N_("the %s offers in its update loader no way to receive the update")},
    Row{FailureKind::MessageTooSmall, "message-too-small", false, false,
        N_("the %s takes messages too small to carry the update")},
    Row{FailureKind::MemoryListInvalid, "memory-list-invalid", false, false,
        N_("the %s reports a list of its memory that cannot be right")},
    Row{FailureKind::NoMemory, "no-memory", false, false, N_("the %s reports no memory to write the update to")},
    Row{FailureKind::ZeroBlockSize, "zero-block-size", false, false,
        N_("the %s reports its memory in blocks of size 0")},
    Row{FailureKind::ImageTooLarge, "image-too-large", false, false,
        N_("the %s reports too little memory for this update (its OS was left as it was)")},
    Row{FailureKind::EraseRefused, "erase-refused", false, true, N_("the %s refuses to erase its memory for the update")},
    Row{FailureKind::TransferRefused, "transfer-refused", false, true, N_("the %s refuses the new OS")},
    Row{FailureKind::DisplayFailed, "display-failed", true, false, ""},
    Row{FailureKind::WrongVersion, "wrong-version", false, false,
        N_("the %s came back from the restart with another OS than the one sent")},
};

const Row& RowOf(FailureKind kind)
{
    for (const Row& row : kRows)
        if (row.kind == kind)
            return row;
    return kRows[0];
}

std::string WithProduct(const char* text) { return I18n::Fill(text, {kProductName}); }

std::vector<std::string> RerunLines(FrontEnd frontEnd)
{
    if (frontEnd == FrontEnd::Terminal)
        return {WithProduct(_("What now: run the update again. The %s, if it was left in its update loader, is found "
                              "there and the update completes from there.")),
                _("If it is not found, switch it off and on, then run the update again.")};
    return {WithProduct(_("Leave the %1$s connected and switched on, close this program, start it again and update "
                          "again. If the %1$s was left in its update loader, it is found there and the update "
                          "completes from there.")),
            _("If it is not found, switch it off and on.")};
}

std::vector<std::string> NoRerunLines(const Row& row, FrontEnd frontEnd, const std::string& recording)
{
    std::vector<std::string> lines;
    const std::string why = WithProduct(_(row.why));
    if (frontEnd == FrontEnd::Terminal)
        // TRANSLATORS: %s is one of the "why" texts ("the Vorla Ostrel 3 refuses the new OS").
        lines.push_back(I18n::Fill(_("What now: running the update again does not help: %s."), {why}));
    else
        // TRANSLATORS: %s is one of the "why" texts ("the Vorla Ostrel 3 refuses the new OS").
        lines.push_back(I18n::Fill(_("Updating again does not help: %s."), {why}));
    if (row.erased)
        lines.push_back(_("Its old OS may be erased already: until an update completes, it starts in its update "
                          "loader."));
    if (frontEnd == FrontEnd::Window)
        // TRANSLATORS: %s is a command, to be typed as it is.
        lines.push_back(I18n::Fill(_("Support needs a recording of it: in a terminal, run %s and send them that file."), {kRecordCommand}));
    else if (!recording.empty())
        // TRANSLATORS: %s is the name of a file.
        lines.push_back(I18n::Fill(_("Send the recording %s to support."), {recording}));
    else
        // TRANSLATORS: %s is a command, to be typed as it is.
        lines.push_back(I18n::Fill(_("Support needs a recording of it: run %s and send them that file."), {kRecordCommand}));
    return lines;
}
}

FailureAdvice AdviceFor(FailureKind kind, FrontEnd frontEnd, const std::string& recording)
{
    const Row& row = RowOf(kind);
    const bool terminal = frontEnd == FrontEnd::Terminal;
    switch (kind)
    {
    case FailureKind::None:
        return {true, {}};
    case FailureKind::ImageDamaged:
        return {false, {terminal ? _("What now: this copy of the program is damaged; install it again.")
                                 : _("This copy of the program is damaged: install it again.")}};
    case FailureKind::NotConnected:
        return {true, {WithProduct(terminal ? _("What now: check that the %s is connected, then run this again.")
                                            : _("Check that the %s is connected and switched on, close this program "
                                                "and start it again."))}};
    default:
        break;
    }
    if (row.rerunHelps)
        return {true, RerunLines(frontEnd)};
    return {false, NoRerunLines(row, frontEnd, recording)};
}

FailureAdvice AdviceFor(DeviceProblem problem, FrontEnd frontEnd)
{
    const bool terminal = frontEnd == FrontEnd::Terminal;
    switch (problem)
    {
    case DeviceProblem::None:
        break;
    case DeviceProblem::Unreadable:
        return {true,
                {WithProduct(terminal ? _("What now: this computer lists a USB device whose description it cannot "
                                          "read; no other program is involved. Unplug the %s and plug it in again, "
                                          "then run this again.")
                                      : _("This computer lists a USB device whose description it cannot read; no "
                                          "other program is involved. Unplug the %s and plug it in again, then close "
                                          "this program and start it again.")),
                 _("If this stays, the USB device files (/dev/bus/usb) cannot be read here: inside a container or "
                   "sandbox, give it access to them, or run the program outside it.")}};
    case DeviceProblem::Held:
        return {true, {WithProduct(terminal ? _("What now: close the other program that uses the %s, unplug it and "
                                                "plug it in again, then run this again.")
                                            : _("Close the other program that uses the %s, unplug it and plug it in "
                                                "again, then close this program and start it again."))}};
    }
    return {true, {}};
}

std::string RebootHintFor(FrontEnd frontEnd)
{
    if (frontEnd == FrontEnd::Terminal)
        return _("The synth has not restarted within a minute. Unplug it and plug it in again; if it stays in its "
                 "update mode, run the update again.");
    return _("The synth has not restarted within a minute. Unplug it and plug it in again; if it stays in its "
             "update mode, close this program, start it again and update again.");
}

std::string FailurePrefix()
{
    // TRANSLATORS: begins every failure text; the translation of each text that begins with
    // "ERROR: " begins with this one's (the build checks it).
    return _("ERROR: ");
}

const char* FailureKindName(FailureKind kind) { return RowOf(kind).name; }
