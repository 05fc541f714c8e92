// Support for tests of the real dialog in a real X server: the event loop, what the toolkit
// complained about, and screenshots.
#pragma once

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <wx/modalhook.h>
#include <wx/msgdlg.h>

class wxTopLevelWindow;

namespace TestSupport
{
// While it lives, any modal dialog is a failure, answered at once with Cancel (to which the
// dialog's close handler does nothing).
class NoQuestion : public wxModalDialogHook
{
public:
    NoQuestion() { Register(); }
    ~NoQuestion() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        const auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        ADD_FAILURE() << "a question was asked: "
                      << (box ? box->GetMessage() : dialog->GetTitle()).ToStdString();
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

// Runs the toolkit's event loop (events, timers, idle time and deferred destruction) until
// done() is true or the timeout passes; returns done().
bool RunUntil(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
void RunFor(std::chrono::milliseconds duration);

// Every wxLog error or warning and every failed toolkit assertion since the last Clear.
void RecordProblem(const std::string& problem);
std::vector<std::string> Problems();
void ClearProblems();

// Destroys every top-level window and waits until they are gone.
void DestroyAllWindows();

// What the window shows on the screen, once the toolkit has finished drawing it (two pictures
// in a row are the same): RGB pixels, empty when it could not be read.
struct Picture
{
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // 3 bytes a pixel, row after row

    bool Empty() const { return rgb.empty(); }
    // 0xRRGGBB; 0 outside the picture.
    unsigned long At(int x, int y) const;
};
Picture Capture(wxTopLevelWindow& window);

// Saves what the window shows on the screen as a PNG into the build tree; returns the path
// ("" when it could not be saved).
std::string Screenshot(wxTopLevelWindow& window, const std::string& name);

// Each test starts with no complaint recorded and fails on any the toolkit made.
class GuiTest : public testing::Test
{
protected:
    void SetUp() override { ClearProblems(); }
    void TearDown() override
    {
        DestroyAllWindows();
        const std::vector<std::string> problems = Problems();
        for (const std::string& problem : problems)
            ADD_FAILURE() << "toolkit complained: " << problem;
    }
};
}
