// The window's feedback, on a terminal: status texts as lines, progress as a bar redrawn in
// place (or, when the output is not a terminal, as a plain line at every tenth). A failure
// text goes to the error stream instead, once. What is a failure is what the engine says, not
// the words: the engine shows its failure text and then fails, so a text is written only once
// it is known whether a failure followed it (at the next text, line or progress, or when the
// session's loop looks again).
#pragma once

#include "app/IProgress.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Cli
{
class CTerminalProgress final : public IProgress
{
public:
    static constexpr int kBarWidth = 30;

    // out receives the status lines and the bar, err the failures; terminal: out is a terminal
    // (a bar is redrawn in place); quiet: nothing goes to out (it carries JSON instead).
    CTerminalProgress(FILE* out, FILE* err, bool terminal, bool quiet = false);

    void SetProgress(int value) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowOsVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;

    // A line of the front end's own, below a bar that is being drawn.
    void Line(const std::string& text);
    // A failure or an explanation on the error stream; a text already there is not repeated.
    void Error(const std::string& text);
    // Ends a bar line, so that another stream can write below it.
    void EndBar();
    // Called after each status text has been shown, on the thread that showed it.
    void SetShownHook(std::function<void()> hook) { m_shown = std::move(hook); }
    // What has failed by now: the engine (or its image check), or its image-transfer driver.
    struct Failed
    {
        bool engine = false;
        bool driver = false;
    };
    // A text shown while either had failed is a failure (the driver and the image check note
    // their failure before they show its text), and so is the last text before the engine
    // failed (the engine shows its text, then fails). Empty: no text is a failure.
    void SetFailureProbe(std::function<Failed()> probe) { m_failed = std::move(probe); }
    // Writes the text still held, as the probe now decides.
    void Settle();
    // Writes the text still held as a failure: the run failed with it (a refused start).
    void SettleAsFailure();
    // The text went to the error stream.
    bool SaidAsFailure(const std::string& text) const;

    bool IsUpdateEnabled() const { return m_updateEnabled; }
    // The status line as the window would show it now.
    const std::string& LastText() const { return m_lastText; }
    const std::string& OsVersionText() const { return m_osVersion; }
    // What went to the error stream, in order.
    const std::vector<std::string>& Errors() const { return m_errors; }

private:
    void Text(const wxString& text);
    void DrawBar(int value);
    Failed FailedNow() const { return m_failed ? m_failed() : Failed{}; }
    struct Held
    {
        std::string text;
        bool failedBefore = false; // the engine or the driver had failed when it was shown
    };

    FILE* m_out;
    FILE* m_err;
    bool m_terminal;
    bool m_quiet;
    bool m_barOpen = false;
    int m_lastValue = -1;
    int m_lastTenth = -1;
    bool m_updateEnabled = false;
    std::string m_lastText;
    std::string m_osVersion;
    std::vector<std::string> m_errors; // what went to err
    std::function<void()> m_shown;
    std::function<Failed()> m_failed;
    std::optional<Held> m_held;
};
}
