// The toolkit as the targets that drive the USB stack need it: initialised once per process,
// silent, with an active event loop (the manager's and the port's events go through it), which
// it returns.
#pragma once

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>

inline wxEventLoop& StartToolkitOnce()
{
    static wxInitializer init;
    if (!init.IsOk())
        std::abort();
    wxLog::EnableLogging(false);
    static wxEventLoop loop;
    static wxEventLoopActivator activate(&loop);
    return loop;
}
