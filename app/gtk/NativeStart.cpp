#include "app/NativeStart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace NativeStart
{
const char* ToolkitOptionsHelp()
{
    return "The toolkit's standard options (--display=DISPLAY, --sync, --name=NAME, --class=CLASS,\n"
           "...) are taken as in any GTK program.\n";
}

// GTK 3 spells the X toolkit's --sync as an environment variable, read when the display
// opens.
bool TakeToolkitOption(const char* argument)
{
    if (std::strcmp(argument, "--sync") != 0)
        return false;
    setenv("GDK_SYNCHRONIZE", "1", 1);
    return true;
}

void ReachTerminal()
{
}
}
