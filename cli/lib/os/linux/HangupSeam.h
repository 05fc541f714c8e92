// The hangup test seam of the terminal front end on Linux (HangupSeamLinux.cpp).
#pragma once

namespace Cli
{
class CCliSession;
}

namespace Cli::Os
{
// With OSTREL_CLI_HANGUP_AT set, the session's stage hook delivers the hangup it describes.
void InstallHangupSeam(CCliSession& session);
}
