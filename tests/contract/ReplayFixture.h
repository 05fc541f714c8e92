// The replay backend, over a recording the case makes of itself: each case runs first over the
// recorder wrapped around a virtual bus, then over a replay of what that run recorded. The
// replay answers as the recording says and plays the device's side (its frames, packets and
// departure) on its own, so that what the case does to the device is left out the second time.
#pragma once

#include "Contract.h"
#include "backends/record/RecordingBackend.h"
#include "backends/record/ReplayBackend.h"

namespace ContractTest
{
class CReplayFixture
{
public:
    static constexpr const char* kName = "replay";
    static constexpr bool kReplays = true;

    void SetUp()
    {
        m_bus = std::make_shared<CVirtualBus>(Timeline::Instant);
        auto sink = std::make_unique<CTextSink>(m_text);
        std::string error;
        m_recorder = Backends::Record::CRecordingBackend::Create(m_bus, std::move(sink), "virtual", error);
        ASSERT_TRUE(m_recorder) << error;
        m_backend = m_recorder;
    }
    void TearDown()
    {
        if (m_replay)
        {
            EXPECT_FALSE(m_replay->Difference()) << m_replay->Report();
        }
        m_backend.reset();
        m_replay.reset();
        m_recorder.reset();
        m_bus.reset();
    }
    IUSBBackend& Backend() { return *m_backend; }

    // The recording so far, replayed from here on.
    void StartReplay()
    {
        ASSERT_EQ(m_recorder->Finish(), 0);
        std::string error;
        std::optional<Backends::Record::Recording> recording = Backends::Record::ParseRecording(*m_text, error);
        ASSERT_TRUE(recording) << error << "\n" << *m_text;
        m_replay = std::make_shared<Backends::Record::CReplayBackend>(std::move(*recording));
        // The device's side waits for the case to begin (with its first device), as the
        // recording did: a listener set first hears of everything.
        m_replay->HoldFrom(1);
        m_backend = m_replay;
        m_next = 0;
    }

    CPlugged Plug()
    {
        CPlugged plugged;
        if (!m_replay)
        {
            plugged.echo = std::make_shared<CEchoDevice>();
            plugged.device = m_bus->Plug(plugged.echo);
            plugged.path = plugged.device->Path();
            m_paths.push_back(plugged.path);
            EXPECT_TRUE(Listed(plugged.path)) << "the recorder sees the arrival";
            return plugged;
        }
        if (m_next >= m_paths.size())
        {
            ADD_FAILURE() << "more devices than were recorded";
            return plugged;
        }
        plugged.path = m_paths[m_next++];
        m_replay->Release();
        EXPECT_TRUE(Eventually([&] { return Listed(plugged.path); })) << "the replay never showed " << plugged.path;
        return plugged;
    }
    void Unplug(CPlugged& plugged)
    {
        if (plugged.device)
            plugged.device->Unplug();
        EXPECT_TRUE(Eventually([&] { return !Listed(plugged.path); }));
    }
    void HoldElsewhere(CPlugged& plugged, bool held)
    {
        if (plugged.device)
            plugged.device->SetHeldByOtherProgram(held);
    }
    void Settle()
    {
        if (!m_replay)
        {
            m_bus->Settle();
            return;
        }
        // The replay has nothing left to play once its progress stands still.
        uint64_t before = 0;
        do
        {
            before = m_replay->Progress();
            TestSupport::RunFor(std::chrono::milliseconds(20));
        } while (m_replay->Progress() != before);
    }

private:
    class CTextSink final : public Backends::Record::IRecordSink
    {
    public:
        explicit CTextSink(std::shared_ptr<std::string> text) : m_text(std::move(text)) {}
        int Write(const std::string& bytes) override
        {
            *m_text += bytes;
            return 0;
        }
        int Flush() override { return 0; }
        int Close() override { return 0; }

    private:
        std::shared_ptr<std::string> m_text;
    };

    bool Listed(const std::string& path)
    {
        std::vector<USBInterfaceEntry> entries;
        EXPECT_EQ(m_backend->EnumerateInterfaces(GenericClassGuid, entries), 0);
        return std::any_of(entries.begin(), entries.end(),
                           [&](const USBInterfaceEntry& entry) { return entry.path == path; });
    }

    std::shared_ptr<std::string> m_text = std::make_shared<std::string>();
    std::shared_ptr<CVirtualBus> m_bus;
    std::shared_ptr<Backends::Record::CRecordingBackend> m_recorder;
    std::shared_ptr<Backends::Record::CReplayBackend> m_replay;
    std::shared_ptr<IUSBBackend> m_backend;
    std::vector<std::string> m_paths;
    size_t m_next = 0;
};
}
