#include "transfer/ITProtocol.h"

#include "app/IProgress.h"
#include "i18n/Tr.h"
#include "tarka/port/Checksum.h"
#include "tarka/port/PortBase.h"
#include "tarka/port/PortUSBBase.h"
#include "tarka/protocol/it/ITMessages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

using namespace Tarka::Protocol::IT;
using Olvar::Protocol::UI::CUIProtocol;
using Tarka::Port::CBitStream;

namespace
{
// The display's scale: the erase phase fills 0 to 30, the data phase 30 to 100.
constexpr double kEraseDisplayDivisor = 3.3333333333333335;
constexpr double kDataDisplayDivisor = 1.4285714285714286;
constexpr double kDataDisplayBase = 30.0;

int Percent(uint32_t done, uint32_t total)
{
    if (total == 0)
        return 100;
    return static_cast<int>(std::trunc(static_cast<double>(done) / static_cast<double>(total) * 100.0));
}

uint32_t CeilDiv(uint32_t value, uint32_t divisor)
{
    return static_cast<uint32_t>(std::ceil(static_cast<double>(value) / static_cast<double>(divisor)));
}
}

uint32_t CITProtocol::BlockSizeFor(uint32_t messageBufferSize, uint32_t headerSize,
                                   uint32_t trailerSize)
{
    const uint64_t overhead = uint64_t{headerSize} + trailerSize + kDataCountSize;
    if (messageBufferSize <= overhead)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(messageBufferSize - overhead, kMaxBlockSize));
}

CITProtocol::CITProtocol(Tarka::Port::CPortBase* port, IITFinish* finish, IProgress* progress,
                         uint8_t* messageBuffer, uint32_t messageBufferSize, bool useDisplay)
    : CITBase(port, kProtocolVersion), m_progress(progress), m_finish(finish), m_port(port),
      m_messageBuffer(messageBuffer), m_messageBufferSize(messageBuffer ? messageBufferSize : 0),
      m_useDisplay(useDisplay)
{
    m_blockSize = port ? BlockSizeFor(m_messageBufferSize, port->GetHeaderSize(), port->GetTrailerSize())
                       : BlockSizeFor(m_messageBufferSize, Tarka::Port::CPortUSBBase::kHeaderSize,
                                      Tarka::Port::CPortUSBBase::kTrailerSize);
    if (m_blockSize > 0)
        m_blockBuffer = std::make_unique<uint8_t[]>(m_blockSize);
}

CITProtocol::~CITProtocol()
{
    if (m_port)
        m_port->UnregisterProtocol(this);
    m_blockBuffer.reset();
    m_ui.reset();
    StopTimeout();
}

bool CITProtocol::StartTransfer(const uint8_t* image, uint32_t size)
{
    m_success = false;
    m_image = image;
    m_imageSize = image ? size : 0;
    // Nothing is asked of the instrument when not even the transfer's own messages fit.
    if (m_messageBufferSize < kMinMessageBufferSize || m_blockSize == 0)
    {
        Fail(FailureKind::MessageTooSmall, wxString::Format(Tr("ERROR: Synth's message size (%u bytes) is too small for the update."),
                              m_messageBufferSize));
        return true;
    }
    if (!m_useDisplay)
    {
        QueryInfo();
        return true;
    }
    m_state = kDisplaySetup;
    m_ui.reset();
    m_ui = std::make_unique<CUIProtocol>(m_port, this);
    m_ui->SetPeriodDivisor(GetPeriodDivisor());
    m_ui->QueryInfo();
    return true;
}

template <class Msg> void CITProtocol::SendRequest(Msg& message, State state)
{
    CBitStream stream(m_messageBuffer, m_messageBufferSize * 8);
    message.Write(stream);
    m_state = state;
    Send(stream);
    // Also after a send the port failed: the port has reported it, and the timeout follows.
    StartTimeout(kReplyTimeoutMs);
}

void CITProtocol::QueryInfo()
{
    CQryInfo message(this);
    SendRequest(message, kQueryInfo);
}

void CITProtocol::OnRpyInfo(const CRpyInfo& message)
{
    StopTimeout();
    if (m_state != kQueryInfo)
    {
        Unexpected("CRpyInfo message");
        return;
    }
    // A list announcing more entries than the message carries holds none that can be trusted.
    const uint32_t announced = message.GetCount(0);
    if (announced > CRpyInfo::kMaxEntries)
    {
        Fail(FailureKind::MemoryListInvalid, wxString::Format(Tr("ERROR: Synth reported a memory list of %u entries; at most %u are "
                              "possible."),
                              announced, CRpyInfo::kMaxEntries));
        return;
    }
    if (message.GetEntryCount(0) == 0)
    {
        Fail(FailureKind::NoMemory, Tr("ERROR: Synth reported no memory to write the update to."));
        return;
    }
    const CRpyInfo::Entry entry = message.GetEntry(0, 0);
    if (entry.blockSize == 0)
    {
        Fail(FailureKind::ZeroBlockSize, Tr("ERROR: Synth reported an erase block size of 0."));
        return;
    }
    const uint32_t needed = CeilDiv(m_imageSize, entry.blockSize);
    // The entry's second word is the size of the memory that takes the update (0: not told).
    // An update that cannot fit is refused before anything is erased: the old OS stays whole.
    const uint32_t offered = entry.second / entry.blockSize;
    if (entry.second != 0 && needed > offered)
    {
        Fail(FailureKind::ImageTooLarge,
             wxString::Format(Tr("ERROR: The update needs %u blocks of the synth's memory, but it has only %u. "
                                 "Nothing was erased."),
                              needed, offered));
        return;
    }
    m_destinationAddress = entry.address;
    m_eraseBlockCount = needed;
    m_erasedCount = 0;
    if (m_useDisplay && m_displayHasText)
    {
        m_state = kEraseText;
        if (m_ui)
            m_ui->SendText("Erasing...");
        AfterUIText();
    }
    else if (m_useDisplay)
    {
        m_state = kZeroProgress;
        if (m_ui)
            m_ui->SendProgress(0);
        AfterUIProgress();
    }
    else
    {
        FirstErase();
    }
}

void CITProtocol::FirstErase()
{
    CReqErase message(this);
    message.SetTarget(0);
    message.SetSelector(0);
    message.SetBlock(m_erasedCount);
    m_eraseBegun = true;
    m_progress->ShowMessage(Tr("Freeing space for update..."));
    m_progress->SetProgress(0);
    SendRequest(message, kErase);
}

void CITProtocol::NextErase()
{
    CReqErase message(this);
    message.SetTarget(0);
    message.SetSelector(0);
    message.SetBlock(m_erasedCount);
    SendRequest(message, kErase);
}

void CITProtocol::OnAckErase(const CAckErase& message)
{
    StopTimeout();
    if (m_state != kErase)
    {
        Unexpected("CAckErase message");
        return;
    }
    if (message.GetResult() != 0)
    {
        Fail(FailureKind::EraseRefused, wxString::Format(Tr("ERROR: Synth refused to erase block %u of %u (result %u)."),
                              m_erasedCount + 1, std::max<uint32_t>(m_eraseBlockCount, 1),
                              message.GetResult()));
        return;
    }
    ++m_erasedCount;
    if (m_erasedCount < m_eraseBlockCount)
    {
        const int p = Percent(m_erasedCount, m_eraseBlockCount);
        m_progress->SetProgress(p);
        if (m_useDisplay)
        {
            m_state = kEraseProgress;
            if (m_ui)
                m_ui->SendProgress(static_cast<uint32_t>(std::trunc(p / kEraseDisplayDivisor)));
            AfterUIProgress();
        }
        else
        {
            NextErase();
        }
        return;
    }
    m_progress->SetProgress(100);
    // The instrument needs a moment after its last erase before it takes the transfer.
    // Shortened with the reply timers when a test shortens them.
    std::this_thread::sleep_for(
        std::max(std::chrono::milliseconds(1),
                 kAfterErasePause / GetPeriodDivisor()));
    if (m_displayHasText)
    {
        m_state = kReceiveText;
        if (m_ui)
            m_ui->SendText("Receiving...");
        AfterUIText();
    }
    else
    {
        BeginTransfer();
    }
}

void CITProtocol::BeginTransfer()
{
    m_dataBegun = true;
    m_progress->ShowMessage(Tr("Sending update..."));
    m_success = false;
    m_checksum = 0;
    m_remaining = m_imageSize;
    m_offset = 0;
    CReqXfrBegin message(this);
    message.SetTarget(0);
    message.SetSelector(0);
    message.SetAddress(m_destinationAddress);
    message.SetLength(m_imageSize);
    SendRequest(message, kXfrBegin);
}

void CITProtocol::OnAckXfrBegin(const CAckXfrBegin& message)
{
    StopTimeout();
    if (m_state != kXfrBegin)
    {
        Unexpected("CAckXfrBegin message");
        return;
    }
    if (message.GetResult() != 0)
    {
        Fail(FailureKind::TransferRefused, Tr("ERROR: Unable to initiate data transfer."));
        return;
    }
    // The begin acknowledgement counts as the acknowledgement of an empty data block: it
    // sends the first one.
    m_state = kXfrData;
    DataAcknowledged();
}

void CITProtocol::OnAckXfrData(const CAckXfrData& message)
{
    StopTimeout();
    if (m_state != kXfrData)
    {
        Unexpected("CAckXfrData message");
        return;
    }
    if (message.GetResult() != 0)
    {
        Fail(FailureKind::TransferRefused, wxString::Format(Tr("ERROR: Synth refused update data block %u of %u (result %u)."),
                              CeilDiv(m_offset, m_blockSize), CeilDiv(m_imageSize, m_blockSize),
                              message.GetResult()));
        return;
    }
    DataAcknowledged();
}

void CITProtocol::DataAcknowledged()
{
    const int p = Percent(m_imageSize - m_remaining, m_imageSize);
    m_progress->SetProgress(p);
    if (m_useDisplay)
    {
        m_state = kDataProgress;
        if (m_ui)
            m_ui->SendProgress(
                static_cast<uint32_t>(std::trunc(p / kDataDisplayDivisor + kDataDisplayBase)));
        AfterUIProgress();
    }
    else
    {
        NextData();
    }
}

void CITProtocol::NextData()
{
    if (m_remaining > 0)
    {
        const uint32_t n = std::min(m_blockSize, m_remaining);
        std::memcpy(m_blockBuffer.get(), m_image + m_offset, n);
        CReqXfrData message(this);
        message.SetData(m_blockBuffer.get(), n);
        m_checksum += Tarka::Port::Sum16(m_blockBuffer.get(), n, 0);
        m_offset += n;
        m_remaining -= n;
        SendRequest(message, kXfrData);
        return;
    }
    CReqXfrEnd message(this);
    message.SetChecksum(static_cast<uint16_t>(m_checksum & 0xFFFFu));
    SendRequest(message, kXfrEnd);
}

void CITProtocol::OnAckXfrEnd(const CAckXfrEnd& message)
{
    StopTimeout();
    if (m_state != kXfrEnd)
    {
        Unexpected("CAckXfrEnd message");
        return;
    }
    if (message.GetResult() != 0)
    {
        Fail(FailureKind::TransferRefused, wxString::Format(Tr("ERROR: Synth refused to complete the transfer (result %u)."),
                              message.GetResult()));
        return;
    }
    m_state = kComplete;
    m_success = true;
    // The report waits for the display to close, unless the display cannot take the request;
    // a display that fails meanwhile reports that too (OnEndFinished), possibly at once.
    if (m_useDisplay && m_ui && m_ui->End() == CUIProtocol::kSent)
        return;
    Report(m_success);
}

void CITProtocol::AfterUIBegin()
{
    if (m_state == kDisplaySetup)
        QueryInfo();
    else
        Unexpected("AfterUIBegin");
}

void CITProtocol::AfterUIText()
{
    switch (m_state)
    {
    case kEraseText:
        m_state = kZeroProgress;
        if (m_ui)
            m_ui->SendProgress(0);
        AfterUIProgress();
        break;
    case kReceiveText:
        BeginTransfer();
        break;
    default:
        Unexpected("AfterUIText");
        break;
    }
}

void CITProtocol::AfterUIProgress()
{
    switch (m_state)
    {
    case kZeroProgress:
        FirstErase();
        break;
    case kEraseProgress:
        NextErase();
        break;
    case kDataProgress:
        NextData();
        break;
    default:
        // A port error during the display send has already ended the transfer.
        Fail(FailureKind::DisplayFailed, Tr("ERROR: Progress sending failed"));
        break;
    }
}

bool CITProtocol::DisplayGaveUpAfterFailure() const
{
    return m_state == kFailed && m_ui && m_ui->EndedUnanswered();
}

void CITProtocol::OnInfoRecevied(bool, uint32_t count,
                                 const Tarka::Protocol::UI::ElementDescriptor* elements)
{
    if (DisplayGaveUpAfterFailure())
        return;
    m_displayHasText = false;
    const uint32_t held = elements ? std::min(count, Tarka::Protocol::UI::CRpyInfo::kMaxElements) : 0;
    for (uint32_t k = 0; k < held; ++k)
    {
        if (elements[k].kind == 0)
            m_displayHasText = true;
    }
    if (m_state != kDisplaySetup)
    {
        Unexpected("OnInfoRecevied");
        return;
    }
    // A display that failed its query refuses Begin: the transfer goes on without it.
    if (!m_ui || m_ui->Begin() != CUIProtocol::kSent)
        AfterUIBegin();
}

void CITProtocol::OnBeginFinished(bool)
{
    if (DisplayGaveUpAfterFailure())
        return;
    AfterUIBegin();
}

void CITProtocol::OnEndFinished(bool)
{
    if (DisplayGaveUpAfterFailure())
        return;
    if (m_state != kComplete)
    {
        Unexpected("OnEndFinished");
        return;
    }
    Report(m_success);
}

// No request of this driver is answered by a reset acknowledgement: it is stray, and the
// request that is outstanding keeps its timeout.
void CITProtocol::OnAckReset(const CAckReset&) {}

void CITProtocol::OnError(const Tarka::Port::PortError& error)
{
    if (m_state == kComplete)
        return;
    Fail(FailureKind::LostContact, wxString::Format("CITProtocol::OnError %d (%s)", static_cast<int>(error.code),
                          wxString::FromUTF8(GetErrorText(error))));
}

void CITProtocol::OnTimeout() { Fail(FailureKind::NoReply, Tr("ERROR: Timeout: No reply from synth")); }

void CITProtocol::Fail(FailureKind kind, const wxString& text)
{
    if (m_state != kFailed)
        m_failure = kind;
    if (!text.empty())
        m_progress->ShowMessage(text);
    m_state = kFailed;
    Report(false);
}

void CITProtocol::Unexpected(const char* what)
{
    Fail(FailureKind::Unexpected, wxString::Format(Tr("Unexpected %s. State seems broken (%d)."), what, m_state));
}

void CITProtocol::Abandon()
{
    // The reply timers go on: a request still unanswered ends in its timeout's text.
    m_reported = true;
    if (m_state != kComplete)
        m_state = kFailed;
}

void CITProtocol::Report(bool ok)
{
    if (m_reported)
        return;
    m_reported = true;
    if (m_finish)
        m_finish->ITProtocolFinished(ok);
}

void CITProtocol::OnReqChecksum(const CReqChecksum&) {}
void CITProtocol::OnReqMemWrite(const CReqMemWrite&) {}
void CITProtocol::OnReqMemDump(const CReqMemDump&) {}
void CITProtocol::OnReqReset(const CReqReset&) {}
void CITProtocol::OnReqErase(const CReqErase&) {}
void CITProtocol::OnReqXfrEnd(const CReqXfrEnd&) {}
void CITProtocol::OnReqXfrData(const CReqXfrData&) {}
void CITProtocol::OnReqXfrBegin(const CReqXfrBegin&) {}
void CITProtocol::OnQryInfo(const CQryInfo&) {}
void CITProtocol::OnRpyChecksum(const CRpyChecksum&) {}
void CITProtocol::OnAckMemWrite(const CAckMemWrite&) {}
void CITProtocol::OnAckMemDump(const CAckMemDump&) {}
