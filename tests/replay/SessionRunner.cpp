/*
 * Runs a whole terminal session inside the calling process and hands back its exit status with
 * what it wrote to its two output files. g_session points at the session only while Run executes,
 * so that an application object can pass the end of an update on to it; sessions therefore have to
 * run one after another. Comparable turns an outcome into text that can be matched with one from
 * another system. RunReplay adds a timer on the same event loop that ends a session whose replay
 * no longer moves.
 */
#include "SessionRunner.h"

#include "cli/lib/CliSession.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"

#include <wx/timer.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace ReplayTest
{
Cli::CCliSession* g_session = nullptr;

namespace
{
// A FILE* whose contents are read back once the session has written them: a file of its own
// in the temporary folder (no memory stream on every system).
class CMemoryFile
{
public:
    CMemoryFile()
    {
        // Each run opens two of these files, so the process id alone would give both the same
        // name; the counter keeps them apart.
        static std::atomic<unsigned> counter{0};
        m_path = std::filesystem::temp_directory_path() /
                 ("ostrel-session-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".txt");
        m_file = std::fopen(m_path.string().c_str(), "w+b");
    }
    ~CMemoryFile()
    {
        // Closed before the removal, because some systems refuse to remove an open file. The
        // error_code overload keeps a failed removal from throwing out of the destructor.
        if (m_file)
            std::fclose(m_file);
        std::error_code error;
        std::filesystem::remove(m_path, error);
    }
    CMemoryFile(const CMemoryFile&) = delete;
    CMemoryFile& operator=(const CMemoryFile&) = delete;
    FILE* Get() { return m_file; }
    std::string Text()
    {
        // ReadText opens the file a second time by its path, so text still in this stream's buffer
        // would be missing without the flush.
        std::fflush(m_file);
        return ReadText(m_path.string());
    }

private:
    std::filesystem::path m_path;
    FILE* m_file = nullptr;
};

// The system's message texts of the named errors, longest first (so that none is taken for
// the start of a longer one), each with its name in braces.
std::vector<std::pair<std::string, std::string>> ErrorTexts()
{
    std::vector<std::pair<std::string, std::string>> texts;
    // An empty text must stay out of the table: it would be found at every position, and the
    // replacing loop in WithErrorNames would never end.
    for (const Platform::Err::Named& n : Platform::Err::kNamed)
        if (std::string text = Platform::SystemErrorText(n.value); !text.empty())
            texts.emplace_back(std::move(text), std::string("{") + n.name + "}");
    // Stable, so that of two errors with the same text the one earlier in kNamed gives its name on
    // every run.
    std::stable_sort(texts.begin(), texts.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return texts;
}

// Each system words its errors its own way: a text names the error instead.
std::string WithErrorNames(std::string line)
{
    static const auto texts = ErrorTexts();
    // The search resumes behind the inserted name, so a replacement is not searched again for the
    // same text.
    for (const auto& [text, name] : texts)
        for (size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + name.size()))
            line.replace(at, text.size(), name);
    return line;
}
}

std::string SessionOutcome::Comparable() const
{
    std::ostringstream text;
    text << "exit " << status << "\n";
    // The line announcing a virtual device is dropped, since a session recorded on the virtual bus
    // is compared with its replay, which runs on another backend.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Using a virtual", 0) != 0)
            text << WithErrorNames(line) << "\n";
    std::istringstream errors(err);
    for (std::string line; std::getline(errors, line);)
    {
        line = WithErrorNames(line);
        // Where support gets the recording names the recording that was made, if one was: a
        // replay has none.
        if (line.rfind("Send the recording ", 0) == 0 || line.rfind("Support needs a recording of it:", 0) == 0)
            line = "(where support gets a recording)";
        text << "stderr: " << line << "\n";
    }
    return text.str();
}

Cli::CliOptions RecordingOptions(int waitSeconds)
{
    Cli::CliOptions options;
    options.yes = true;
    options.waitSeconds = waitSeconds;
    return options;
}

uint32_t TimerDivisorFor(const std::string& scenario)
{
    // A prefix test: "silent-x" gives 20, so the reply period is divided by 20, while "normal"
    // gives 1 and keeps it whole.
    return scenario.rfind("silent-", 0) == 0 ? 20 : 1;
}

namespace
{
Cli::SessionSeams WithReplyDivisor(uint32_t divisor)
{
    Cli::SessionSeams seams;
    seams.timing.replyPeriodDivisor = divisor;
    return seams;
}
}

SessionOutcome RunSession(const Cli::CliOptions& options, std::shared_ptr<Olvar::USB::IUSBBackend> backend,
                          uint32_t timerDivisor)
{
    SessionOutcome outcome;
    CMemoryFile out;
    CMemoryFile err;
    {
        // The inner scope destroys the session before the texts are read, so output from its
        // destructor is caught too, and both files outlive the session that writes to them.
        Cli::CCliSession session(options, out.Get(), err.Get(), false, std::move(backend), WithReplyDivisor(timerDivisor));
        g_session = &session;
        outcome.status = session.Run();
        g_session = nullptr;
    }
    outcome.out = out.Text();
    outcome.err = err.Text();
    return outcome;
}

SessionOutcome RunSession(const Cli::CliOptions& options, std::unique_ptr<Backends::Record::IRecordSink> recordSink)
{
    SessionOutcome outcome;
    CMemoryFile out;
    CMemoryFile err;
    {
        Cli::CCliSession session(options, out.Get(), err.Get(), false);
        // The sink has to be handed over before Run, which does the recording.
        session.RecordInto(std::move(recordSink));
        g_session = &session;
        outcome.status = session.Run();
        g_session = nullptr;
    }
    outcome.out = out.Text();
    outcome.err = err.Text();
    return outcome;
}

namespace
{
// Looks at the replay's progress now and then on the main thread, and stops the session once
// it has stood still for the whole deadline.
class CStallWatch final : public wxTimer
{
public:
    CStallWatch(Cli::CCliSession& session, const Backends::Record::CReplayBackend& replay,
                std::chrono::milliseconds stall, std::string& stalled)
        : m_session(session), m_replay(replay), m_stall(stall), m_stalled(stalled),
          m_progress(replay.Progress()), m_since(std::chrono::steady_clock::now())
    {
        // Looks ten times per deadline, but at least every second and at most every 10 ms: 60 s
        // would give 6000 ms and becomes 1000, 50 ms would give 5 and becomes 10.
        Start(static_cast<int>(std::clamp<long long>(stall.count() / 10, 10, 1000)));
    }
    void Notify() override
    {
        const auto now = std::chrono::steady_clock::now();
        // Any change of the count restarts the deadline, so a long replay is not ended as long as
        // it keeps moving.
        if (const uint64_t progress = m_replay.Progress(); progress != m_progress)
        {
            m_progress = progress;
            m_since = now;
            return;
        }
        if (now - m_since < m_stall || !m_stalled.empty())
            return;
        // A complete replay can stall as well, when the program waits for more than the recording
        // holds; the report would then show no difference, so the last exchange is named instead.
        m_stalled = "the replay stalled for " + std::to_string(m_stall.count()) + " ms: " +
                    (m_replay.Complete() ? "the program waited for more after exchange " +
                                               std::to_string(m_replay.LastExchange()) + ", the last of the recording"
                                         : m_replay.Report());
        wxTimer::Stop();
        m_session.Stop(m_stalled);
    }

private:
    Cli::CCliSession& m_session;
    const Backends::Record::CReplayBackend& m_replay;
    const std::chrono::milliseconds m_stall;
    // Refers to the caller's ReplayRun; a text that is still empty after Run means that the watch
    // did not step in.
    std::string& m_stalled;
    uint64_t m_progress;
    std::chrono::steady_clock::time_point m_since;
};
}

ReplayRun RunReplay(const Cli::CliOptions& options, std::shared_ptr<Backends::Record::CReplayBackend> replay,
                    std::chrono::milliseconds stall, uint32_t timerDivisor)
{
    ReplayRun run;
    CMemoryFile out;
    CMemoryFile err;
    {
        // The replay is shared, not moved, because the watch below and the caller still read it.
        Cli::CCliSession session(options, out.Get(), err.Get(), false, replay, WithReplyDivisor(timerDivisor));
        g_session = &session;
        {
            // Lives in a scope of its own so that the timer is gone before the session it refers
            // to.
            CStallWatch watch(session, *replay, stall, run.stalled);
            run.outcome.status = session.Run();
        }
        g_session = nullptr;
    }
    run.outcome.out = out.Text();
    run.outcome.err = err.Text();
    return run;
}

std::string ReadText(const std::string& file)
{
    // A file that cannot be opened reads as an empty text, the same as an empty file.
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteText(const std::string& file, const std::string& text)
{
    // Lines end in LF on every system, as the stored files do.
    std::ofstream out(file, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}
}
