// After a failed update the window says once, in a message box, what the user can do: its
// Update button cannot be pressed again, and the status line keeps the failure's own text.
#include "app/ImageTransferFrame.h"

#include "platform/Trace.h"
#include "update/FailureAdvice.h"
#include "update/UpdateEngine.h"

#include <wx/msgdlg.h>

void CImageTransferFrame::ExplainFailureLater()
{
    if (m_failureExplained || !m_updatePressed)
        return;
    // After the event that brought the news: the engine enters Failed after it has shown its
    // text, and the status line is drawn beneath the box.
    CallAfter([this] { ExplainFailure(); });
}

void CImageTransferFrame::ExplainFailure()
{
    if (m_failureExplained || !m_updatePressed || m_engine == nullptr ||
        m_engine->GetState() != CUpdateEngine::kFailed || m_permissionExplained)
        return;
    const FailureKind kind = m_engine->GetFailure();
    if (kind == FailureKind::None)
        return;
    m_failureExplained = true;
    Platform::Trace("dialog: failure %s explained", FailureKindName(kind));
    const FailureAdvice advice = AdviceFor(kind, FrontEnd::Window);
    wxString text;
    for (const std::string& line : advice.lines)
        text += (text.empty() ? "" : "\n\n") + wxString::FromUTF8(line);
    wxMessageDialog box(this, text, GetTitle(), wxOK | (advice.rerunHelps ? wxICON_INFORMATION : wxICON_WARNING));
    box.ShowModal();
}
