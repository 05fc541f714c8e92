// The window's feedback, on a terminal: status texts as lines, progress as a bar redrawn in
// place (or, when the output is not a terminal, as a plain line at every tenth).
#pragma once

#include "app/IProgress.h"

#include <cstdio>
#include <string>

namespace Cli
{
class CTerminalProgress final : public IProgress
{
public:
    static constexpr int kBarWidth = 30;

    // out receives everything; terminal: out is a terminal (a bar is redrawn in place).
    CTerminalProgress(FILE* out, bool terminal);

    void SetProgress(int value) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowOsVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;

    // A line of the front end's own, below a bar that is being drawn.
    void Line(const std::string& text);
    // Ends a bar line, so that another stream can write below it.
    void EndBar();

    bool IsUpdateEnabled() const { return m_updateEnabled; }
    // The status line as the window would show it now.
    const std::string& LastText() const { return m_lastText; }
    const std::string& OsVersionText() const { return m_osVersion; }

private:
    void Text(const wxString& text);
    void DrawBar(int value);

    FILE* m_out;
    bool m_terminal;
    bool m_barOpen = false;
    int m_lastValue = -1;
    int m_lastTenth = -1;
    bool m_updateEnabled = false;
    std::string m_lastText;
    std::string m_osVersion;
};
}
