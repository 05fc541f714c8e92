// The image-transfer driver: a stop-and-wait exchange that asks the instrument where the update
// goes, erases the blocks it needs, sends the image in data messages of the largest size the
// message buffer allows and closes the transfer with the 16-bit sum of the data. Progress goes
// to the window and, when the instrument lends it, to the instrument's own display.
//
// Exactly one request is outstanding at a time, each guarded by the reply timer. Everything
// runs on the main thread; the port may call OnError from inside a send, so every step sets
// its state before it sends and looks at the state again after a display send.
#pragma once

#include "olvar/port/TimeoutHandler.h"
#include "olvar/protocol/ui/IUIFinish.h"
#include "olvar/protocol/ui/UIProtocol.h"
#include "tarka/protocol/it/ITBase.h"
#include "transfer/FailureKind.h"
#include "transfer/IITFinish.h"

#include <wx/string.h>

#include <chrono>
#include <cstdint>
#include <memory>

class IProgress;

class CITProtocol : public Tarka::Protocol::IT::CITBase,
                    public Olvar::Protocol::UI::IUIFinish,
                    public Olvar::Port::CTimeoutHandler
{
public:
    // The numbers appear in the texts about unexpected events.
    enum State : int
    {
        kConstructed = 0,
        kComplete = 1,    // acknowledged complete; port errors are ignored from here on
        kFailed = 2,      // terminal
        kDisplaySetup = 3,
        kDataProgress = 4, // 4 to 8: a value or text is being handed to the display
        kEraseText = 5,
        kZeroProgress = 6,
        kEraseProgress = 7,
        kReceiveText = 8,
        kQueryInfo = 9,
        kErase = 11,
        kXfrBegin = 12,
        kXfrData = 14,
        kXfrEnd = 15,
    };

    static constexpr uint32_t kProtocolVersion = 1;
    static constexpr uint32_t kMaxBlockSize = 65536;
    // The count field in front of the data of every data message.
    static constexpr uint32_t kDataCountSize = 4;
    // The largest fixed-size request (the transfer begin, 30 bytes) must fit the message
    // buffer, and a data message must carry at least one byte.
    static constexpr uint32_t kMinMessageBufferSize = 30;
    static constexpr auto kAfterErasePause = std::chrono::milliseconds(50);

    // The message buffer belongs to the caller (the engine, which encodes into it too) and must
    // outlive the driver. The driver does not register itself with the port.
    CITProtocol(Tarka::Port::CPortBase* port, IITFinish* finish, IProgress* progress,
                uint8_t* messageBuffer, uint32_t messageBufferSize, bool useDisplay);
    ~CITProtocol() override;
    CITProtocol(const CITProtocol&) = delete;
    CITProtocol& operator=(const CITProtocol&) = delete;

    // Starts sending the bytes, which must stay valid until the driver is destroyed. Called
    // once per object; always true.
    bool StartTransfer(const uint8_t* image, uint32_t size);

    // The engine has failed: nothing more is sent and nothing more is reported to it. A
    // transfer already acknowledged complete stays so. A reply timer that runs goes on, and
    // its timeout still shows its text.
    void Abandon();

    int GetState() const { return m_state; }
    uint32_t GetBlockSize() const { return m_blockSize; }
    uint32_t GetEraseBlockCount() const { return m_eraseBlockCount; }
    bool IsSuccess() const { return m_success; }
    // What ended the transfer in Failed; None while nothing has.
    FailureKind GetFailure() const { return m_failure; }
    // The first erase request went out: from here the instrument's old OS is no longer whole.
    bool EraseBegun() const { return m_eraseBegun; }
    // The transfer of the new OS's bytes has begun.
    bool DataBegun() const { return m_dataBegun; }
    const Olvar::Protocol::UI::CUIProtocol* GetDisplay() const { return m_ui.get(); }

    // The largest data count of one data message for a message buffer of that size, 0 when a
    // data message cannot carry any data.
    static uint32_t BlockSizeFor(uint32_t messageBufferSize, uint32_t headerSize,
                                 uint32_t trailerSize);

    // CProtocolBase
    void OnError(const Tarka::Port::PortError& error) override;

    // CITBase: the instrument's requests and the answers this host never asks for are ignored.
    void OnReqChecksum(const Tarka::Protocol::IT::CReqChecksum& message) override;
    void OnReqMemWrite(const Tarka::Protocol::IT::CReqMemWrite& message) override;
    void OnReqMemDump(const Tarka::Protocol::IT::CReqMemDump& message) override;
    void OnReqReset(const Tarka::Protocol::IT::CReqReset& message) override;
    void OnReqErase(const Tarka::Protocol::IT::CReqErase& message) override;
    void OnReqXfrEnd(const Tarka::Protocol::IT::CReqXfrEnd& message) override;
    void OnReqXfrData(const Tarka::Protocol::IT::CReqXfrData& message) override;
    void OnReqXfrBegin(const Tarka::Protocol::IT::CReqXfrBegin& message) override;
    void OnQryInfo(const Tarka::Protocol::IT::CQryInfo& message) override;
    void OnRpyChecksum(const Tarka::Protocol::IT::CRpyChecksum& message) override;
    void OnAckMemWrite(const Tarka::Protocol::IT::CAckMemWrite& message) override;
    void OnAckMemDump(const Tarka::Protocol::IT::CAckMemDump& message) override;
    void OnAckReset(const Tarka::Protocol::IT::CAckReset& message) override;
    void OnAckErase(const Tarka::Protocol::IT::CAckErase& message) override;
    void OnAckXfrEnd(const Tarka::Protocol::IT::CAckXfrEnd& message) override;
    void OnAckXfrData(const Tarka::Protocol::IT::CAckXfrData& message) override;
    void OnAckXfrBegin(const Tarka::Protocol::IT::CAckXfrBegin& message) override;
    void OnRpyInfo(const Tarka::Protocol::IT::CRpyInfo& message) override;

    // IUIFinish: the display object reports how its requests ended, failures included; a
    // failed display is simply not used any further.
    void OnBeginFinished(bool failed) override;
    void OnEndFinished(bool failed) override;
    void OnInfoRecevied(bool failed, uint32_t count,
                        const Tarka::Protocol::UI::ElementDescriptor* elements) override;

    // CTimeoutHandler
    void OnTimeout() override;

private:
    template <class Msg> void SendRequest(Msg& message, State state);

    void QueryInfo();
    void FirstErase();
    void NextErase();
    void BeginTransfer();
    void DataAcknowledged();
    void NextData();
    void AfterUIBegin();
    void AfterUIText();
    void AfterUIProgress();

    void Fail(FailureKind kind, const wxString& text);
    void Unexpected(const char* what);
    // The display object reports a request that ended without an answer (its timeout or a
    // port error) after the transfer has failed: that says nothing new.
    bool DisplayGaveUpAfterFailure() const;
    // Tells the engine how the transfer ended, once.
    void Report(bool ok);

    uint32_t m_eraseBlockCount = 0;
    uint32_t m_erasedCount = 0;
    uint32_t m_destinationAddress = 0;
    uint32_t m_checksum = 0;
    uint32_t m_remaining = 0;
    uint32_t m_offset = 0;
    const uint8_t* m_image = nullptr;
    uint32_t m_imageSize = 0;
    IProgress* m_progress;
    IITFinish* m_finish;
    Tarka::Port::CPortBase* m_port;
    int m_state = kConstructed;
    std::unique_ptr<Olvar::Protocol::UI::CUIProtocol> m_ui;
    std::unique_ptr<uint8_t[]> m_blockBuffer;
    uint32_t m_blockSize = 0;
    uint8_t* m_messageBuffer;
    uint32_t m_messageBufferSize;
    bool m_useDisplay;
    bool m_displayHasText = false;
    bool m_success = false;
    bool m_eraseBegun = false;
    bool m_dataBegun = false;
    bool m_reported = false;
    FailureKind m_failure = FailureKind::None;
};
