// What the window says and asks about an instrument before it installs: the question before an
// older OS (and none before a newer one or the same one again), an instrument that is connected but does not answer, and one
// that another program holds.
#include "app/ImageTransferApp.h"
#include "app/ImageTransferFrame.h"
#include "app/demo/DemoBench.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "olvar/usb/USBMan.h"
#include "support/Dialog.h"
#include "support/Gui.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

// POSIX leaves this declaration to the program. HeldNode passes it on so that its child process
// gets the test's environment.
extern char** environ;

using namespace TestSupport;
using namespace std::chrono_literals;

namespace
{
// Both install tests wait for this text as the sign that the update has finished.
const std::string kSuccessText = "Update completed successfully.";

// The question before installing, answered; what it asked is kept.
class ExpectInstallQuestion : public wxExpectModalBase<wxMessageDialog, ExpectInstallQuestion>
{
public:
    // OnInvoked is const and the tests pass the expectation as a temporary, so what it finds goes
    // out through references. The caller's variables must outlive the button press.
    ExpectInstallQuestion(int answer, wxString& message, long& style, wxWindow*& parent)
        : m_answer(answer), m_message(message), m_style(style), m_parent(parent)
    {
    }

protected:
    // Runs in place of showing the dialog. The value returned is what the program gets as the
    // user's answer.
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        m_message = dialog->GetMessage();
        m_style = dialog->GetMessageDialogStyle();
        m_parent = dialog->GetParent();
        return m_answer;
    }
    wxString GetDefaultDescription() const override { return "the question before installing"; }

private:
    int m_answer;
    wxString& m_message;
    long& m_style;
    wxWindow*& m_parent;
};

// Runs the program against a virtual instrument. A test calls Open, plugs the instrument in
// through m_bench and then watches the window; Shut ends the program and allows another Open
// within the same test.
class DialogChoicesTest : public GuiTest
{
protected:
    void TearDown() override
    {
        // Runs while the bench still exists. The tests that loop over cases call this pair
        // themselves after each case, so it runs once more here with m_bench already empty.
        GuiTest::TearDown();
        Shut();
    }
    void Open(const Instrument::Settings& settings, const FrameSetup& setup = {})
    {
        m_bench = std::make_unique<CDemoBench>(settings, Backends::Virtual::Timeline::Instant);
        // The setup, including the retry timing, has to be in place before OnInit starts the
        // program.
        wxGetApp().SetFrameSetup(setup);
        EXPECT_TRUE(wxGetApp().OnInit());
        m_frame = wxGetApp().GetFrame();
    }
    void Shut()
    {
        // The program ends before the bench it works with is destroyed. m_frame is only borrowed,
        // so it is cleared rather than deleted.
        wxGetApp().OnExit();
        m_bench.reset();
        m_frame = nullptr;
    }
    wxButton& Button()
    {
        // Every layout of the program has the button; without it the test cannot go on.
        wxButton* button = UpdateButton(*m_frame);
        // A reference cannot stand for a missing button, and the exception ends the test as a
        // failure instead of a crash.
        if (button == nullptr)
            throw std::logic_error("the dialog has no Update button");
        return *button;
    }
    std::string Status() { return StatusText(*m_frame); }
    // Returns a copy, so a test has to call it again after each step to see what has changed.
    Instrument::Record Record() { return m_bench->GetInstrument()->GetRecord(); }

    std::unique_ptr<CDemoBench> m_bench;
    CImageTransferFrame* m_frame = nullptr;
};
}

// --- An older OS, a newer one, the same one again ------------------------------------------

TEST_F(DialogChoicesTest, AnOlderOsIsInstalledOnlyAfterYesAndNoLeavesTheInstrumentUntouched)
{
    // Here ready is the status text to wait for before pressing, and question is the exact wording
    // of the dialog, with both versions and builds.
    const struct
    {
        const char* scenario;
        std::string ready;
        std::string question;
    } cases[] = {
        {"newer-os", "Your current OS is v3.16.",
         "The Vorla Ostrel 3 runs OS v3.16 (build 402), which is newer than v3.14 (build 370) in this program.\n\n"
         "Replace it with the older OS v3.14 (build 370)?"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        Open(Instrument::Scenario(c.scenario));
        m_bench->PlugIn();
        // Waits for the text and the enabled button together, so that the press below does not
        // meet a disabled button.
        ASSERT_TRUE(RunUntil([&] { return Status() == c.ready && Button().IsEnabled(); })) << Status();

        wxString message;
        long style = 0;
        wxWindow* parent = nullptr;
        // The macro also fails the test if the press brings up no question at all.
        wxTEST_DIALOG(Click(Button()), ExpectInstallQuestion(wxID_NO, message, style, parent));
        EXPECT_EQ(message.ToStdString(), c.question);
        EXPECT_EQ(parent, m_frame);
        // The mask leaves out the icon and default flags, so this checks for Yes and No with
        // neither OK nor Cancel. The default is checked separately below.
        EXPECT_EQ(style & (wxYES_NO | wxOK | wxCANCEL), wxYES_NO);
        EXPECT_TRUE(style & wxNO_DEFAULT) << "No is the default";
        // No: as before the press, and nothing was asked of the instrument.
        RunFor(200ms);
        EXPECT_EQ(Status(), c.ready);
        EXPECT_TRUE(Button().IsEnabled());
        EXPECT_EQ(Button().GetLabel(), "Update");
        EXPECT_TRUE(Record().rebootRequests.empty());
        EXPECT_TRUE(Record().eraseRequests.empty());

        // The same press again, now with Yes: an earlier No must not keep the question from coming
        // back.
        wxTEST_DIALOG(Click(Button()), ExpectInstallQuestion(wxID_YES, message, style, parent));
        ASSERT_TRUE(RunUntil([&] { return Status() == kSuccessText; }, 60s)) << Status();
        // The instrument now reports the program's own OS, v3.14 as 314 with build 370, instead of
        // v3.16 build 402.
        EXPECT_EQ(Record().reportedVersion, 314);
        EXPECT_EQ(Record().reportedBuild, 370);
        EXPECT_EQ(Record().installs.size(), 1u);
        // Closes the window and the bench here, so that each case starts with a new program and
        // instrument.
        GuiTest::TearDown();
        Shut();
    }
}

// Covers both sides of the limit: v3.12 is older than the program's v3.14, and v3.14 equals it.
// Only an instrument with a newer OS leads to the question.
TEST_F(DialogChoicesTest, ANewerOsOrTheSameOneAgainIsInstalledWithoutAQuestion)
{
    const struct
    {
        const char* scenario;
        std::string ready;
    } cases[] = {
        {"normal", "Your current OS is v3.12."},
        {"up-to-date", "Your current OS is v3.14."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        Open(Instrument::Scenario(c.scenario));
        m_bench->PlugIn();
        ASSERT_TRUE(RunUntil([&] { return Status() == c.ready && Button().IsEnabled(); })) << Status();
        {
            // The guard covers the press and the wait until the status moves on from the ready
            // text. The rest of the update runs outside it.
            NoQuestion noQuestion;
            Click(Button());
            ASSERT_TRUE(RunUntil([&] { return Status() != c.ready; })) << Status();
        }
        ASSERT_TRUE(RunUntil([&] { return Status() == kSuccessText; }, 60s)) << Status();
        // One press leads to exactly one install, even when the OS is the same.
        EXPECT_EQ(Record().installs.size(), 1u);
        GuiTest::TearDown();
        Shut();
    }
}

// --- A connected instrument that cannot be used -------------------------------------------

namespace
{
// A file standing for the instrument's device node, held open by a program of the test's own
// (its standard input), as another program holds the real node.
class HeldNode
{
public:
    HeldNode()
    {
        // An array rather than a pointer to a literal, because mkstemp writes the name it chose
        // over the six X characters.
        char pattern[] = "/tmp/ostrel-node-XXXXXX";
        const int fd = ::mkstemp(pattern);
        // Closed at once, so that the child is the one holding the file and not the test as well.
        if (fd >= 0)
            ::close(fd);
        m_path = pattern;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file is opened in the child as its descriptor 0, before sleep starts, so the test
        // process never holds it through this step.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, m_path.c_str(), O_RDONLY, 0);
        // The argument list needs writable characters, hence strings and not literals. Ten minutes
        // is longer than the test's waits, and the destructor ends the process sooner.
        std::string program = "sleep", seconds = "600";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        // posix_spawnp returns an error number and not -1, so any value but 0 means that no
        // process was started.
        if (posix_spawnp(&m_pid, "sleep", &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~HeldNode()
    {
        // The check matters: kill with a pid of -1 would signal every process the user may signal.
        // Waiting after the kill removes the ended child from the process table.
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::unlink(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }
    pid_t Pid() const { return m_pid; }

private:
    std::string m_path;
    pid_t m_pid = -1;
};

// Failed identifications are tried again at once rather than a second apart.
FrameSetup QuickRetries()
{
    FrameSetup setup;
    // Only this delay is changed; the other timings keep their defaults.
    setup.timing.identifyRetryDelayMs = 5;
    return setup;
}
}

TEST_F(DialogChoicesTest, AnInstrumentThatDoesNotAnswerIsSaidToBeConnectedWithWhatToDo)
{
    const std::string notAnswering = "The Vorla Ostrel 3 is connected but does not answer. Unplug it, switch it off "
                                     "and on, and plug it in again.";
    Open(Instrument::Scenario("not-answering"), QuickRetries());
    // Before plugging in, the window asks for an instrument, so the later text must come from the
    // failed identification.
    EXPECT_EQ(Status(), kConnectText);
    m_bench->PlugIn();
    ASSERT_TRUE(RunUntil([&] { return Status() == notAnswering; })) << Status();
    EXPECT_FALSE(Button().IsEnabled());
    EXPECT_FALSE(Screenshot(*m_frame, "dialog-not-answering").empty());

    // Unplugged: nothing is connected any more.
    m_bench->Unplug();
    ASSERT_TRUE(RunUntil([&] { return Status() == kConnectText; })) << Status();
}

TEST_F(DialogChoicesTest, AnInstrumentHeldByAnotherProgramNamesThatProgram)
{
    HeldNode node;
    // Without a running child nobody would hold the file, so the test stops here.
    ASSERT_GT(node.Pid(), 0);
    Instrument::Settings settings = Instrument::Scenario("held-by-other-program");
    // Points the virtual instrument at the temporary file, the path that the child has open.
    settings.deviceNode = node.Path();
    Open(settings);
    m_bench->PlugIn();
    // Built at run time because the process number differs on each run: for 4242 it ends in "sleep
    // (process 4242)".
    const std::string named =
        "Device already opened by another application: sleep (process " + std::to_string(node.Pid()) + ")";
    ASSERT_TRUE(RunUntil([&] { return Status() == named; })) << Status();
    EXPECT_FALSE(Button().IsEnabled());
    EXPECT_FALSE(Screenshot(*m_frame, "dialog-held-by-named-program").empty());

    // The child still holds the file here, so the return to the connect text comes from the
    // unplugging alone.
    m_bench->Unplug();
    ASSERT_TRUE(RunUntil([&] { return Status() == kConnectText; })) << Status();
}
