// The hangup test seam of the terminal front end on Linux (HangupSeam.cpp).
#pragma once

namespace Cli
{
class CCliSession;
}

namespace Cli::Os
{
// With the session's hangup seam set, its stage hook delivers the hangup the seam describes.
void InstallHangupSeam(CCliSession& session);
}
