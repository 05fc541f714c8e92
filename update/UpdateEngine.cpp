/*
 * Takes an instrument from its running OS through the update loader to the new OS; m_state decides
 * what a reply, port notice or timeout means. An arrival in idle reads the OS and loader versions.
 * StartUpdate then asks which image is running, reboots if it is not the loader, checks the
 * protocols and hands over to the transfer driver, whose success triggers the last reboot. The
 * engine's requests and the driver share the buffer made by ReadyToProcess, which must therefore
 * exist before either is used. Two timers run beside this: one fails an unanswered query, the
 * other only shows a hint.
 */
#include "update/UpdateEngine.h"

#include "app/IProgress.h"
#include "i18n/Tr.h"
#include "olvar/port/PortUSB.h"
#include "platform/SystemError.h"
#include "tarka/protocol/ctrl/CtrlMessages.h"
#include "tarka/protocol/it/ITBase.h"
#include "tarka/protocol/ui/UIBase.h"
#include "update/BinFile.h"
#include "update/CabFile.h"
#include "update/IUpdateDone.h"

#include <wx/app.h>

#include <algorithm>

using namespace Tarka::Protocol::Ctrl;
using Tarka::Port::CBitStream;

namespace
{
using Olvar::Port::CPortUSB;
using Olvar::USB::USBResult;

constexpr uint32_t kImageTransferProtocol = Tarka::Protocol::IT::CITBase::kProtocolId;
constexpr uint32_t kDisplayProtocol = Tarka::Protocol::UI::CUIBase::kProtocolId;
constexpr uint32_t kDisplayProtocolVersion = Tarka::Protocol::UI::CUIBase::kVersion;
// Port codes of the failed bulk read and interrupt read that an unplugged instrument causes;
// the disconnect notice that follows handles the situation.
constexpr uint32_t kPortReadFailed = CPortUSB::ToPortCode(USBResult::BulkReadFailed);
constexpr uint32_t kPortInterruptFailed = CPortUSB::ToPortCode(USBResult::InterruptReadFailed);
// The port's code of a failed open; with NoDevice the device went away before it was opened
// (a cable that bounced): its removal notice follows.
constexpr uint32_t kPortOpenFailed = CPortUSB::ToPortCode(USBResult::OpenFailed);
// The port's code of a failed bulk write; with NoDevice the device has gone.
constexpr uint32_t kPortWriteFailed = CPortUSB::ToPortCode(USBResult::BulkWriteFailed);
}

CUpdateEngine::CUpdateEngine(IProgress* progress, Olvar::Port::CPortUSB* port)
    : CCtrlBase(port), m_progress(progress), m_port(port)
{
    // The port sets the pace of the timers: the hint timer takes over the same divisor, and
    // StartImageTransfer passes it on to the driver.
    SetPeriodDivisor(m_port->GetReplyPeriodDivisor());
    m_rebootHint.SetPeriodDivisor(GetPeriodDivisor());
    // A notice the port gives during the registration finds the engine in Failed and changes
    // nothing.
    m_state = kFailed;
    m_port->RegisterProtocol(this);
    m_state = kIdle;
}

CUpdateEngine::~CUpdateEngine()
{
    // Unregistered before anything is freed, so that the port no longer calls into members that
    // are going away.
    m_port->UnregisterProtocol(this);
    m_buffer.reset();
    m_driver.reset();
    m_rebootHint.StopTimeout();
    StopTimeout();
}

wxString CUpdateEngine::FormatVersionText(uint16_t version, uint16_t build)
{
    // Only odd versions show their build. Version 305 with build 12 gives "v3.05, build 12";
    // without the two-digit field it would read v3.5 and look like 350.
    wxString suffix;
    if (version % 2 != 0)
        suffix = wxString::Format(", build %d", static_cast<int>(build));
    // The version in hundredths, written with whole numbers: "%.2f" would follow the user's
    // locale under the dialog (GTK sets it) and show v3,14 where a comma is the decimal mark.
    return wxString::Format("v%d.%02d%s", version / 100, version % 100, suffix);
}

wxString CUpdateEngine::ProductName() const
{
    const Olvar::USB::USBDeviceInfo* info = m_port->GetDeviceInfo();
    return info ? info->productName : wxString(kProductName);
}

// Records the failure without entering kFailed: a refused container leaves the state as it was, so
// an instrument can still be detected and its versions read.
void CUpdateEngine::ReportImageCheck(const wxString& text)
{
    m_failure = FailureKind::ImageDamaged;
    m_progress->ShowStatus(text);
    m_progress->ShowMessage(text);
}

bool CUpdateEngine::CheckImage(const uint8_t* data, uint32_t size)
{
    // Until this check passes there is no image: no version to compare with, nothing to send.
    m_checkedData = nullptr;
    m_checkedSize = 0;
    m_imageVersion = kNoVersion;
    m_imageBuild = kNoVersion;

    const CabFile cab(data, size);
    if (!cab.IsValid())
    {
        ReportImageCheck(Tr("ERROR: Resource CAB-file does not validate."));
        return false;
    }
    // Also refuses an absent entry 0, so that no OS image is laid over bytes that are not there.
    if (!cab.HoldsOsImage())
    {
        ReportImageCheck(Tr("ERROR: Resource CAB-file parse error."));
        return false;
    }
    // Entry 0 is the OS image. Its offset and size may be used only because the two tests above
    // have passed.
    const BinFile image(data + cab.EntryOffset(0), cab.EntrySize(0));
    if (!image.IsValid())
    {
        ReportImageCheck(Tr("ERROR: OS BinFile seems broken. Checksum does not match."));
        return false;
    }
    // Set only after all three tests. A refused container thus leaves kNoVersion and a null
    // m_checkedData, which ImageChecked cannot match.
    m_imageVersion = image.Version();
    m_imageBuild = image.Build();
    m_checkedData = data;
    m_checkedSize = size;
    m_progress->ShowOsVersion(FormatVersionText(m_imageVersion, m_imageBuild));
    return true;
}

bool CUpdateEngine::ImageChecked(const uint8_t* data, uint32_t size)
{
    // Compares address and size, not content: the caller must not change the bytes in place after
    // the check.
    if (data && data == m_checkedData && size == m_checkedSize)
        return true;
    // Not the bytes that passed the check: check these, which shows why they are refused.
    return CheckImage(data, size);
}

// The bytes are not copied. m_imageData is read again when the transfer starts, several replies
// after this call has returned, so they must stay valid beyond it.
bool CUpdateEngine::StartUpdate(const uint8_t* data, uint32_t size)
{
    m_imageData = data;
    m_imageSize = size;
    // A call while busy skips the check, which could clear the image version and build that the
    // comparison after the restart needs. ReadyToProcess then refuses the call with its own text.
    if (m_state == kIdle && !ImageChecked(data, size))
        return false;
    if (!ReadyToProcess())
        return false;
    const CabFile cab(data, size);
    if (!cab.IsValid())
    {
        m_progress->ShowStatus(Tr("ERROR: CAB-file header is invalid."));
        m_progress->ShowMessage(Tr("ERROR: CAB-file header is invalid."));
        return false;
    }
    RequestVersion();
    return true;
}

bool CUpdateEngine::ReadyToProcess()
{
    if (m_state != kIdle)
    {
        m_progress->ShowMessage(Tr("Cannot process files if not idle."));
        return false;
    }
    if (!m_port->IsConnected())
    {
        m_progress->ShowMessage(wxString::Format(Tr("ERROR: No %s connected."), kProductName));
        return false;
    }
    // The driver of the last update still holds the old buffer's address: it goes first.
    m_driver.reset();
    // The size is what the port reports at this moment. SendRequest and the driver take buffer and
    // size as a pair, so the two must change together.
    m_bufferSize = m_port->GetMaxMessageSize();
    m_buffer = std::make_unique<uint8_t[]>(m_bufferSize);
    return true;
}

bool CUpdateEngine::RequestsFit()
{
    // Measured by encoding them: a frame that does not fit could never be sent.
    uint8_t scratch[64];
    CQryVersionSpec versionSpec(this, kImageUpdateLoader);
    CQryVersion version(this);
    CReqReboot reboot(this, kImageUpdateLoader);
    uint32_t needed = 0;
    for (Tarka::Port::CMsgBase* message : {static_cast<Tarka::Port::CMsgBase*>(&versionSpec),
                                           static_cast<Tarka::Port::CMsgBase*>(&version),
                                           static_cast<Tarka::Port::CMsgBase*>(&reboot)})
    {
        CBitStream stream(scratch, sizeof scratch * 8);
        // The largest request decides. Should the three encode to 10, 8 and 12 bytes, a 12-byte
        // buffer passes and an 11-byte one ends in kFailed.
        needed = std::max(needed, message->Write(stream));
    }
    if (m_bufferSize >= needed)
        return true;
    m_progress->ShowMessage(wxString::Format(
        Tr("ERROR: Synth's message size (%u bytes) is too small for the update."), m_bufferSize));
    EnterFailed(FailureKind::MessageTooSmall);
    return false;
}

// The version queries after an arrival count as busy too, not only an update.
bool CUpdateEngine::IsBusy() const { return m_state != kIdle && m_state != kFailed; }

// timed is true for the queries, which the instrument answers, and false for the reboot and boot
// requests, after which no reply is awaited.
template <class Msg> void CUpdateEngine::SendRequest(Msg& message, State state, bool timed)
{
    // The stream counts in bits. Without a buffer it gets no room at all, so nothing is written
    // through the null pointer.
    CBitStream stream(m_buffer.get(), m_buffer ? m_bufferSize * 8 : 0);
    message.Write(stream);
    m_state = state;
    Send(stream);
    if (timed)
        StartTimeout(kReplyTimeoutMs);
}

void CUpdateEngine::RequestVersion()
{
    // Reset only here, at the start of an update. The version query after the loader reboot is
    // sent without this reset; otherwise an instrument that stays in its OS would be rebooted
    // again and again.
    m_rebootRetries = 0;
    CQryVersion message(this);
    SendRequest(message, kWaitVersion, true);
}

void CUpdateEngine::QueryOsVersion()
{
    CQryVersionSpec message(this, kImageOS);
    SendRequest(message, kWaitOsVersion, true);
}

void CUpdateEngine::OnPortOpened()
{
    const Olvar::USB::USBDeviceInfo* info = m_port->GetDeviceInfo();
    OnInstrumentConnected(info ? info->osVersion : kNoVersion, info ? info->osBuild : kNoVersion);
}

void CUpdateEngine::OnInstrumentConnected(uint16_t osVersion, uint16_t osBuild)
{
    m_rebootHint.StopTimeout();
    switch (m_state)
    {
    case kIdle:
        ReadyToProcess();
        if (RequestsFit())
            QueryOsVersion();
        break;
    case kWaitUpdateModeReconnect: {
        CQryVersion message(this);
        SendRequest(message, kWaitVersion, true);
        break;
    }
    case kWaitRestartReconnect:
        // Both numbers must match: with image 315 build 371, an instrument that returns with 315
        // build 370 ends in WrongVersion.
        if (osVersion == m_imageVersion && osBuild == m_imageBuild)
        {
            m_progress->ShowMessage(Tr("Update completed successfully."));
            // Idle before the notification, so that a target asking IsBusy finds the update over.
            m_state = kIdle;
            NotifyUpdateDone();
        }
        else
        {
            m_progress->ShowMessage(
                wxString::Format(Tr("ERROR: Update seems to have failed. %s has version %d, build %d"),
                                 ProductName(), static_cast<int>(osVersion), static_cast<int>(osBuild)));
            EnterFailed(FailureKind::WrongVersion);
        }
        break;
    // kWaitUpdateModeReboot and kWaitRestart land here too: an arrival counts only after the
    // removal notice has moved the engine on to the matching reconnect wait.
    default:
        EnterFailed(FailureKind::Unexpected);
        break;
    }
}

void CUpdateEngine::OnPortClosed() { OnInstrumentDisconnected(); }

void CUpdateEngine::OnInstrumentDisconnected()
{
    switch (m_state)
    {
    case kIdle:
        if (m_port->GetDeviceInfo())
            m_progress->ShowMessage(wxString::Format(Tr("%s disconnected."), ProductName()));
        else
            m_progress->ShowMessage(
                wxString::Format(Tr("Please connect your %s to the USB port."), kProductName));
        m_progress->EnableUpdate(false);
        break;
    // This is the departure the reboot request asked for. Entering the second wait arms the hint
    // anew, so leaving and coming back each get the full delay, 60 s by default.
    case kWaitUpdateModeReboot:
        m_progress->ShowMessage(Tr("Rebooting to update mode..."));
        EnterRebootWait(kWaitUpdateModeReconnect);
        break;
    case kWaitRestart:
        m_progress->ShowMessage(Tr("Waiting for reboot to complete..."));
        EnterRebootWait(kWaitRestartReconnect);
        break;
    // Removal during a query, the transfer or a reconnect wait is a failure. If the engine has
    // already failed, the text is shown but the first failure kind stays.
    default:
        if (m_port->GetDeviceInfo())
            m_progress->ShowMessage(wxString::Format(Tr("ERROR: Lost contact with %s."), ProductName()));
        else
            m_progress->ShowMessage(Tr("ERROR: Lost contact with instrument"));
        EnterFailed(FailureKind::LostContact);
        break;
    }
}

void CUpdateEngine::OnRpyVersionSpec(const CRpyVersionSpec& message)
{
    // Only the awaited reply stops the timer: a stray one changes nothing, and the request
    // that is outstanding keeps its timeout.
    if (m_state != kWaitOsVersion && m_state != kWaitBootVersion)
        return;
    StopTimeout();
    switch (m_state)
    {
    case kWaitOsVersion: {
        if (message.GetStatus() == CRpyVersionSpec::kStatusNoVersion)
        {
            m_progress->ShowStatus(Tr("Connected, but unable to get OS version and build."));
            // CompareOs turns kNoVersion into Unknown, so an unread version is not taken for an
            // older or newer one.
            m_osVersion = kNoVersion;
            m_osBuild = kNoVersion;
        }
        else
        {
            m_osVersion = message.GetVersion();
            m_osBuild = message.GetBuild();
        }
        // The loader's version is asked for next, but its value is not kept; a missing one only
        // changes the status text.
        CQryVersionSpec query(this, kImageUpdateLoader);
        SendRequest(query, kWaitBootVersion, true);
        break;
    }
    case kWaitBootVersion:
        if (message.GetStatus() == CRpyVersionSpec::kStatusNoVersion)
            m_progress->ShowStatus(Tr("Connected, but unable to get boot version and build."));
        m_state = kIdle;
        // The update is enabled either way; an unknown OS version only leaves out the status line
        // that names it.
        if (m_osVersion != kNoVersion && m_osBuild != kNoVersion)
            ShowInstrumentVersion();
        else
            m_progress->EnableUpdate(true);
        break;
    default:
        break;
    }
}

void CUpdateEngine::ShowInstrumentVersion()
{
    m_progress->EnableUpdate(true);
    m_progress->ShowStatus(
        wxString::Format(Tr("Your current OS is %s."), FormatVersionText(m_osVersion, m_osBuild)));
}

void CUpdateEngine::OnRpyVersion(const CRpyVersion& message)
{
    // Stopped before the state is tested, unlike in OnRpyVersionSpec: a stray reply here ends in
    // kFailed, where no reply is awaited any more.
    StopTimeout();
    if (m_state != kWaitVersion)
    {
        Unexpected("CRpyVersion message");
        return;
    }
    // An update begun from the OS passes here twice: the first reply raises m_rebootRetries from 0
    // to 1 and asks for the reboot, the second must come from the loader. An instrument already in
    // its loader goes straight to the protocol query.
    if (message.GetImageKind() == kImageUpdateLoader)
    {
        CQryProtocol query(this);
        SendRequest(query, kWaitProtocols, true);
    }
    else if (m_rebootRetries == 0)
    {
        m_rebootRetries = 1;
        CReqReboot reboot(this, kImageUpdateLoader);
        SendRequest(reboot, kWaitUpdateModeReboot, false);
        // A port error raised inside the send may already have put the engine in kFailed.
        // EnterRebootWait sets the state, so calling it untested would bring a failed engine back
        // to waiting.
        if (m_state == kWaitUpdateModeReboot)
            EnterRebootWait(kWaitUpdateModeReboot);
    }
    else
    {
        m_progress->ShowMessage(Tr("ERROR: Synth is still not in update mode after reboot."));
        EnterFailed(FailureKind::StaysInOs);
    }
}

void CUpdateEngine::OnRpyProtocol(const CRpyProtocol& message)
{
    StopTimeout();
    if (m_state != kWaitProtocols)
    {
        Unexpected("CRpyProtocol message");
        return;
    }
    if (!message.IsSupported(kImageTransferProtocol))
    {
        m_progress->ShowMessage(Tr("ERROR: Instrument does not support IT-protocol."));
        EnterFailed(FailureKind::NoImageTransfer);
        return;
    }
    // The display protocol is optional and used only in exactly this version. Without it the
    // transfer still runs, and the driver is told so by the flag.
    m_useDisplayProtocol = message.IsSupported(kDisplayProtocol) &&
                           message.GetVersion(kDisplayProtocol) == kDisplayProtocolVersion;
    m_state = kStartingTransfer;
    StartImageTransfer();
}

void CUpdateEngine::StartImageTransfer()
{
    m_driver.reset();
    m_driver = std::make_unique<CITProtocol>(m_port, this, m_progress, m_buffer.get(), m_bufferSize,
                                             m_useDisplayProtocol);
    m_driver->SetPeriodDivisor(GetPeriodDivisor());
    // Registered, and the state set, before the transfer starts: a finish reported from inside
    // StartTransfer would count as unexpected in any state but kTransferring.
    m_port->RegisterProtocol(m_driver.get());
    m_state = kTransferring;
    m_driver->StartTransfer(m_imageData, m_imageSize);
}

void CUpdateEngine::ITProtocolFinished(bool ok)
{
    if (m_state != kTransferring)
    {
        Unexpected("ITProtocolFinished");
        return;
    }
    if (!ok)
    {
        // The driver knows why the transfer ended, so its kind is passed on. It is not destroyed
        // here but stays readable through GetDriver until the next update or arrival replaces it.
        EnterFailed(m_driver ? m_driver->GetFailure() : FailureKind::Unexpected);
        return;
    }
    m_progress->ShowMessage(Tr("Restarting..."));
    CReqReboot reboot(this, kImageOS);
    SendRequest(reboot, kWaitRestart, false);
    // As with the loader reboot, the wait begins only if the send has not already moved the engine
    // to another state.
    if (m_state == kWaitRestart)
        EnterRebootWait(kWaitRestart);
}

void CUpdateEngine::EnterRebootWait(State state)
{
    m_state = state;
    m_rebootHint.StartTimeout(m_rebootHintMs);
}

void CUpdateEngine::OnRebootHint()
{
    // The state decides, since EndRebootHintDelay can call this at any time. Showing the hint
    // changes neither state nor timers: the reboot is still awaited.
    const bool waiting = m_state == kWaitUpdateModeReboot || m_state == kWaitUpdateModeReconnect ||
                         m_state == kWaitRestart || m_state == kWaitRestartReconnect;
    if (waiting)
        m_progress->ShowMessage(m_rebootHintText.empty() ? Tr(kRebootHint) : m_rebootHintText);
}

void CUpdateEngine::ITCodeLoaded(uint32_t address)
{
    CReqBoot boot(this);
    boot.SetAddress(address);
    // Nothing is awaited after a boot request, so the engine goes straight to idle without a reply
    // timer.
    SendRequest(boot, kIdle, false);
    m_progress->ShowMessage(Tr("BIN-file code section started."));
}

void CUpdateEngine::OnTimeout()
{
    // This is the engine's own reply timer. A slow reboot arms only m_rebootHint, whose OnTimeout
    // leads to OnRebootHint and not to a failure.
    m_rebootHint.StopTimeout();
    EnterFailed(FailureKind::NoReply);
    m_progress->ShowMessage(Tr("ERROR: Timeout: No reply from synth"));
}

// Three filters drop errors that merely accompany a departure or an arrival; whatever passes them
// ends in kFailed. Each filter needs both the state and the port code to fit, and the last two
// also need NoDevice: a write that fails for another reason while a reboot is awaited is still a
// failure.
void CUpdateEngine::OnError(const Tarka::Port::PortError& error)
{
    // The reconnect waits are left out here, so a failed read while the instrument should be
    // coming back is reported.
    const bool waitsForNothing = m_state == kIdle || m_state == kFailed ||
                                 m_state == kWaitUpdateModeReboot || m_state == kWaitRestart;
    if (waitsForNothing && (error.code == kPortReadFailed || error.code == kPortInterruptFailed))
        return;
    // The reboot request could not be written because the instrument has just gone (the cable
    // bounced): it is away as asked, and its return decides, as after any reboot.
    const bool waitsForDeparture = m_state == kWaitUpdateModeReboot || m_state == kWaitRestart;
    if (waitsForDeparture && error.code == kPortWriteFailed && error.detail == Platform::Err::NoDevice)
        return;
    const bool waitsForArrival = m_state == kIdle || m_state == kFailed ||
                                 m_state == kWaitUpdateModeReconnect || m_state == kWaitRestartReconnect;
    if (waitsForArrival && error.code == kPortOpenFailed && error.detail == Platform::Err::NoDevice)
        return;
    m_progress->ShowMessage(wxString::Format("CtrlProtocol::OnError %d (%s)",
                                             static_cast<int>(error.code),
                                             wxString::FromUTF8(GetErrorText(error))));
    EnterFailed(FailureKind::LostContact);
}

void CUpdateEngine::Unexpected(const char* what)
{
    // The text is built before EnterFailed overwrites m_state, so the number tells where it
    // happened: a version reply during the transfer shows 12.
    m_progress->ShowMessage(wxString::Format(Tr("Unexpected %s. State seems broken (%d)."), what, m_state));
    EnterFailed(FailureKind::Unexpected);
}

void CUpdateEngine::EnterFailed(FailureKind kind)
{
    // The first failure is what happened; what follows from it says nothing new.
    if (m_state != kFailed)
        m_failure = kind;
    m_state = kFailed;
    // The driver is told to stop but not destroyed, because this can run inside its own call to
    // ITProtocolFinished.
    if (m_driver)
        m_driver->Abandon();
}

void CUpdateEngine::NotifyUpdateDone()
{
    IUpdateDone* target = m_updateDone;
    if (!target)
        target = dynamic_cast<IUpdateDone*>(wxAppConsole::GetInstance());
    if (target)
        target->OnUpdateDone();
}

// These messages are ignored rather than reported as unexpected: neither the state nor a running
// timer changes when one arrives.
void CUpdateEngine::OnReqSetSerial(const CReqSetSerial&) {}
void CUpdateEngine::OnQryVersionSpec(const CQryVersionSpec&) {}
void CUpdateEngine::OnReqBoot(const CReqBoot&) {}
void CUpdateEngine::OnReqReboot(const CReqReboot&) {}
void CUpdateEngine::OnQryProtocol(const CQryProtocol&) {}
void CUpdateEngine::OnQryVersion(const CQryVersion&) {}
void CUpdateEngine::OnAckSetSerial(const CAckSetSerial&) {}
