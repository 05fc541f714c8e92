// The platform layer's services as Windows gives them: the system's error texts, the sleep
// inhibitor's execution state, the program's resources, and what it says when the instrument
// cannot be opened.
#include "platform/DeviceHolders.h"
#include "platform/Resources.h"
#include "platform/SleepInhibitor.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"
#include "platform/UsbAccess.h"

#include <gtest/gtest.h>


#include <string>
#include <vector>

namespace
{
// Collects trace lines while it lives.
class TraceLines
{
public:
    TraceLines()
    {
        // The sink holds this object's address, so the object must stay where it is while
        // installed. Each line is copied, as the view need not outlast the call.
        m_previous = Platform::SetTraceSink([this](std::string_view line) { m_lines.emplace_back(line); });
    }
    // Gives back the sink found at construction, so nested collectors must end in reverse order.
    ~TraceLines() { Platform::SetTraceSink(std::move(m_previous)); }
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    std::vector<std::string> m_lines;
    Platform::TraceSink m_previous;
};

// The test for empty text comes first because back() on an empty string is undefined.
bool EndsInLineBreak(const std::string& text)
{
    return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

TEST(SystemErrorText, IsTheSystemsTextWithoutItsLineBreak)
{
    for (const int error : {Platform::Err::NotFound, Platform::Err::Busy, Platform::Err::NoDevice,
                            Platform::Err::InvalidArgument, Platform::Err::Cancelled})
    {
        const std::string text = Platform::SystemErrorText(error);
        EXPECT_FALSE(text.empty()) << error;
        EXPECT_FALSE(EndsInLineBreak(text)) << error << ": " << text;
        // Searches the whole text, so a carriage return between two lines of a message fails as
        // well.
        EXPECT_EQ(text.find('\r'), std::string::npos) << error << ": " << text;
    }
}

TEST(SystemErrorText, IsEmptyForNoErrorAndForACodeWithoutText)
{
    EXPECT_EQ(Platform::SystemErrorText(0), "");
    EXPECT_EQ(Platform::SystemErrorText(0x2000FFFF), "");  // a customer code no system has
}

TEST(SystemErrorText, IsWhatTheTraceShowsForAFailingCall)
{
    // Must exist before the traced call, as it sees only the lines written during its lifetime.
    TraceLines trace;
    Platform::TraceSystemError("CreateFile", Platform::Err::NotFound);
    ASSERT_EQ(trace.Lines().size(), 1u);
    EXPECT_EQ(trace.Lines()[0], "CreateFile: " + Platform::SystemErrorText(Platform::Err::NotFound));
}

TEST(SleepInhibitor, HoldsTheExecutionStateUntilSleepIsAllowedAgain)
{
    // The first argument runs each call at once on this thread, so IsHeld can be checked directly
    // after SetSleepAllowed.
    Platform::SleepInhibitor inhibitor([](std::function<void()> call) { call(); }, "test", "a test");
    EXPECT_TRUE(inhibitor.StartProblem().empty());
    EXPECT_FALSE(inhibitor.IsHeld());
    EXPECT_FALSE(inhibitor.IsListening());  // power notices come through the USB backend's window
    inhibitor.SetSleepAllowed(false);
    EXPECT_TRUE(inhibitor.IsHeld());
    inhibitor.SetSleepAllowed(false);  // a second request changes nothing
    EXPECT_TRUE(inhibitor.IsHeld());
    // One release is enough after two requests: they are not counted.
    inhibitor.SetSleepAllowed(true);
    EXPECT_FALSE(inhibitor.IsHeld());
}

TEST(SleepInhibitor, TheProgramsRoutineGoesThroughTheInstalledOne)
{
    Platform::SleepInhibitor inhibitor([](std::function<void()> call) { call(); }, "test", "a test");
    Platform::InstallSleepInhibitor(&inhibitor);
    Platform::AllowSystemSleep(false);
    EXPECT_TRUE(inhibitor.IsHeld());
    Platform::AllowSystemSleep(true);
    EXPECT_FALSE(inhibitor.IsHeld());
    // Takes the pointer out again before the local inhibitor is destroyed; a later
    // AllowSystemSleep would otherwise reach a dead object.
    Platform::InstallSleepInhibitor(nullptr);
}

TEST(Resources, AMissingOneIsNotFoundAndTraced)
{
    TraceLines trace;
    EXPECT_EQ(Platform::FindResource("BIN", 4711), nullptr);
    EXPECT_EQ(Platform::FindResource("NOSUCHTYPE", 101), nullptr);
    ASSERT_EQ(trace.Lines().size(), 2u);
    // rfind with position 0 is a test for a prefix. The rest of the line is not compared.
    EXPECT_EQ(trace.Lines()[0].rfind("FindResourceA: ", 0), 0u) << trace.Lines()[0];
    // Ids a resource cannot have are refused before the system is asked.
    EXPECT_EQ(Platform::FindResource("BIN", 0), nullptr);
    // 0x10000 is the first value that no longer fits in 16 bits. The trace staying at two lines
    // shows that neither id led to a failing system call.
    EXPECT_EQ(Platform::FindResource("BIN", 0x10000), nullptr);
    EXPECT_EQ(trace.Lines().size(), 2u);
}

TEST(Resources, RegisteredBytesAreFoundWithoutTheModule)
{
    // Static, so that the bytes outlive the test: the registration is not taken back.
    static const uint8_t bytes[4] = {1, 2, 3, 4};
    Platform::RegisterResource("WINTEST", 9, bytes, 4);
    const Platform::Resource* found = Platform::FindResource("WINTEST", 9);
    ASSERT_NE(found, nullptr);
    // The same address comes back, so registered bytes are handed out in place and not copied.
    EXPECT_EQ(Platform::LockResource(Platform::LoadResource(found)), bytes);
    EXPECT_EQ(Platform::SizeofResource(found), 4u);
}

TEST(UsbAccess, TheHelpNamesTheMakersDriverAndWhatThen)
{
    // Windows has no udev rules, so there are no directories to search and no installed rule to
    // find. The help is built from that result and must not mention udev, as the loop at the end
    // checks.
    EXPECT_TRUE(Platform::UdevRuleDirectories().empty());
    EXPECT_EQ(Platform::FindInstalledUdevRule(), "");
    const std::vector<std::string> help =
        Platform::NoPermissionHelp("Vorla Ostrel 3", "start this program again", Platform::FindInstalledUdevRule());
    ASSERT_EQ(help.size(), 3u);
    EXPECT_EQ(help[0], "This computer does not let you open the Vorla Ostrel 3 over USB.");
    EXPECT_NE(help[1].find("Tavrin Generic USB Driver"), std::string::npos) << help[1];
    EXPECT_EQ(help[2], "After installing it, unplug the Vorla Ostrel 3 and plug it in again, then start this "
                       "program again.");
    for (const std::string& line : help)
        EXPECT_EQ(line.find("udev"), std::string::npos) << line;
}

TEST(DeviceHolders, NothingCanBeLearnt)
{
    // A device path and an empty one give the same empty list, so on Windows that result tells
    // nothing about who has the device open.
    EXPECT_TRUE(Platform::ProgramsHolding("\\\\?\\usb#vid_3a1c&pid_0007#1#{guid}").empty());
    EXPECT_TRUE(Platform::ProgramsHolding("").empty());
}
}
