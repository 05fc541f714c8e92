// The USB manager: the one owner of everything USB in the process. It finds the maker's
// devices, gives each a slot, identifies it, reports arrivals and removals to the device
// factory, and runs each slot's I/O (one bulk read, one bulk write, interrupt packets) with a
// completion thread and an interrupt listener thread.
//
// Threads: everything public runs on the main thread, except what is marked otherwise. The
// completion thread and the listener thread only take completions and packets and call the
// slot's IStreamCallback; a read is always re-armed from the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/timer.h>

#include "olvar/usb/CompletionQueue.h"
#include "olvar/usb/Timing.h"
#include "olvar/usb/IFactoryCallback.h"
#include "olvar/usb/IStreamCallback.h"
#include "olvar/usb/USBBackend.h"
#include "olvar/usb/USBDeviceInfo.h"
#include "olvar/usb/USBDriver.h"
#include "olvar/usb/USBResult.h"
#include "platform/WaitableEvent.h"

namespace Olvar::USB
{
// The state of one transfer, filled by the completion thread when it ends.
struct USBOverlapped
{
    std::atomic<bool> done{false};
    std::atomic<uint32_t> bytes{0};
    std::atomic<int> error{0};

    void Reset()
    {
        bytes = 0;
        error = 0;
        done = false;
    }
};

struct USBDeviceSlot
{
    explicit USBDeviceSlot(uint8_t slotIndex);

    std::string path; // empty: the slot is free (main thread only)
    uint8_t index;
    std::atomic<USBHandle> handle{USBHandle::Invalid};
    // Counts every change of handle, so that the listener can tell whether a failed fetch was
    // on the handle the slot still has (a close and a reopen may come between the two).
    std::atomic<uint64_t> handleGeneration{0};
    std::atomic<bool> open{false};
    std::atomic<bool> opening{false};
    std::unique_ptr<USBDeviceInfo> info; // main thread only
    std::atomic<IStreamCallback*> callback{nullptr};
    USBOverlapped readOverlapped;
    USBOverlapped writeOverlapped;
    std::atomic<bool> readPending{false};
    std::atomic<bool> writePending{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> suspended{false};
    std::atomic<bool> registersEvents{false};
    std::unique_ptr<uint8_t[]> readBuffer;
    std::unique_ptr<uint8_t[]> writeBuffer;
    std::atomic<void*> context{nullptr};
    std::atomic<int32_t> writeId{-1};
    // I/O threads inside a call of callback; a close waits for it to drop to 0.
    std::atomic<int> callbackUsers{0};
    // Identification (main thread only): the device's class, how often it was tried, and
    // whether a later scan is to try it again.
    Guid interfaceClass{};
    int identifyAttempts = 0;
    bool identifyAgain = false;
};

struct USBDeviceEntry
{
    std::string path;
    Guid interfaceClass;
};

// The device interfaces known to be present. Paths compare as exact byte strings.
class CUSBDeviceDriverList
{
public:
    virtual ~CUSBDeviceDriverList() = default;

    int Count() const { return static_cast<int>(m_entries.size()); }
    const USBDeviceEntry& At(int index) const { return m_entries.at(static_cast<size_t>(index)); }
    bool Contains(const std::string& path) const;
    // The entry's position, 0 when absent.
    int IndexOf(const std::string& path) const;
    void Add(const std::string& path);
    void Add(const std::string& path, const Guid& interfaceClass);
    void SetClass(int position, const Guid& interfaceClass);
    // Deletes the first entry with that path; later entries move up.
    void Remove(const std::string& path);
    void Clear() { m_entries.clear(); }

private:
    std::vector<USBDeviceEntry> m_entries;
};

// A device that holds a slot but is not offered to any stream: another program holds it, or
// it was given up after IdentifyAttempts identifications (it does not answer).
struct UnusableDevice
{
    uint8_t slot = 0;
    std::string path;
    Guid interfaceClass;
    bool held = false;                 // false: it does not answer
    int32_t productId = NoProductId;   // as the device told it; NoProductId when it told none
};

class CUSBMan : public wxTimer, private IUSBBackendListener
{
public:
    static constexpr int MaxSlots = 63;
    static constexpr uint8_t NoSlot = 255;
    static constexpr int RefreshDelayMs = 250;
    // A device whose identification failed is tried again at the following scans, this many
    // times in all, the scans coming at least timing.identifyRetryDelayMs apart.
    static constexpr int IdentifyAttempts = 4;
    static constexpr int IdentifyRetryDelayMs = Timing{}.identifyRetryDelayMs;

    // Takes the process's backend (GetBackend()) and starts the two threads. slotCount is
    // clamped to 1 ... MaxSlots; timing's delay divisor and identification retry apply.
    CUSBMan(IFactoryCallback* callback, int slotCount, const Timing& timing = {});
    // Closes slots still open, stops both threads, then frees the slots.
    ~CUSBMan() override;
    CUSBMan(const CUSBMan&) = delete;
    CUSBMan& operator=(const CUSBMan&) = delete;

    // The process's manager while one exists (any thread).
    static CUSBMan* Get();

    // Device bookkeeping.
    void Init();
    // (Re)starts the 250 ms one-shot debounce that ends in RefreshDevices.
    void ScheduleRefresh();
    void Notify() override;
    void RefreshDevices();
    void BuildDeviceList(CUSBDeviceDriverList& list);
    void HandleRemovedDevices(const std::vector<std::string>& paths);
    void HandleAddedDevices(const std::vector<USBDeviceEntry>& entries);
    // Releases the slot (closing it if open); raises what ClosePort raised, after the reset.
    void ReleaseSlot(int index);
    // The slot whose path this is, NoSlot when none.
    uint8_t FindSlotByPath(const std::string& path) const;
    // The slot's record, nullptr for a free slot or an index out of range.
    USBDeviceInfo* GetDeviceInfo(int index) const;
    bool IsPortOpen(int index) const;
    bool SlotInUse(int index) const;
    // A bulk read of the slot is outstanding (diagnostics and tests; any thread).
    bool IsReadPending(int index) const;
    int GetDeviceCount() const;
    int GetSlotCount() const { return m_slotCount; }
    void ExcludeDevice(int index, bool flag);

    // Slot I/O. All raise XUSBException on failure.
    void OpenPort(int index, IStreamCallback* callback, bool startReading);
    // After it returns no callback of the slot's stream runs or will run.
    void ClosePort(int index);
    bool ReadAsync(int index, uint8_t* buffer, uint32_t size);
    // Copies the data (at most TransferBufferSize bytes) and starts the write; returns its id.
    int32_t WriteAsync(int index, const uint8_t* data, uint32_t length, void* context);
    // Writes and waits up to 5 s; returns the bytes written.
    uint32_t WriteSync(int index, const uint8_t* data, uint32_t length);
    void CancelPendingIo(int index);
    // 0, 1, 2, ... up to 0x7FFFFFFE, then 0 for ever. Any thread.
    static int32_t NextWriteId();
    // The system suspends (4) or woke up (18); other values are ignored.
    void OnPowerBroadcast(int event);

    // Requests to the driver (identification runs them on a handle of its own).
    USBResult RegisterEvent(int index, Platform::NativeEvent event);
    USBResult UnregisterEvent(int index, Platform::NativeEvent event);
    // Listener thread. Raises {9, error} on failure; 0 = the queue is empty.
    uint32_t ReadEventPacket(int index, uint8_t* buffer, uint32_t size);
    bool ControlTransfer(USBHandle handle, const SetupPacket& setup, uint8_t* buffer,
                         uint32_t size, uint32_t& returned);
    // In place: the descriptor's text as 8-bit characters, terminated; length = characters.
    bool GetStringDescriptor(USBHandle handle, SetupPacket setup, uint8_t* buffer, uint32_t size,
                             uint32_t& length);
    bool GetString(USBHandle handle, StringIndexRequest request, wxString& text);
    bool GetDeviceDescriptor(USBHandle handle, int32_t& productId, uint16_t& vendorId);
    bool GetInterfaceNumber(USBHandle handle, uint16_t& number);
    // True only when exactly wLength bytes came back (request 6: any length).
    bool VendorRequest(USBHandle handle, const SetupPacket& setup, uint8_t* buffer);
    // What an identification found.
    enum Identification : int
    {
        Identified = 0,
        HeldByAnotherProgram = 1,
        NotIdentified = 2,
    };
    // Returns an Identification. A field the device refuses, stalls or leaves unanswered keeps
    // its default. The device is not identified when a field the port's filter or the
    // transfers need (product id, interface number, mode, a message buffer size other than 0)
    // cannot be read, when it is gone, or when two requests in a row find no answer.
    int QueryDeviceCapabilities(const std::string& path, const Guid& interfaceClass,
                                USBDeviceInfo& info);

    // Told (main thread) each time a device becomes unusable, after what the factory hears of
    // it, so that a front end can say why a connected device is not offered. Nothing of the
    // manager's own behaviour depends on it. Empty: nobody is told.
    void SetUnusableWatcher(std::function<void(const UnusableDevice&)> watcher);
    // The slot's interface class (as listed), or an empty Guid for a free slot.
    Guid GetInterfaceClass(int index) const;
    // Devices present that got no slot (every slot was taken when they came), in the order
    // they came; each gets the first slot that becomes free.
    std::vector<USBDeviceEntry> GetDevicesWithoutSlot() const;
    // Scans done so far (RefreshDevices), so that a front end can tell "none is connected"
    // from "not looked yet".
    int GetRefreshCount() const { return m_refreshCount; }

    const Timing& GetTiming() const { return m_timing; }

private:
    // IUSBBackendListener: any thread; both hop onto the main thread.
    void OnDevicesChanged() override;
    void OnPowerEvent(USBPowerEvent event) override;

    USBDeviceSlot* Slot(int index) const;
    // One identification attempt of an occupied slot; reports the arrival when it succeeds.
    void IdentifySlot(USBDeviceSlot& slot);
    // Gives the first free slot to entry and identifies it; false when every slot is taken.
    bool GiveFreeSlot(const USBDeviceEntry& entry);
    void IdentifyAgainLater();
    // Each free slot to the first known device that has none, as if it had just arrived.
    void GiveFreeSlotsToWaitingDevices();
    void ResetSlot(USBDeviceSlot& slot);
    void StartListener();
    void StopListener();
    void IOCompletionThread();
    void EventListenerThread(int slotCount);
    // The slot's interrupt-packet event, kNoEvent when it has none.
    Platform::NativeEvent SlotEvent(int index) const;
    void DispatchCompletion(const USBCompletion& completion);
    void OnReadComplete(USBDeviceSlot& slot, const USBCompletion& completion);
    void OnWriteComplete(USBDeviceSlot& slot, const USBCompletion& completion);
    void DrainEvents(int index);
    void RearmRead(int index);
    void ReportReadStartFailure(USBDeviceSlot& slot, const XUSBException& failure);
    void WaitForCallbackUsers(USBDeviceSlot& slot);
    void CloseHandleOf(USBDeviceSlot& slot);

    IFactoryCallback* m_callback;
    Timing m_timing;
    // The last identification request's error (0: answered), and why the last identification
    // failed (empty: identified, or not worth trying again).
    int m_requestError = 0;
    std::string m_identifyFailure;
    int32_t m_identifyProductId = NoProductId; // what the last identification read
    std::function<void(const UnusableDevice&)> m_unusableWatcher;
    int m_refreshCount = 0;
    CUSBDeviceDriverList m_knownDevices;
    std::unique_ptr<CCompletionQueue> m_completionPort;
    std::vector<std::unique_ptr<USBDeviceSlot>> m_slots;
    int m_slotCount;

    std::shared_ptr<IUSBBackend> m_backend;
    // The listener's stop event, then one per slot (the slot's interrupt-packet event); made
    // by Init, kept for the manager's life.
    std::unique_ptr<Platform::CWaitableEvent> m_stopEvent;
    std::vector<std::unique_ptr<Platform::CWaitableEvent>> m_slotEvents;
    std::thread m_listenerThread;
    std::thread m_completionThread;
};
}
