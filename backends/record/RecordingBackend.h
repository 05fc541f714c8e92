// Records every exchange between the USB manager and the backend it wraps: device arrivals and
// removals (as the enumerations show them), the identification requests with their answers,
// control transfers, bulk transfers with their bytes, interrupt packets, failures, and the time
// of each. What it writes passed over USB and nothing else (no file names, no user data).
//
// The numbering follows the order in which the recorder saw the calls and completions: a
// transfer start is numbered before it reaches the backend (its completion may come first),
// a completion before the manager hears of it, so that whatever the program did in answer
// comes later.
#pragma once

#include "backends/record/Recording.h"
#include "olvar/usb/USBBackend.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace Backends::Record
{
class CRecordingBackend final : public Olvar::USB::CForwardingUSBBackend, private Olvar::USB::IUSBBackendListener
{
public:
    // Writes to file (gzip when it ends in ".gz"); backend names the wrapped backend in the
    // header. nullptr and error (an errno text) when the file cannot be opened or its header
    // cannot be written.
    static std::shared_ptr<CRecordingBackend> Create(std::shared_ptr<Olvar::USB::IUSBBackend> inner,
                                                     const std::string& file, const std::string& backend,
                                                     std::string& error, const std::string& note = {});
    // The same into a sink of the caller's.
    static std::shared_ptr<CRecordingBackend> Create(std::shared_ptr<Olvar::USB::IUSBBackend> inner,
                                                     std::unique_ptr<IRecordSink> sink, const std::string& backend,
                                                     std::string& error, const std::string& note = {});
    ~CRecordingBackend() override;

    // False once a line could not be written (the disk is full); the session goes on.
    bool Healthy() const;
    // The errno value of the first write that failed, 0 while all went well.
    int Error() const;
    // Ends the recording and closes the file: the errno value of the first failure of any
    // write or of the close, 0 when the recording is whole. Later exchanges are not written.
    int Finish();
    uint64_t Exchanges() const;

    void SetListener(Olvar::USB::IUSBBackendListener* listener) override;
    int EnumerateInterfaces(const Olvar::USB::Guid& interfaceClass,
                            std::vector<Olvar::USB::USBInterfaceEntry>& entries) override;
    int Open(const std::string& path, Olvar::USB::USBOpenMode mode, Olvar::USB::USBHandle& handle) override;
    int Close(Olvar::USB::USBHandle handle) override;
    int GetIdentificationText(Olvar::USB::USBHandle handle, uint8_t* buffer, uint32_t size,
                              uint32_t& returned) override;
    int GetStringIndex(Olvar::USB::USBHandle handle, Olvar::USB::StringIndexRequest which, uint8_t& index) override;
    int GetInterfaceNumber(Olvar::USB::USBHandle handle, uint16_t& number) override;
    int ControlTransfer(Olvar::USB::USBHandle handle, const Olvar::USB::SetupPacket::Bytes& setup, uint8_t* buffer,
                        uint32_t size, uint32_t& returned) override;
    int BindCompletions(Olvar::USB::USBHandle handle, Olvar::USB::IUSBCompletionSink* sink, uint8_t key) override;
    int SubmitBulkRead(Olvar::USB::USBHandle handle, uint8_t* buffer, uint32_t size) override;
    int SubmitBulkWrite(Olvar::USB::USBHandle handle, const uint8_t* data, uint32_t length) override;
    int CancelTransfer(Olvar::USB::USBHandle handle, Olvar::USB::USBTransfer which) override;
    int FetchInterruptPacket(Olvar::USB::USBHandle handle, uint8_t* buffer, uint32_t size, uint32_t& returned) override;
    int RegisterPacketEvent(Olvar::USB::USBHandle handle, Platform::NativeEvent event) override;
    int UnregisterPacketEvent(Olvar::USB::USBHandle handle, Platform::NativeEvent event) override;

private:
    class CSink;
    struct Pending
    {
        uint8_t* read = nullptr;
        uint32_t readSize = 0;
    };

    CRecordingBackend(std::shared_ptr<Olvar::USB::IUSBBackend> inner, std::unique_ptr<CLineWriter> writer);
    static std::shared_ptr<CRecordingBackend> Start(std::shared_ptr<Olvar::USB::IUSBBackend> inner,
                                                    std::unique_ptr<CLineWriter> writer, const std::string& backend,
                                                    std::string& error, const std::string& note);
    void OnDevicesChanged() override;
    void OnPowerEvent(Olvar::USB::USBPowerEvent event) override;

    // Numbers, stamps and writes one exchange; returns its number.
    uint64_t Write(Exchange exchange);
    uint32_t Number(Olvar::USB::USBHandle handle);
    void Completed(Olvar::USB::USBHandle handle, const Olvar::USB::USBCompletion& completion,
                   Olvar::USB::IUSBCompletionSink& sink);

    const std::chrono::steady_clock::time_point m_start;

    mutable std::mutex m_fileLock; // keeps the numbering and the lines in one order
    std::unique_ptr<CLineWriter> m_writer;
    uint64_t m_next = 1;
    bool m_finished = false;
    int m_closeError = 0;

    std::mutex m_lock; // the maps below
    std::map<Olvar::USB::USBHandle, uint32_t> m_numbers;
    uint32_t m_nextNumber = 1;
    std::map<Olvar::USB::USBHandle, Pending> m_pending;
    std::map<Olvar::USB::USBHandle, std::unique_ptr<CSink>> m_sinks;
    std::map<std::string, std::set<std::pair<std::string, int>>> m_listed; // class -> {path, error}
    std::map<std::string, int> m_enumResult;

    std::mutex m_listenerLock;
    Olvar::USB::IUSBBackendListener* m_listener = nullptr;
};
}
