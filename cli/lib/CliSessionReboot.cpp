// The terminal front end's limit on the instrument's reboots during an update.
#include "cli/lib/CliSession.h"
#include "i18n/Translate.h"

#include "platform/Trace.h"
#include "update/UpdateEngine.h"

namespace Cli
{
// Alternates between asking the limit for a deadline and pumping until that deadline or a change
// of state. None means that the update ended or the session is quitting, which RunUpdate tells
// apart by m_quit; another value names the wait that ran out.
RebootWait CCliSession::PumpUpdate()
{
    CRebootLimit limit(std::chrono::seconds(m_options.rebootTimeoutSeconds));
    const auto state = [this] { return m_stack.engine->GetState(); };
    for (;;)
    {
        // Follow comes before Waiting, so the wait compared in the pump below is the one this
        // deadline belongs to.
        const auto until = limit.Follow(state(), Clock::now());
        const RebootWait waiting = limit.Waiting();
        // Woken when the update ends or another wait begins, which has a time of its own.
        Pump([&] { return !m_stack.engine->IsBusy() || RebootWaitOf(state()) != waiting; }, until);
        // Checked before the expiry, so an update that ends right at the deadline is not reported
        // as a timeout.
        if (m_quit || !m_stack.engine->IsBusy())
            return RebootWait::None;
        const auto now = Clock::now();
        // The state may have changed while pumping; the limit takes it in first, so the expiry is
        // judged on the present wait.
        limit.Follow(state(), now);
        if (limit.Expired(now))
        {
            Platform::Trace("CLI: no reboot within %d s (engine state %d)", m_options.rebootTimeoutSeconds, state());
            return limit.Waiting();
        }
    }
}

// Turns the expired wait into an error and advice. The flag leads DecideExit to
// kExitRebootTimeout, but only because the image check and the found instrument are already
// recorded in the outcome.
int CCliSession::RebootTimedOut(RunOutcome outcome, RebootWait wait)
{
    outcome.rebootTimedOut = true;
    const int seconds = m_options.rebootTimeoutSeconds;
    const std::string within = I18n::Fill(seconds == 1 ? _("%s second (--reboot-timeout)")
                                                       : _("%s seconds (--reboot-timeout)"),
                                          {std::to_string(seconds)});
    const std::string product = CUpdateEngine::kProductName;
    if (wait == RebootWait::Restart)
        return Finish(outcome,
                      I18n::Fill(_("ERROR: The new OS was sent completely, but the %s did not come back from its "
                                   "restart within %s; the update could not be confirmed."),
                                 {product, within}),
                      {I18n::Fill(_("What now: switch the %s off and on; --check shows its OS once it is back. If it "
                                    "stays in its update loader, run the update again."),
                                  {product})});
    return Finish(outcome,
                  I18n::Fill(_("ERROR: The %s did not restart into its update loader within %s; nothing of the "
                               "new OS was written."),
                             {product, within}),
                  {I18n::Fill(_("What now: switch the %s off and on. If it starts its old OS, nothing was changed; "
                                "if it stays in its update loader, run the update again and it completes from "
                                "there."),
                              {product})});
}
}
