/*
 * Writes status texts, progress and failures to two streams, holding back each new status text
 * until it is known which stream it belongs to. Text puts it in m_held; the next output goes
 * through Settle, which asks the failure probe and hands the text to Error or Line. Each output
 * method settles first, so a held text comes out ahead of what follows it. m_barOpen remembers a
 * bar without its line break, which EndBar supplies before other text.
 */
#include "cli/lib/TerminalProgress.h"
#include "update/DeviceText.h"

#include "i18n/Translate.h"

#include <algorithm>

namespace Cli
{
CTerminalProgress::CTerminalProgress(FILE* out, FILE* err, bool terminal, bool quiet)
    : m_out(out), m_err(err), m_terminal(terminal), m_quiet(quiet)
{
}

void CTerminalProgress::SetProgress(int value)
{
    Settle();
    value = std::clamp(value, 0, 100);
    // A value below the last one starts a new phase (erasing, then sending).
    if (value < m_lastValue)
        m_lastTenth = -1;
    m_lastValue = value;
    if (m_quiet)
        return;
    if (m_terminal)
    {
        DrawBar(value);
        return;
    }
    // Without a terminal only a new tenth is written: 0, 4, 10, 13 gives lines for 0 and 10.
    const int tenth = value / 10;
    if (tenth == m_lastTenth)
        return;
    m_lastTenth = tenth;
    std::fprintf(m_out, "%3d%%\n", value);
    std::fflush(m_out);
}

void CTerminalProgress::DrawBar(int value)
{
    // Rounds down, so the bar is full only at 100: 99 * 30 / 100 is 29.
    const int filled = value * kBarWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '-');
    std::fprintf(m_out, "\r  [%s] %3d%%", bar.c_str(), value);
    std::fflush(m_out);
    m_barOpen = true;
}

void CTerminalProgress::EndBar()
{
    Settle();
    if (!m_barOpen)
        return;
    std::fputc('\n', m_out);
    std::fflush(m_out);
    m_barOpen = false;
}

void CTerminalProgress::Line(const std::string& text)
{
    Settle();
    if (m_quiet)
        return;
    EndBar();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

void CTerminalProgress::Error(const std::string& text)
{
    Settle();
    if (std::find(m_errors.begin(), m_errors.end(), text) != m_errors.end())
        return;
    m_errors.push_back(text);
    EndBar();
    // Flushed first so that, where both streams reach the same terminal, earlier lines stand above
    // the failure.
    std::fflush(m_out);
    std::fprintf(m_err, "%s\n", text.c_str());
    std::fflush(m_err);
}

void CTerminalProgress::Settle()
{
    if (!m_held)
        return;
    const Held held = std::move(*m_held);
    // Must be empty before the text is written: Line and Error call Settle themselves and would
    // otherwise come back here with the same text.
    m_held.reset();
    // A driver's failure that came after this text is the next text's: it is shown after.
    if (held.failedBefore || FailedNow().engine)
        Error(held.text);
    else
        Line(held.text);
}

void CTerminalProgress::SettleAsFailure()
{
    if (m_held)
        m_held->failedBefore = true;
    Settle();
}

bool CTerminalProgress::SaidAsFailure(const std::string& text) const
{
    return std::find(m_errors.begin(), m_errors.end(), text) != m_errors.end();
}

void CTerminalProgress::Text(const wxString& text)
{
    // The engine's texts name the device as it names itself.
    const std::string line = ShownDeviceText(std::string_view(text.utf8_string()));
    // The window shows a text reported through both operations once; so does the terminal.
    if (line == m_lastText)
        return;
    Settle();
    m_lastText = line;
    m_lastValue = -1;
    m_lastTenth = -1;
    // The state is taken now, as the text arrives. Settle later looks only at the engine, so a
    // driver failing in between does not mark this text.
    const Failed failed = FailedNow();
    m_held = Held{line, failed.engine || failed.driver};
}

void CTerminalProgress::ShowMessage(const wxString& text)
{
    Text(text);
    if (m_shown)
        m_shown();
}

void CTerminalProgress::ShowStatus(const wxString& text)
{
    Text(text);
    if (m_shown)
        m_shown();
}

void CTerminalProgress::ShowOsVersion(const wxString& text)
{
    m_osVersion = text.ToStdString();
    Line(I18n::Fill(_("OS in this program: %s"), {m_osVersion}));
}

void CTerminalProgress::EnableUpdate(bool enable) { m_updateEnabled = enable; }
}
