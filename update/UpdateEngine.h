// The update engine: drives one instrument through a firmware update on the program's USB
// message port. It reads the installed versions when an instrument arrives, reboots it into
// its update loader when the user asks for an update, checks that the loader speaks the
// image-transfer protocol, runs the image-transfer driver on the embedded container, restarts
// the instrument and compares the version it then reports with the image's.
//
// A single state machine on the main thread. Every query is guarded by the reply timer; the
// reboots wait for the instrument to leave and come back, without a time limit. Any
// unexpected event ends in Failed, which only a restart of the program leaves.
#pragma once

#include "i18n/Translate.h"
#include "olvar/port/TimeoutHandler.h"
#include "tarka/protocol/ctrl/CtrlBase.h"
#include "transfer/FailureKind.h"
#include "transfer/IITFinish.h"
#include "transfer/ITProtocol.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>

class IProgress;
class IUpdateDone;

namespace Olvar::Port
{
class CPortUSB;
}

class CUpdateEngine : public Tarka::Protocol::Ctrl::CCtrlBase,
                      public IITFinish,
                      public Olvar::Port::CTimeoutHandler
{
public:
    // The numbers appear in the texts about unexpected events.
    enum State : int
    {
        kIdle = 0,
        kFailed = 1,
        kWaitBootVersion = 5,
        kWaitOsVersion = 6,
        kWaitVersion = 7,
        kWaitUpdateModeReconnect = 8,
        kWaitUpdateModeReboot = 9,
        kWaitProtocols = 10,
        kStartingTransfer = 11,
        kTransferring = 12,
        kWaitRestart = 15,
        kWaitRestartReconnect = 16,
    };

    static constexpr const char* kProductName = "Vorla Ostrel 3";
    static constexpr uint16_t kNoVersion = 0xFFFF;
    // A reboot takes a few seconds; after this long without the instrument leaving or coming
    // back, the status line says what the user can do (the wait itself goes on).
    static constexpr int kRebootHintMs = 60000;
    // In English, as the catalogs know it; shown in the user's language.
    static constexpr const char* kRebootHint =
        N_("The synth has not restarted within a minute. Unplug it and plug it in again; if it "
           "stays in its update mode, run the update again.");

    // Registers with the port. progress and port are not owned and must outlive the engine.
    CUpdateEngine(IProgress* progress, Olvar::Port::CPortUSB* port);
    ~CUpdateEngine() override;
    CUpdateEngine(const CUpdateEngine&) = delete;
    CUpdateEngine& operator=(const CUpdateEngine&) = delete;

    // The start-up check of the firmware container; on success shows the image's version.
    bool CheckImage(const uint8_t* data, uint32_t size);
    // Begins an update of the connected instrument with the container. Refused (false, with a
    // text) when not idle, when no instrument is connected, or when these bytes have not passed
    // the image check.
    bool StartUpdate(const uint8_t* data, uint32_t size);
    // An update is running: quitting needs a confirmation.
    bool IsBusy() const;

    // "v3.14", or for an odd version "v3.15, build 371".
    static wxString FormatVersionText(uint16_t version, uint16_t build);

    // How long a reboot may take before the hint is shown: kRebootHintMs unless a front end
    // shortens it (a test seam of the terminal front end); at least 1 ms.
    void SetRebootHintDelay(int milliseconds) { m_rebootHintMs = milliseconds > 1 ? milliseconds : 1; }
    // A test seam: the reboot's time is up now, whatever the clock says; the hint shows only
    // while a reboot is awaited, as when the delay runs out.
    void EndRebootHintDelay()
    {
        m_rebootHint.StopTimeout();
        OnRebootHint();
    }

    // The hint's wording for the front end that shows it; kRebootHint unless set.
    void SetRebootHintText(const wxString& text) { m_rebootHintText = text; }

    // Who hears of a confirmed update; by default the application object, when it implements
    // IUpdateDone. Not owned.
    void SetUpdateDoneTarget(IUpdateDone* target) { m_updateDone = target; }

    int GetState() const { return m_state; }
    // What went wrong: the image check's failure, or what ended the engine in Failed; None
    // while nothing has.
    FailureKind GetFailure() const { return m_failure; }
    uint16_t GetImageVersion() const { return m_imageVersion; }
    uint16_t GetImageBuild() const { return m_imageBuild; }
    uint16_t GetOsVersion() const { return m_osVersion; }
    uint16_t GetOsBuild() const { return m_osBuild; }
    const CITProtocol* GetDriver() const { return m_driver.get(); }
    // This update asked the instrument to reboot into its update loader.
    bool LoaderRebootRequested() const { return m_rebootRetries > 0; }

    // CProtocolBase
    void OnPortOpened() override;
    void OnPortClosed() override;
    void OnError(const Tarka::Port::PortError& error) override;

    // CCtrlBase: the instrument's requests are not for this host.
    void OnReqSetSerial(const Tarka::Protocol::Ctrl::CReqSetSerial& message) override;
    void OnQryVersionSpec(const Tarka::Protocol::Ctrl::CQryVersionSpec& message) override;
    void OnReqBoot(const Tarka::Protocol::Ctrl::CReqBoot& message) override;
    void OnReqReboot(const Tarka::Protocol::Ctrl::CReqReboot& message) override;
    void OnQryProtocol(const Tarka::Protocol::Ctrl::CQryProtocol& message) override;
    void OnQryVersion(const Tarka::Protocol::Ctrl::CQryVersion& message) override;
    void OnAckSetSerial(const Tarka::Protocol::Ctrl::CAckSetSerial& message) override;
    void OnRpyVersionSpec(const Tarka::Protocol::Ctrl::CRpyVersionSpec& message) override;
    void OnRpyProtocol(const Tarka::Protocol::Ctrl::CRpyProtocol& message) override;
    void OnRpyVersion(const Tarka::Protocol::Ctrl::CRpyVersion& message) override;

    virtual void OnInstrumentConnected(uint16_t osVersion, uint16_t osBuild);
    virtual void OnInstrumentDisconnected();

    // IITFinish
    void ITProtocolFinished(bool ok) override;
    void ITCodeLoaded(uint32_t address) override;

    // CTimeoutHandler
    void OnTimeout() override;

private:
    bool ReadyToProcess();
    // The instrument's message buffer holds every request sent before the reboot into the
    // update loader; otherwise the engine fails with the text that says so.
    bool RequestsFit();
    bool ImageChecked(const uint8_t* data, uint32_t size);
    void RequestVersion();
    void QueryOsVersion();
    void ShowInstrumentVersion();
    void StartImageTransfer();
    void ReportImageCheck(const wxString& text);
    void Unexpected(const char* what);
    // Enters Failed; a transfer under way stops with it, so nothing more goes to the instrument.
    void EnterFailed(FailureKind kind);
    // Enters a wait for the instrument to leave or come back, and arms the hint for it.
    void EnterRebootWait(State state);
    void OnRebootHint();
    void NotifyUpdateDone();
    wxString ProductName() const;
    // Encodes the message into the message buffer and sends it; the state is set first, so
    // that a port error raised inside the send finds the engine already waiting.
    template <class Msg> void SendRequest(Msg& message, State state, bool timed);

    bool m_useDisplayProtocol = false;
    uint16_t m_osVersion = 0;
    uint16_t m_osBuild = 0;
    int m_state = kFailed;
    IProgress* m_progress;
    Olvar::Port::CPortUSB* m_port;
    std::unique_ptr<CITProtocol> m_driver;
    int m_rebootRetries = 0;
    uint32_t m_imageSize = 0;
    const uint8_t* m_imageData = nullptr;
    uint16_t m_imageBuild = kNoVersion;
    uint16_t m_imageVersion = kNoVersion;
    uint32_t m_bufferSize = 0;
    std::unique_ptr<uint8_t[]> m_buffer;

    // The bytes that passed CheckImage; null when none did.
    const uint8_t* m_checkedData = nullptr;
    uint32_t m_checkedSize = 0;
    IUpdateDone* m_updateDone = nullptr;

    // The second timer: the hint of a reboot that takes too long.
    class CRebootHintTimer final : public Olvar::Port::CTimeoutHandler
    {
    public:
        explicit CRebootHintTimer(CUpdateEngine& engine) : m_engine(engine) {}
        void OnTimeout() override { m_engine.OnRebootHint(); }

    private:
        CUpdateEngine& m_engine;
    };
    CRebootHintTimer m_rebootHint{*this};
    int m_rebootHintMs = kRebootHintMs;
    wxString m_rebootHintText; // empty: kRebootHint
    FailureKind m_failure = FailureKind::None;
};
