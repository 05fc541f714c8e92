// The dialog wired to the whole stack — factory, manager and its threads, port, engine, the
// image-transfer driver — over the in-process bus with a virtual Vorla Ostrel 3, in a real X
// server: waiting for the instrument, a whole update to "Done", the button after it, closing
// in each state, an update refused without firmware, keeping the system awake during the
// update and suspend/resume reaching the USB manager.
#include "app/ImageTransferApp.h"
#include "app/ImageTransferFrame.h"
#include "app/demo/DemoBench.h"
#include "instrument/Scenarios.h"
#include "instrument/VirtualInstrument.h"
#include "olvar/usb/USBMan.h"
#include "platform/Resources.h"
#include "platform/SleepInhibitor.h"
#include "platform/Trace.h"
#include "platform/UsbAccess.h"
#include "support/Dialog.h"
#include "support/Gui.h"
#include "support/MockLogind.h"
#include "update/FailureAdvice.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <thread>
#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/testing.h>

using namespace TestSupport;
using namespace std::chrono_literals;

namespace
{
const std::string kReadyText = "Your current OS is v3.12.";
const std::string kSuccessText = "Update completed successfully.";
const std::string kQuestion = "Update is in progress. Are you sure you want to quit?";

// The question before quitting, answered; what it asked is checked on the way.
class ExpectQuitQuestion : public wxExpectModalBase<wxMessageDialog, ExpectQuitQuestion>
{
public:
    ExpectQuitQuestion(wxWindow* parent, int answer) : m_parent(parent), m_answer(answer) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        EXPECT_EQ(dialog->GetMessage(), kQuestion);
        EXPECT_EQ(dialog->GetCaption(), "Vorla Update Tool");
        EXPECT_EQ(dialog->GetParent(), m_parent);
        const long buttonsAndIcon =
            wxYES_NO | wxOK | wxCANCEL | wxHELP | wxNO_DEFAULT | wxCANCEL_DEFAULT | wxICON_MASK;
        EXPECT_EQ(dialog->GetMessageDialogStyle() & buttonsAndIcon, wxYES_NO);
        return m_answer;
    }
    wxString GetDefaultDescription() const override { return "the question before quitting"; }

private:
    wxWindow* m_parent;
    int m_answer;
};

// While it lives, every message box is answered with OK and its text kept (the explanation
// after a failed update).
class AnswerBoxes : public wxModalDialogHook
{
public:
    AnswerBoxes() { Register(); }
    ~AnswerBoxes() override { Unregister(); }
    std::vector<std::string> texts;
    std::vector<long> styles;

protected:
    int Enter(wxDialog* dialog) override
    {
        const auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        EXPECT_NE(box, nullptr) << dialog->GetTitle().ToStdString();
        if (box == nullptr)
            return wxID_CANCEL;
        texts.push_back(box->GetMessage().ToStdString());
        styles.push_back(box->GetMessageDialogStyle());
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

class DialogUpdateTest : public GuiTest
{
protected:
    void TearDown() override
    {
        GuiTest::TearDown();  // the dialog goes before the bus it holds handles on
        Shut();
    }

    // The demo's desk with the instrument not plugged in yet, and the program started on it.
    CImageTransferFrame* Open(std::string_view scenario = "normal", const FrameSetup& setup = {})
    {
        m_bench = std::make_unique<CDemoBench>(Instrument::Scenario(scenario),
                                               Backends::Virtual::Timeline::Instant);
        CImageTransferApp& app = wxGetApp();
        app.SetFrameSetup(setup);
        EXPECT_TRUE(app.OnInit());
        m_frame = app.GetFrame();
        return m_frame;
    }
    // After the dialog is gone: the program's end, then the desk's.
    void Shut()
    {
        wxGetApp().OnExit();
        m_bench.reset();
        m_frame = nullptr;
    }
    wxButton& Button() { return *UpdateButton(*m_frame); }
    std::string Status() { return StatusText(*m_frame); }
    int GaugeValue()
    {
        const wxGauge* gauge = Gauge(*m_frame);
        return gauge ? gauge->GetValue() : -1;
    }

    // The instrument's versions have been read: Update is offered.
    bool WaitReady()
    {
        return RunUntil([&] { return Status() == kReadyText && Button().IsEnabled(); });
    }
    bool PlugInAndWaitReady()
    {
        m_bench->PlugIn();
        return WaitReady();
    }
    // Runs until the status line reads text; every gauge value seen on the way is kept.
    bool RunUntilStatus(const std::string& text, std::chrono::milliseconds timeout = 60s)
    {
        return RunUntil(
            [&] {
                m_gaugeSeen.insert(GaugeValue());
                return Status() == text;
            },
            timeout);
    }
    int Received(const std::string& name)
    {
        const Instrument::Record record = m_bench->GetInstrument()->GetRecord();
        return static_cast<int>(std::count_if(record.messages.begin(), record.messages.end(),
                                              [&](const auto& m) { return m.name == name; }));
    }

    std::unique_ptr<CDemoBench> m_bench;
    CImageTransferFrame* m_frame = nullptr;
    std::set<int> m_gaugeSeen;
};
}

// --- Waiting for the instrument, and one whole update -------------------------------------

TEST_F(DialogUpdateTest, WaitsForTheInstrumentThenOffersTheUpdate)
{
    Open();
    const wxStaticText* osLine = OsLine(*m_frame);
    ASSERT_NE(osLine, nullptr);
    EXPECT_EQ(osLine->GetLabelText(), "v3.14");
    EXPECT_EQ(Status(), kConnectText);
    EXPECT_FALSE(Button().IsEnabled());

    // Nothing changes while nothing is plugged in.
    RunFor(300ms);
    EXPECT_EQ(Status(), kConnectText);
    EXPECT_FALSE(Button().IsEnabled());

    m_bench->PlugIn();
    ASSERT_TRUE(WaitReady()) << Status();
    EXPECT_EQ(Button().GetLabel(), "Update");
    EXPECT_EQ(OsLine(*m_frame)->GetLabelText(), "v3.14");  // still the image's version
}

TEST_F(DialogUpdateTest, UpdateRunsToDoneWithTheGaugeMovingAndDoneEndsTheProgram)
{
    Open();
    ASSERT_TRUE(PlugInAndWaitReady()) << Status();

    Click(Button());
    EXPECT_FALSE(Button().IsEnabled());

    // Halfway through the transfer, a picture: the update holds still meanwhile, as nothing
    // that the USB side posts is handled until the picture is taken.
    ASSERT_TRUE(RunUntil([&] {
        m_gaugeSeen.insert(GaugeValue());
        return Status() == "Sending update..." && GaugeValue() >= 40;
    }, 60s)) << Status();
    const int halfway = GaugeValue();
    wxTheApp->SuspendProcessingOfPendingEvents();
    EXPECT_FALSE(Screenshot(*m_frame, "dialog-during-transfer").empty());
    EXPECT_EQ(GaugeValue(), halfway);
    EXPECT_EQ(Status(), "Sending update...");
    EXPECT_FALSE(Button().IsEnabled());
    wxTheApp->ResumeProcessingOfPendingEvents();

    ASSERT_TRUE(RunUntilStatus(kSuccessText)) << Status();
    EXPECT_EQ(Button().GetLabel(), "Done");
    EXPECT_TRUE(Button().IsEnabled());
    EXPECT_EQ(GaugeValue(), 100);
    // The gauge went through the transfer step by step, not in one jump.
    const auto between = std::count_if(m_gaugeSeen.begin(), m_gaugeSeen.end(),
                                       [](int v) { return v > 0 && v < 100; });
    EXPECT_GE(between, 10) << "gauge values seen: " << m_gaugeSeen.size();

    // The instrument runs the new OS, and was asked for exactly one update.
    const Instrument::Record record = m_bench->GetInstrument()->GetRecord();
    EXPECT_EQ(record.reportedVersion, 314);
    EXPECT_EQ(record.reportedBuild, 370);
    ASSERT_EQ(record.installs.size(), 1u);
    EXPECT_TRUE(record.installs[0].installed) << record.installs[0].reason;
    EXPECT_EQ(record.rebootRequests, (std::vector<uint32_t>{4, 0}));
    EXPECT_FALSE(Screenshot(*m_frame, "dialog-at-done").empty());

    Click(Button());
    EXPECT_TRUE(AllWindowsGone());
}

TEST_F(DialogUpdateTest, AfterDoneUnpluggingReadsSendAndPluggingInOffersANewUpdate)
{
    Open();
    ASSERT_TRUE(PlugInAndWaitReady()) << Status();
    Click(Button());
    ASSERT_TRUE(RunUntilStatus(kSuccessText)) << Status();
    ASSERT_EQ(Button().GetLabel(), "Done");

    m_bench->Unplug();
    ASSERT_TRUE(RunUntil([&] { return !Button().IsEnabled(); })) << Status();
    EXPECT_EQ(Button().GetLabel(), "Send");

    m_bench->PlugIn();
    ASSERT_TRUE(RunUntil([&] { return Button().IsEnabled(); })) << Status();
    EXPECT_EQ(Button().GetLabel(), "Send");
    EXPECT_EQ(Status(), "Your current OS is v3.14.");

    // "Send" starts a new update rather than closing, at once: the instrument runs this OS
    // now, and installing it again is what the button offers.
    {
        NoQuestion noQuestion;
        Click(Button());
        ASSERT_TRUE(RunUntil([&] { return Status() != "Your current OS is v3.14."; })) << Status();
    }
    ASSERT_TRUE(RunUntilStatus(kSuccessText)) << Status();
    EXPECT_EQ(Button().GetLabel(), "Done");
    EXPECT_EQ(wxTopLevelWindows.size(), 1u);
    EXPECT_EQ(m_bench->GetInstrument()->GetRecord().installs.size(), 2u);
}

// --- Closing --------------------------------------------------------------------------------

TEST_F(DialogUpdateTest, ClosingWhileIdleOrFailedClosesAtOnceWithoutAQuestion)
{
    struct Case
    {
        const char* name;
        std::string_view scenario;
        bool update;
        const char* status;
    };
    const Case cases[] = {
        {"idle, nothing plugged in", "normal", false, nullptr},
        {"idle, instrument ready", "normal", true, nullptr},
        {"failed", "no-image-transfer", true, "ERROR: Instrument does not support IT-protocol."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Open(c.scenario);
        if (c.update)
        {
            ASSERT_TRUE(PlugInAndWaitReady()) << Status();
        }
        if (c.status)
        {
            AnswerBoxes explanation;
            Click(Button());
            ASSERT_TRUE(RunUntilStatus(c.status)) << Status();
            ASSERT_TRUE(RunUntil([&] { return !explanation.texts.empty(); })) << Status();
        }
        {
            NoQuestion noQuestion;
            m_frame->Close();
        }
        ASSERT_TRUE(AllWindowsGone());
        Shut();
    }
}

TEST_F(DialogUpdateTest, ClosingDuringTheUpdateAsksAndNoKeepsItRunningToSuccess)
{
    Open();
    ASSERT_TRUE(PlugInAndWaitReady()) << Status();
    Click(Button());
    ASSERT_TRUE(RunUntil([&] { return Status() == "Sending update..."; }, 60s)) << Status();

    bool closed = true;
    wxTEST_DIALOG(closed = m_frame->Close(), ExpectQuitQuestion(m_frame, wxID_NO));
    EXPECT_FALSE(closed);
    RunFor(100ms);
    ASSERT_EQ(wxTopLevelWindows.size(), 1u);

    ASSERT_TRUE(RunUntilStatus(kSuccessText)) << Status();
    EXPECT_EQ(Button().GetLabel(), "Done");
}

TEST_F(DialogUpdateTest, ClosingDuringTheUpdateAsksAndYesCloses)
{
    Open();
    ASSERT_TRUE(PlugInAndWaitReady()) << Status();
    Click(Button());
    ASSERT_TRUE(RunUntil([&] { return Status() == "Sending update..."; }, 60s)) << Status();

    wxTEST_DIALOG(m_frame->Close(), ExpectQuitQuestion(m_frame, wxID_YES));
    EXPECT_TRUE(AllWindowsGone());
}

TEST_F(DialogUpdateTest, AForcedCloseDuringTheUpdateAsksButClosesEvenOnNo)
{
    // While the instrument reboots into its loader: a close that cannot be refused (the
    // session ends) still closes after the question.
    Open();
    ASSERT_TRUE(PlugInAndWaitReady()) << Status();
    Click(Button());
    wxTEST_DIALOG(m_frame->Close(true), ExpectQuitQuestion(m_frame, wxID_NO));
    EXPECT_TRUE(AllWindowsGone());
}

// --- An instrument the program cannot use ------------------------------------------------------

namespace
{
// Every message box answered with OK; what each said is kept, and the first one is also shown
// as the toolkit's own drawing of it for a picture (the native box is not shown under the hook).
class MessageBoxes : public wxModalDialogHook
{
public:
    explicit MessageBoxes(std::string screenshot) : m_screenshot(std::move(screenshot)) { Register(); }
    ~MessageBoxes() override { Unregister(); }
    std::vector<std::string> texts;
    std::vector<wxWindow*> parents;
    std::string picture;

protected:
    int Enter(wxDialog* dialog) override
    {
        if (dialog == m_copy)
            return wxID_NONE;  // the copy for the picture shows itself
        auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        EXPECT_NE(box, nullptr) << dialog->GetTitle().ToStdString();
        if (box == nullptr)
            return wxID_CANCEL;
        texts.push_back(box->GetMessage().ToStdString());
        parents.push_back(box->GetParent());
        if (picture.empty())
        {
            // The toolkit's own box does not wrap its lines, as the desktop's does.
            wxString wrapped;
            size_t column = 0;
            for (const wxString& word : wxSplit(box->GetMessage(), ' ', 0))
            {
                column = word.Contains("\n") ? word.AfterLast('\n').length() : column + word.length() + 1;
                if (column > 70 && !wrapped.empty() && !word.Contains("\n"))
                {
                    wrapped += "\n";
                    column = word.length();
                }
                else if (!wrapped.empty())
                    wrapped += " ";
                wrapped += word;
            }
            wxGenericMessageDialog copy(box->GetParent(), wrapped, box->GetCaption(), box->GetMessageDialogStyle());
            m_copy = &copy;
            copy.CallAfter([&] {
                picture = Screenshot(copy, m_screenshot);
                copy.EndModal(wxID_OK);
            });
            copy.ShowModal();
            m_copy = nullptr;
        }
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}

private:
    std::string m_screenshot;
    wxDialog* m_copy = nullptr;
};

// What the trace says, as long as it lives.
class TraceLines
{
public:
    TraceLines()
    {
        m_previous = Platform::SetTraceSink([this](std::string_view line) {
            std::lock_guard guard(m_lock);
            m_lines.emplace_back(line);
        });
    }
    ~TraceLines() { Platform::SetTraceSink(std::move(m_previous)); }
    size_t Count(const std::string& part)
    {
        std::lock_guard guard(m_lock);
        return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    Platform::TraceSink m_previous;
};
}

TEST_F(DialogUpdateTest, AnInstrumentHeldByAnotherProgramIsNamedUntilItLeavesOrAnotherArrives)
{
    const std::string held = "Device already opened by another application";
    Open("held-by-other-program");
    m_bench->PlugIn();
    ASSERT_TRUE(RunUntil([&] { return Status() == held; })) << Status();
    EXPECT_FALSE(Button().IsEnabled());
    EXPECT_FALSE(Screenshot(*m_frame, "dialog-held-by-other-program").empty());

    // It leaves: the dialog asks for an instrument again.
    m_bench->Unplug();
    ASSERT_TRUE(RunUntil([&] { return Status() == kConnectText; })) << Status();

    // Held again, then one that can be used arrives: the normal texts take over.
    m_bench->PlugIn();
    ASSERT_TRUE(RunUntil([&] { return Status() == held; })) << Status();
    auto usable = Instrument::CVirtualInstrument::Plug(m_bench->GetBus(), Instrument::Scenario("normal"));
    EXPECT_TRUE(WaitReady()) << Status();
    // The held one leaving now changes nothing.
    m_bench->Unplug();
    RunFor(500ms);
    EXPECT_EQ(Status(), kReadyText);
    EXPECT_TRUE(Button().IsEnabled());
    usable->Unplug();
    ASSERT_TRUE(RunUntil([&] { return Status() == kConnectText; })) << Status();
}

TEST_F(DialogUpdateTest, NoPermissionKeepsTheStatusTextAndExplainsOnceInAMessageBox)
{
    const std::string status = "CtrlProtocol::OnError 13 (Unable to open device: Permission denied)";
    TraceLines trace;
    Open("no-permission");
    {
        MessageBoxes boxes("dialog-no-permission-explanation");
        m_bench->PlugIn();
        ASSERT_TRUE(RunUntil([&] { return !boxes.texts.empty(); })) << Status();
        EXPECT_EQ(Status(), status);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.parents[0], m_frame);
        const std::string& text = boxes.texts[0];
        // Whether this machine has the rule decides which of the two explanations is given.
        std::string expected;
        for (const std::string& line :
             Platform::NoPermissionHelp("Vorla Ostrel 3", "start this program again", Platform::FindInstalledUdevRule()))
            expected += (expected.empty() ? "" : "\n\n") + line;
        EXPECT_EQ(text, expected);
        for (const char* part : {"does not let you open the Vorla Ostrel 3", "70-ostrel3.rules",
                                 "plug it in again", "start this program again"})
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        EXPECT_FALSE(boxes.picture.empty());

        // Plugged in again: refused again, but the explanation is not repeated.
        const size_t refusals = trace.Count("Permission denied");
        m_bench->Unplug();
        m_bench->PlugIn();
        ASSERT_TRUE(RunUntil([&] { return trace.Count("Permission denied") > refusals; })) << Status();
        RunFor(300ms);
        EXPECT_EQ(boxes.texts.size(), 1u);
    }
    EXPECT_EQ(Status(), status);
    EXPECT_FALSE(Button().IsEnabled());
    EXPECT_FALSE(Screenshot(*m_frame, "dialog-no-permission").empty());
}

// --- After a failed update ---------------------------------------------------------------------

// The window's advice, once, for what went wrong: a rerun where it can help, and where it
// cannot, a pointer to the recording support needs.
TEST_F(DialogUpdateTest, AfterAFailedUpdateSaysOnceWhatTheUserCanDo)
{
    const struct
    {
        const char* scenario;
        const char* status;
        FailureKind kind;
    } cases[] = {
        {"corrupt-reply", "CtrlProtocol::OnError 2 (Message CRC error)", FailureKind::LostContact},
        {"refuses-data", "ERROR: Synth refused update data block 5 of 152 (result 10).",
         FailureKind::TransferRefused},
        {"tiny-buffer", "ERROR: Synth's message size (22 bytes) is too small for the update.",
         FailureKind::MessageTooSmall},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        Open(c.scenario);
        ASSERT_TRUE(PlugInAndWaitReady()) << Status();
        {
            MessageBoxes boxes(std::string("dialog-after-failure-") + c.scenario);
            Click(Button());
            ASSERT_TRUE(RunUntil([&] { return !boxes.texts.empty(); })) << Status();
            // The failure's own text stays in the status line.
            EXPECT_EQ(Status(), c.status);
            EXPECT_FALSE(Button().IsEnabled());
            const FailureAdvice advice = AdviceFor(c.kind, FrontEnd::Window);
            std::string expected;
            for (const std::string& line : advice.lines)
                expected += (expected.empty() ? "" : "\n\n") + line;
            EXPECT_EQ(boxes.texts[0], expected);
            EXPECT_EQ(boxes.parents[0], m_frame);
            if (advice.rerunHelps)
                EXPECT_NE(expected.find("close this program, start it again and update again"), std::string::npos);
            else
                EXPECT_NE(expected.find("--record"), std::string::npos);
            // Once: the sleep watch and later texts do not bring it back.
            RunFor(1500ms);
            EXPECT_EQ(boxes.texts.size(), 1u);
        }
        m_frame->Close();
        ASSERT_TRUE(AllWindowsGone());
        Shut();
    }
}

// --- No firmware ------------------------------------------------------------------------------

TEST_F(DialogUpdateTest, WithoutTheFirmwareUpdateIsRefusedAndNothingReachesTheInstrument)
{
    FrameSetup setup;
    setup.resources = FailingAt(ResourceStep::Lock);
    Open("normal", setup);
    const std::string problem = "ERROR: LockResource: Unable to lock bin file resource.";
    EXPECT_EQ(Status(), problem);
    EXPECT_EQ(OsLine(*m_frame)->GetLabelText(), "Unknown OS and build");

    // The engine still reads the instrument and offers the update ...
    m_bench->PlugIn();
    ASSERT_TRUE(WaitReady()) << Status();

    // ... which the dialog refuses, saying why, with the instrument left alone.
    Click(Button());
    EXPECT_EQ(Status(), problem);
    EXPECT_FALSE(Button().IsEnabled());
    RunFor(300ms);
    EXPECT_EQ(Status(), problem);
    EXPECT_EQ(Received("CQryVersion"), 0);
    EXPECT_EQ(Received("CReqReboot"), 0);
}

// --- Keeping the system awake, suspend and resume ---------------------------------------------

// The program's own inhibitor, on a stand-in login manager as the system bus.
class DialogKeepAwakeTest : public DialogUpdateTest
{
protected:
    void SetUp() override
    {
        DialogUpdateTest::SetUp();
        ASSERT_TRUE(m_logind.Error().empty()) << m_logind.Error();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", m_logind.Address().c_str(), 1);
    }
    CImageTransferFrame* Open(std::string_view scenario = "normal")
    {
        CImageTransferFrame* frame = DialogUpdateTest::Open(scenario);
        // The program starts it once the window is up.
        EXPECT_TRUE(RunUntil([] { return wxGetApp().GetSleepInhibitor() != nullptr; }));
        m_inhibitor = wxGetApp().GetSleepInhibitor();
        EXPECT_NE(m_inhibitor, nullptr);
        return frame;
    }
    bool LogindHolds(size_t count) { return m_logind.Inhibitors().size() == count; }

    // Waits without running the event loop: the update cannot move on meanwhile.
    static bool WithoutEvents(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        return done();
    }

    // The login manager announces suspend (true) or resume (false); returns once the
    // dialog's handler has run: the inhibitor traces the signal before it queues the handler
    // onto the main thread, and a call queued after that runs after it.
    bool Announce(bool suspending)
    {
        std::mutex lock;
        std::vector<std::string> lines;
        Platform::TraceSink previous = Platform::SetTraceSink([&](std::string_view line) {
            std::lock_guard guard(lock);
            lines.emplace_back(line);
        });
        const std::string expected =
            std::string("PrepareForSleep(") + (suspending ? "true" : "false") + ")";
        m_logind.EmitPrepareForSleep(suspending);
        const bool traced = RunUntil([&] {
            std::lock_guard guard(lock);
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(expected) != std::string::npos;
            });
        }, 20s);
        Platform::SetTraceSink(std::move(previous));
        bool flushed = false;
        wxTheApp->CallAfter([&] { flushed = true; });
        return traced && RunUntil([&] { return flushed; });
    }

    MockLogind m_logind;
    Platform::SleepInhibitor* m_inhibitor = nullptr;
};

TEST_F(DialogKeepAwakeTest, TakenAtTheUpdatePressAndGivenBackWhenDone)
{
    Open();
    ASSERT_TRUE(PlugInAndWaitReady()) << Status();
    EXPECT_TRUE(LogindHolds(0));

    Click(Button());
    ASSERT_TRUE(WithoutEvents([&] { return m_inhibitor->IsHeld() && LogindHolds(1); }));
    EXPECT_EQ(m_logind.Inhibitors()[0].what, "sleep");

    ASSERT_TRUE(RunUntilStatus(kSuccessText)) << Status();
    EXPECT_TRUE(WithoutEvents([&] { return !m_inhibitor->IsHeld() && LogindHolds(0); }));
}

TEST_F(DialogKeepAwakeTest, GivenBackAfterAFailedUpdate)
{
    Open("refuses-erase");
    ASSERT_TRUE(PlugInAndWaitReady()) << Status();
    AnswerBoxes explanation;
    Click(Button());
    ASSERT_TRUE(WithoutEvents([&] { return LogindHolds(1); }));

    ASSERT_TRUE(RunUntil([&] { return Status().rfind("ERROR: ", 0) == 0; }, 60s)) << Status();
    EXPECT_TRUE(RunUntil([&] { return !m_inhibitor->IsHeld() && LogindHolds(0); }, 20s));
    EXPECT_EQ(Status().rfind("ERROR: ", 0), 0u) << Status();
}

TEST_F(DialogKeepAwakeTest, SuspendAndResumeReachTheUsbManager)
{
    Open();
    ASSERT_TRUE(PlugInAndWaitReady()) << Status();
    ASSERT_TRUE(RunUntil([&] { return m_inhibitor->IsListening(); }, 20s));
    auto* manager = Olvar::USB::CUSBMan::Get();
    ASSERT_NE(manager, nullptr);
    const std::string path = m_bench->GetInstrument()->Path();
    const int slot = manager->FindSlotByPath(path);
    ASSERT_NE(slot, Olvar::USB::CUSBMan::NoSlot);
    // The last reply's read is started again from the main loop, possibly after the status
    // that said the instrument is ready.
    ASSERT_TRUE(RunUntil([&] { return manager->IsReadPending(slot); }, 20s));

    // While the system sleeps, a finished read is neither reported nor started again.
    ASSERT_TRUE(Announce(true));
    auto device = m_bench->GetInstrument()->Device();
    ASSERT_NE(device, nullptr);
    device->QueueBulkIn({0, 0, 0, 0});
    ASSERT_TRUE(RunUntil([&] { return !manager->IsReadPending(slot); }, 20s))
        << "the manager did not hear of the suspension";
    EXPECT_EQ(Status(), kReadyText);

    // On resume it reads again, and the instrument can be updated.
    ASSERT_TRUE(Announce(false));
    ASSERT_TRUE(RunUntil([&] { return manager->IsReadPending(slot); }, 20s))
        << "the manager did not hear of the resumption";
    Click(Button());
    ASSERT_TRUE(RunUntilStatus(kSuccessText)) << Status();
}
