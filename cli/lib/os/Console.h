// What the terminal front end needs of the system it runs on: its standard streams, whether
// one is a terminal, the answer to a question read without stopping the main loop, and how the
// user (Ctrl-C) and the system (a terminal that closes, a request to end) reach a running
// session. One implementation per system, chosen by the build (linux/, windows/); the session
// and the program above it are written once.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace Cli
{
class CCliSession;
}

namespace Cli::Os
{
// Gives each standard stream that is closed the null device, before the program opens anything
// of its own: a descriptor it opens must never stand in for one of them (a question would read
// the program's own pipe). A closed input then reads as its end, a closed output takes and
// drops what is written. Called first thing in main.
void OpenClosedStandardStreams();

// true when the address space has room for threads more threads with the system's usual stack
// now (a limit set with ulimit -v may leave none). Where the system has no such limit, true.
bool RoomForThreads(int threads);

// The standard streams made ready for the program's texts, for as long as it lives: a reader
// that goes away (a pipe into head) must not end an update, and the texts, UTF-8, must show as
// they are. Made once, before anything is written.
class CConsole
{
public:
    CConsole();
    ~CConsole();
    CConsole(const CConsole&) = delete;
    CConsole& operator=(const CConsole&) = delete;

private:
    [[maybe_unused]] unsigned m_saved = 0; // the system's own setting, where one is changed
};

// true when the stream is a terminal (a console) the user looks at, not a file or a pipe.
bool IsTerminal(FILE* stream);

// While it lives, Ctrl-C and the system's requests to end reach the session, always on the main
// thread, when its loop looks (DeliverEnds), never inside a handler. Also the test seams that
// arrive the same way, where the system has them.
class CSessionEnds
{
public:
    explicit CSessionEnds(CCliSession& session);
    ~CSessionEnds();
    CSessionEnds(const CSessionEnds&) = delete;
    CSessionEnds& operator=(const CSessionEnds&) = delete;
};

// Hands what arrived since the last look to the session; called by its loop whenever it wakes.
void DeliverEnds();

// The answer to a question, from standard input: while it lives, what the user types wakes the
// main loop, which takes the line once it is whole.
class CLineInput
{
public:
    CLineInput();
    ~CLineInput();
    CLineInput(const CLineInput&) = delete;
    CLineInput& operator=(const CLineInput&) = delete;

    // true once a line, or the end of the input, can be taken without waiting.
    bool Ready();
    // The line without its end; none at the end of the input. Only once Ready().
    std::optional<std::string> Take();

private:
    class CWatch;
    std::unique_ptr<CWatch> m_watch;
};

// The lines of --help's exit statuses for a run the system ended from outside.
const char* EndStatusHelp();
// The name of a signal that ended a run, as the user knows it ("SIGTERM").
std::string SignalName(int signal);
// true for the signal of a terminal that has closed; the system may have none.
bool IsHangup(int signal);
}
