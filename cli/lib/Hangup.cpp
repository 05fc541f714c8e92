// A terminal that closes during an update: the update runs to its end without it.
#include "cli/lib/CliSession.h"
#include "i18n/Translate.h"

#include "platform/Trace.h"
#include "update/UpdateEngine.h"

namespace Cli
{
bool CCliSession::RidesOutHangup()
{
    const Stage stage = CurrentStage();
    // Stopping from the first erase on would leave the instrument without a working OS; a
    // run stopped before it leaves the OS whole.
    const bool writing = stage == Stage::Erase || stage == Stage::Transfer || stage == Stage::Restart;
    if (!writing || !m_stack.engine || !m_stack.engine->IsBusy())
        return false;
    Platform::Trace("CLI: SIGHUP in the %s: the update goes on", StageName(stage));
    if (!m_hangupRiddenOut)
        m_progress.Line(_("SIGHUP received: the update goes on to its end; the exit status says how it ended."));
    m_hangupRiddenOut = true;
    return true;
}
}
