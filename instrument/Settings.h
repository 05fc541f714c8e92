// One setting of the virtual instrument: what it reports, what it offers in each image and
// where it misbehaves. The defaults are a healthy Vorla Ostrel 3 running OS v3.12, build 361;
// the named scenarios (Scenarios.h) are variations of it.
#pragma once

#include "tarka/protocol/ui/UIMessages.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Instrument
{
// The image the instrument runs; the values are the control protocol's image kinds and the
// identity's imageType.
enum class RunningImage : uint32_t
{
    OS = 0,
    Loader = 4,
};

// Results the loader puts into a refusing acknowledgement (0 is success). The host only
// knows "not 0"; the values tell a test which rule refused.
enum Refusal : uint32_t
{
    kMalformed = 1,     // the payload does not have the message's length
    kBadTarget = 2,     // target or selector not 0, or an address outside the region
    kOutOfRegion = 3,   // a block or a length outside the region
    kNotErased = 4,     // the transfer would land on blocks not erased since they were written
    kOutOfSequence = 5, // no transfer open, one already open, or no display period open
    kOverrun = 6,       // data past the announced length, or an empty data block
    kIncomplete = 7,    // the end came before every announced byte
    kChecksum = 8,      // the 16-bit sum of the data does not match
    kUnsupported = 9,   // a request this instrument does not carry out
    kScenario = 10,     // refused because the scenario says so
};

// A misbehaviour tied to one received request: the occurrence-th message with this protocol
// and message id since the instrument was made (1 = the first), and with everyLater all that
// follow it too.
enum class FaultAction
{
    Refuse,       // answered with result `result` and no effect
    Silent,       // no effect, no answer
    CorruptReply, // handled, but the reply's CRC is broken
    ShortReply,   // handled, but the reply goes out as its first 10 bytes
    Unplug,       // handled, no answer, and the instrument leaves the bus for good
    // Not handled: instead one reply that answers no request of the host (a CRpyVersionSpec,
    // a CAckReset, or a display CAckEnd, by the message's protocol), then no answer to
    // anything until the instrument starts again.
    StrayThenMute,
    // No effect, no answer, to this and everything after until the instrument starts again
    // (control requests time out, a reboot never happens).
    Mute,
    // Handled, no answer: the cable is pulled and plugged in again at once; the instrument
    // starts as on power-on.
    Replug,
    // Handled as usual, while the host's next transfer of one kind fails (ExchangeFault).
    PortError,
};

// The host's transfer that a PortError fails: its next bulk read, bulk write or interrupt
// fetch, or its next opening of the instrument for transfers (after the next return).
enum class FailingTransfer
{
    BulkRead,
    BulkWrite,
    InterruptFetch,
    Open,
};

// The fault matrix's misbehaviour at one exchange. Exchanges are counted from 1 since the
// instrument was made: every message received, every control request of the host, every
// departure and every return of a reboot. At a control request: Unplug, Replug as for a
// message; Mute, the request and all later ones time out; CorruptReply, an empty answer. At a
// departure: Unplug, the instrument leaves and stays off the bus; Mute, it never leaves;
// Replug, it comes back at once as on power-on. At a return: Unplug, it stays off the bus;
// Mute, it never comes back; Replug, it comes back, leaves and comes back again as on
// power-on. CorruptReply at a departure or a return breaks the first reply after it.
struct ExchangeFault
{
    uint32_t exchange = 0; // 0: none
    FaultAction action = FaultAction::Unplug;
    // PortError: which transfer fails, with which error number.
    FailingTransfer transfer = FailingTransfer::BulkRead;
    int error = 0;
};

struct Fault
{
    uint32_t protocolId = 0;
    uint32_t messageId = 0;
    uint32_t occurrence = 1;
    FaultAction action = FaultAction::Refuse;
    bool everyLater = false;
    uint32_t result = kScenario;
};

struct Settings
{
    std::string scenario = "normal";

    // Identity (vendor requests and string descriptors).
    uint16_t productId = 7;
    std::string manufacturer = "Tavrin Audio AB";
    std::string product = "Vorla Ostrel 3";
    std::string serial = "VO3-2207-01442";
    std::string description = "Vorla Ostrel 3 Synthesizer";
    uint32_t messageBufferSize = 4096;
    uint16_t hardwareRevision = 2; // vendor word 0
    // A second interface in mode 1 ("Trace") beside the main one, on the trace class.
    bool traceInterface = false;
    // Every plug of the device is held by another program: opening it is refused.
    bool heldByOtherProgram = false;
    // The file the bus shows as the device's node (empty: none), for finding who holds it.
    std::string deviceNode;
    // This computer gives the user no permission to open it (no udev rule): it is identified,
    // but opening it for transfers is refused.
    bool noPermission = false;

    // Installed images.
    uint16_t osVersion = 312;
    uint16_t osBuild = 361;
    uint16_t loaderVersion = 105;
    uint16_t loaderBuild = 42;
    bool reportsOsVersion = true;     // false: CRpyVersionSpec status 3 for the OS
    bool reportsLoaderVersion = true; // false: status 3 for the loader
    // Added to the build an installed update reports after the restart.
    int16_t buildSkewAfterInstall = 0;

    // Booting.
    bool startsInLoader = false;
    bool leavesOnReboot = true;   // false: a reboot request changes nothing
    bool rebootsIntoLoader = true; // false: a reboot into the loader comes back in the OS

    // The update loader's protocols.
    bool offersImageTransfer = true;
    bool offersDisplay = true;
    std::vector<Tarka::Protocol::UI::ElementDescriptor> displayElements = {
        {0, 2, 0}, // text line; param1 above 1: progress in style 1
        {1, 0, 100}, // progress bar, 0 to 100
    };

    // The flash region the loader takes an update into.
    uint32_t regionAddress = 0x30100000;
    uint32_t eraseBlockSize = 65536;
    uint32_t regionBlocks = 16;
    bool reportsRegion = true;              // false: CRpyInfo with an empty list 0
    bool reportsBlockSize = true;           // false: the entry's block size reads 0

    std::vector<Fault> faults;
    ExchangeFault exchangeFault;

    uint32_t RegionSize() const { return eraseBlockSize * regionBlocks; }
};

// Delays of the realistic timeline (the instant one has none).
struct Delays
{
    std::chrono::milliseconds leaveAfterReboot{300};
    std::chrono::milliseconds absentForReboot{1500};
    std::chrono::milliseconds perErasedBlock{40};
    std::chrono::milliseconds perDataBlock{3};
    std::chrono::milliseconds statusPeriod{500}; // interrupt packets while opened
};
}
