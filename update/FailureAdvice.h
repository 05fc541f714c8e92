// What the user can do after a failure, tied to what happened: one table for both front ends,
// each row with the window's and the terminal's wording. No toolkit here.
#pragma once

#include "transfer/FailureKind.h"

#include <string>
#include <vector>

// What happened before an update could start, beside the engine's own failures.
enum class DeviceProblem : int
{
    None = 0,
    Unreadable, // the system lists a USB device whose description cannot be read
    Held,       // another program holds the instrument
};

enum class FrontEnd : int
{
    Window,
    Terminal,
};

struct FailureAdvice
{
    bool rerunHelps = false;
    // The lines to show, in order; the terminal's start with "What now:".
    std::vector<std::string> lines;
};

// recording: the terminal's --record file ("" when none); the window has no recording of its
// own and points to the terminal program's.
FailureAdvice AdviceFor(FailureKind kind, FrontEnd frontEnd, const std::string& recording = {});
FailureAdvice AdviceFor(DeviceProblem problem, FrontEnd frontEnd);

// The hint shown when a reboot takes longer than a minute, worded for the front end: the
// window's Update button cannot be pressed while the update waits.
std::string RebootHintFor(FrontEnd frontEnd);

// How every failure text begins ("ERROR: "), in the user's language: the catalogs begin each
// failure text's translation with it, so that a front end tells failures by it in any language.
std::string FailurePrefix();

// The name of a kind, for traces and tests.
const char* FailureKindName(FailureKind kind);
