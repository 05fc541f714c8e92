// The console's control events as the terminal front end takes them on Windows
// (Console.cpp).
#pragma once

namespace Cli::Os
{
// Notes a control event (CTRL_C_EVENT, CTRL_BREAK_EVENT: Ctrl-C; CTRL_CLOSE_EVENT,
// CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT: the system asks the run to end) for the session and
// wakes its loop, which hands it on (DeliverEnds). false when no session listens or the event is
// none of these. Safe on any thread: the system's handler calls it on a thread of its own.
bool NoteControlEvent(unsigned long event);
}
