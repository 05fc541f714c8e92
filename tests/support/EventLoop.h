// Running the main thread's event loop from a test: timers fire, events queued from other
// threads are delivered, CallAfter runs, exactly as in the programs.
#pragma once

#include <chrono>
#include <functional>

namespace TestSupport
{
// Runs the event loop until done() is true or the timeout passes; returns done().
bool RunUntil(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the event loop for the given time, whatever happens.
void RunFor(std::chrono::milliseconds duration);
}
