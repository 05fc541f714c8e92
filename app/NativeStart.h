// What starting the window program takes from the toolkit's port: the toolkit's own options,
// and a terminal for --help and --version. One implementation per port (app/gtk/, app/msw/).
#pragma once

namespace NativeStart
{
// The lines of the program's --help that describe the toolkit's own options ("" when the
// port has none worth naming).
const char* ToolkitOptionsHelp();

// Takes an option the port spells otherwise before the toolkit sees the command line (GTK 3
// reads --sync from the environment); true when it was taken and goes no further.
bool TakeToolkitOption(const char* argument);

// Makes what the program prints reach the terminal it was started from (a Windows program of
// the window kind has none of its own).
void ReachTerminal();

}
