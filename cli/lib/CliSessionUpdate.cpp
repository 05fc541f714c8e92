// The update session of the terminal front end: from the image check through the wait for an
// instrument, the choice among several, the decision whether to install and the question, to
// the update's end.
#include "cli/lib/CliSession.h"
#include "update/DeviceText.h"

#include "cli/lib/InstrumentTable.h"
#include "cli/lib/os/Console.h"
#include "i18n/Translate.h"
#include "olvar/port/PortUSB.h"
#include "olvar/usb/Factory.h"
#include "olvar/usb/USBDriver.h"
#include "olvar/usb/USBMan.h"
#include "platform/SleepInhibitor.h"
#include "platform/Trace.h"
#include "platform/UsbAccess.h"
#include "update/FailureAdvice.h"
#include "update/OsOrder.h"
#include "update/UnusableInstrument.h"
#include "update/UpdateEngine.h"

#include <charconv>

namespace Cli
{
namespace
{
constexpr const char* kProduct = CUpdateEngine::kProductName;
// RunUpdate compares the translation of this with the last progress text to confirm an update, so
// it must stay identical to the text shown at the end, or a finished update exits as failed.
constexpr const char* kDone = "Update completed successfully.";

// A serial number that is empty or "(unknown)" cannot tell one instrument from another;
// ChooseInstrument then falls back on the path.
bool Usable(const std::string& serial)
{
    return !serial.empty() && serial != "(unknown)";
}
}

// Runs the stages in order and returns the exit status. The outcome is filled in along the way,
// and DecideExit derives the status from it, so a flag has to be set before the Finish that
// depends on it.
int CCliSession::RunUpdate()
{
    RunOutcome outcome;
    outcome.checkOnly = m_options.check;
    m_stack.engine->SetUpdateDoneTarget(this);

    const LocatedFirmware firmware = LocateFirmware();
    // Shown as a status first, because the Finish below takes its message from the last progress
    // text.
    if (!firmware.data)
        m_progress.ShowStatus(firmware.error);
    // The image is checked before any instrument is looked for. Without data CheckImage is not
    // called, and imageChecked stays false, which gives kExitFailed.
    if (!firmware.data || !m_stack.engine->CheckImage(firmware.data, firmware.size))
        return Finish(outcome, m_progress.LastText(),
                      {_("What now: this copy of the program is damaged; install it again.")});
    outcome.imageChecked = true;

    // Success here means "go on", not that the run is over; any other status comes from a run
    // already finished with its message.
    if (const int status = FindInstrument(outcome); status != kExitSuccess)
        return status;

    // May be null, so the uses below fall back on an empty path, the general product name or a
    // question without a serial number.
    const Olvar::USB::USBDeviceInfo* info = m_stack.port->GetDeviceInfo();
    // --check ends here, before the versions are compared and before any question; checkOnly
    // together with the found instrument gives kExitSuccess.
    if (m_options.check)
    {
        m_answers.Check(*m_stack.engine, info, info ? PathOfSlot(Manager(), *m_usb.Backend(), info->slotIndex) : "");
        return Finish(outcome);
    }
    const OsOrder order = CompareCarriedOs(*m_stack.engine, info);
    const std::string product = info ? info->productName.ToStdString() : std::string(kProduct);
    if (order == OsOrder::Same && !m_options.reinstall)
    {
        m_progress.Line(I18n::Fill(_("The %s already runs OS %s; nothing to do (--reinstall installs it again)."),
                                   {product, m_progress.OsVersionText()}));
        outcome.upToDate = true;
        return Finish(outcome);
    }
    // The order describes the OS this program carries, while the flag describes the instrument: a
    // carried OS that is older means that a newer one is installed. The run ends with
    // kExitNewerInstalled.
    if (order == OsOrder::Older && !m_options.allowOlder)
    {
        outcome.newerInstalled = true;
        const CUpdateEngine& engine = *m_stack.engine;
        return Finish(outcome,
                      I18n::Fill(_("ERROR: The %s runs OS %s, newer than %s in this program; it was not installed."),
                                 {product, DescribeOs(engine.GetOsVersion(), engine.GetOsBuild()),
                                  DescribeOs(engine.GetImageVersion(), engine.GetImageBuild())}),
                      {_("What now: get a newer version of this program, or use --allow-older to install the older OS "
                         "all the same.")});
    }

    if (!m_options.yes)
    {
        const std::string serial = info ? info->serialNumber.ToStdString() : std::string();
        // TRANSLATORS: the answer stays y or n, whatever the language.
        const std::string question =
            serial.empty() || serial == "(unknown)"
                ? I18n::Fill(_("Install OS %s on the %s now? [y/N] "), {m_progress.OsVersionText(), kProduct})
                : I18n::Fill(_("Install OS %s on the %s with serial %s now? [y/N] "),
                             {m_progress.OsVersionText(), kProduct, ShownDeviceText(serial)});
        // Ask is false for anything but a form of yes, so plain Enter, end of input and an
        // interrupted question all count as no. The signal tells them apart: with signal 15,
        // DecideExit gives 128 + 15 = 143, and without one kExitCancelled.
        if (!Ask(question))
        {
            outcome.cancelled = true;
            outcome.signal = m_signal;
            if (m_signal)
                return Interrupted(outcome);
            return Finish(outcome, _("Update cancelled; nothing was changed."));
        }
    }

    // With --yes no question has looked at m_quit yet, so a request to end that arrived earlier is
    // caught here, while nothing has been sent.
    if (m_quit)
        return Interrupted({.imageChecked = true, .instrumentFound = true, .cancelled = true, .signal = m_signal});
    // What happened while the question was open (the instrument leaving) counts first.
    Pump([] { return true; });
    // Handling the pending events may itself have brought a request to end; this is the last look
    // before the update starts.
    if (m_quit)
        return Interrupted({.imageChecked = true, .instrumentFound = true, .cancelled = true, .signal = m_signal});
    // Sleep is blocked after the last question, so the computer may still sleep while an answer is
    // awaited, and before StartUpdate, so the update is covered from its beginning.
    Platform::AllowSystemSleep(false);
    m_keptAwake = true;
    if (!m_stack.engine->StartUpdate(firmware.data, firmware.size))
        return Finish(outcome, m_progress.LastText(),
                      {I18n::Fill(_("What now: check that the %s is connected, then run this again."), {kProduct})});
    Platform::Trace("CLI: update started");
    // Set only once StartUpdate has succeeded, so a refused start does not count as a started
    // update.
    m_updateStarted = true;
    NoteStage();
    const RebootWait late = PumpUpdate();
    // Once the update is confirmed, a signal that came after it changes nothing.
    if (m_quit && !m_updateDone)
    {
        outcome.cancelled = true;
        outcome.signal = m_signal;
        return Interrupted(outcome);
    }
    // Comes after the test of m_quit, so a user who ended the run is not told of a timeout.
    if (late != RebootWait::None)
        return RebootTimedOut(outcome, late);
    // Three signs must agree: the done event arrived, the engine is idle again and the last text
    // is the success message. If one is missing, DecideExit gives kExitFailed.
    outcome.updateConfirmed = m_updateDone && m_stack.engine->GetState() == CUpdateEngine::kIdle &&
                              m_progress.LastText() == _(kDone);
    return Finish(outcome, m_progress.LastText(), AdviceAfterFailure());
}

// Waits for an instrument, lets the user choose among several and sorts out why none is ready.
// Returns kExitSuccess with instrumentFound set, or the status of a run it has finished. The order
// of the tests decides which cause is reported when several apply.
int CCliSession::FindInstrument(RunOutcome& outcome)
{
    // "Please connect" only when the first scan found none; its arrivals reach the port.
    WaitForFirstScan();
    for (const std::string& reason : LeftOutInstruments(Manager()))
        m_progress.Error(I18n::Fill(_("A device could not be used: %s."), {reason}));
    const bool connected = AnyInstrumentConnected(Manager());
    if (!connected)
        m_progress.Line(I18n::Fill(_("Please connect your %s to the USB port."), {kProduct}));
    // Also said when something is connected but unusable, since the wait then goes on for another
    // instrument.
    if (!connected || m_unusable.Any())
        m_progress.Line(I18n::Fill(m_options.waitSeconds == 1 ? _("Waiting for it for up to %s second...")
                                                              : _("Waiting for it for up to %s seconds..."),
                                   {std::to_string(m_options.waitSeconds)}));
    WaitForInstrument(Clock::now() + std::chrono::seconds(m_options.waitSeconds));
    // The first wait also ends when instruments are held for a choice. Success from
    // ChooseInstrument can mean that they have all gone again, so the second wait is needed in
    // both cases.
    if (m_choice->ChoiceAwaited() && !m_quit)
    {
        if (const int status = ChooseInstrument(outcome); status != kExitSuccess)
            return status;
        // The chosen one gets the whole wait, however long the answer took.
        WaitForInstrument(Clock::now() + std::chrono::seconds(m_options.waitSeconds));
    }
    // The deadline can pass with the port connected but the engine not ready yet. This wait has no
    // deadline, so a short --wait does not cut off an instrument that is already there.
    if (!Ready() && !EngineFailed() && !m_noPermission && m_stack.port->IsConnected() && !m_quit)
        Pump([&] { return Ready() || EngineFailed() || m_noPermission; });
    if (m_quit)
        return Interrupted({.imageChecked = true, .cancelled = true, .signal = m_signal});
    if (m_noPermission)
    {
        outcome.noPermission = true;
        return Finish(outcome, m_progress.LastText(),
                      Platform::NoPermissionHelp(kProduct, _("run this again"), Platform::FindInstalledUdevRule()));
    }
    // A missing driver counts only if nothing else came of the wait: a second instrument may have
    // become ready meanwhile.
    if (m_missingDriver && !Ready() && !EngineFailed())
    {
        // The same status as for an instrument this computer does not let the user open.
        const std::vector<std::string> help = Platform::MissingDriverHelp(kProduct, _("run this again"));
        outcome.noPermission = true;
        // The first line of the help becomes the error and the rest the advice, so the help must
        // hold at least one line.
        return Finish(outcome, FailurePrefix() + help.front(), {help.begin() + 1, help.end()});
    }
    // instrumentFound is set although the instrument is not usable; otherwise DecideExit would
    // report kExitNoInstrument instead of kExitFailed.
    if (EngineFailed())
        return Finish({.imageChecked = true, .instrumentFound = true}, m_progress.LastText(),
                      {I18n::Fill(_("What now: unplug the %s and plug it in again, then run this again."), {kProduct})});
    if (!Ready())
        return NoInstrument(outcome);
    outcome.instrumentFound = true;
    // From now on CDeviceChoice passes arrivals on when none is wanted by name. Without this, an
    // instrument returning from its reboot could be held for a choice if a second one had been
    // connected meanwhile.
    m_choice->Settle();
    return kExitSuccess;
}

// Builds the error in steps, a later and more precise text replacing the earlier one, then picks
// one piece of advice. instrumentFound is still false here, which leads to kExitNoInstrument.
int CCliSession::NoInstrument(RunOutcome outcome)
{
    const bool one = m_options.waitSeconds == 1;
    const std::string seconds = std::to_string(m_options.waitSeconds);
    std::string error = I18n::Fill(one ? _("ERROR: No %s found within %s second.") : _("ERROR: No %s found within %s seconds."),
                                   {kProduct, seconds});
    if (m_options.device)
        error = I18n::Fill(one ? _("ERROR: No %s matching --device %s found within %s second.")
                               : _("ERROR: No %s matching --device %s found within %s seconds."),
                           {kProduct, *m_options.device, seconds});
    // --device goes first: its text names what was asked for, so the one about unusable
    // instruments does not replace it.
    if (m_unusable.Any() && !m_options.device)
        error = I18n::Fill(one ? _("ERROR: No usable %s found within %s second.")
                               : _("ERROR: No usable %s found within %s seconds."),
                           {kProduct, seconds});
    // Reasons are appended one after another, each round wrapping the text so far: "E." with the
    // reasons "a" and "b" becomes "E. a. b.". Those m_unusable has already told are left out.
    for (const std::string& reason : m_deviceErrors)
        if (!m_unusable.Said(reason))
            // TRANSLATORS: a text, then a reason it adds (which comes without its full stop).
            error = I18n::Fill(_("%s %s."), {error, reason});
    std::vector<std::string> next;
    // The first cause that applies wins, from the most specific to the plain advice to connect an
    // instrument. --list is suggested only if --device passed over at least one arrival.
    if (m_unusable.Any())
        next.push_back(m_unusable.WhatNow());
    else if (!m_deviceErrors.empty())
        next = AdviceFor(m_unreadableDevice ? DeviceProblem::Unreadable : DeviceProblem::Held, FrontEnd::Terminal)
                   .lines;
    else if (m_options.device && m_choice && m_choice->Passed() > 0)
        next.push_back(_("What now: --list shows the paths and serial numbers of the connected instruments."));
    else
        next.push_back(I18n::Fill(_("What now: connect the %s with a USB cable, switch it on and run this again "
                                    "(--wait sets how long to wait)."),
                                  {kProduct}));
    return Finish(outcome, error, next);
}

std::vector<std::string> CCliSession::AdviceAfterFailure() const
{
    const FailureKind kind = m_stack.engine ? m_stack.engine->GetFailure() : FailureKind::None;
    Platform::Trace("CLI: failure %s", FailureKindName(kind));
    // An update that failed without a recorded kind, or without an engine to ask, is treated as
    // lost contact, so the user still gets advice.
    return AdviceFor(kind == FailureKind::None ? FailureKind::LostContact : kind, FrontEnd::Terminal,
                     m_options.recordFile)
        .lines;
}

// Returns kExitSuccess when one was taken or none is left, and otherwise the status of a finished
// run. FindInstrument waits again after a success.
int CCliSession::ChooseInstrument(RunOutcome& outcome)
{
    const std::vector<Listed> instruments = ConnectedInstruments(Manager(), *m_usb.Backend());
    const auto take = [&](const Listed& chosen) {
        const std::string serial = chosen.info->serialNumber.ToStdString();
        // Choose must come before the repeated arrival: OnArrived compares with the wanted
        // instrument, and without one it would hold the arrival again. The serial number is
        // preferred, as it stays the same when the address changes.
        m_choice->Choose(Usable(serial) ? serial : chosen.path);
        // Its arrival was held: it arrives again, now for the port.
        m_stack.factory->DeviceArrived(chosen.info->slotIndex);
        return kExitSuccess;
    };
    if (instruments.empty())
        return kExitSuccess; // gone again: the wait goes on
    // The others were unplugged in the meantime, so there is nothing to ask, even without a
    // terminal.
    if (instruments.size() == 1)
        return take(instruments.front());

    const std::string count = std::to_string(instruments.size());
    // Both ends must be a terminal: the list and question have to be seen, and the answer has to
    // be typed.
    const bool terminal = Os::IsTerminal(stdin) && Os::IsTerminal(m_out);
    // --yes promises no questions but does not say which instrument is meant, so the run refuses,
    // lists them and ends with kExitUsage.
    if (m_options.yes || !terminal)
    {
        outcome.severalInstruments = true;
        std::vector<std::string> next;
        for (const Listed& i : instruments)
            next.push_back("  " + ListLine(i));
        next.push_back(m_options.check ? _("What now: run this again with --device and the serial number (or path) of "
                                           "the one to check.")
                                       : _("What now: run this again with --device and the serial number (or path) of "
                                           "the one to update."));
        return Finish(outcome,
                      I18n::Fill(_("ERROR: %s %s instruments are connected; choose one with --device PATH or --device "
                                   "SERIAL:"),
                                 {count, kProduct}),
                      next);
    }

    m_progress.Line(I18n::Fill(_("%s %s instruments are connected:"), {count, kProduct}));
    for (size_t k = 0; k < instruments.size(); ++k)
        m_progress.Line("  " + std::to_string(k + 1) + ") " + ListLine(instruments[k]));
    for (;;)
    {
        const std::optional<std::string> answer =
            AskLine(I18n::Fill(m_options.check ? _("Which one should be checked? Enter 1 to %s (nothing cancels): ")
                                               : _("Which one should be updated? Enter 1 to %s (nothing cancels): "),
                               {count}));
        if (m_quit)
            return Interrupted({.imageChecked = true, .cancelled = true, .signal = m_signal});
        // No value means that the wait ended without a line; an empty one is plain Enter or end of
        // input. Both cancel.
        if (!answer || answer->empty())
        {
            outcome.cancelled = true;
            return Finish(outcome, _("Cancelled; nothing was changed."));
        }
        size_t number = 0;
        const char* end = answer->data() + answer->size();
        const auto [ptr, ec] = std::from_chars(answer->data(), end, number);
        // The whole answer must be a number in range. With three instruments "2" is taken, while
        // "2x" stops before its end and "0" and "4" are out of range; these ask again.
        if (ec == std::errc() && ptr == end && number >= 1 && number <= instruments.size())
        {
            // The list shown counts from 1 and the vector from 0, so the answer "2" takes element
            // 1.
            const Listed& chosen = instruments[number - 1];
            m_progress.Line(
                I18n::Fill(_("Using the %s with serial %s."),
                           {kProduct, ShownDeviceText(chosen.info->serialNumber.utf8_string())}));
            return take(chosen);
        }
        m_progress.Line(I18n::Fill(_("Please enter a number from 1 to %s."), {count}));
    }
}
}
