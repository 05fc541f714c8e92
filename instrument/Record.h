// What the virtual instrument saw and did, as a snapshot for tests, the demo and the terminal
// front end. Everything is kept from the moment the instrument was made, across reboots.
#pragma once

#include "instrument/Settings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Instrument
{
// What became of one received message.
enum class Outcome
{
    Accepted,   // answered with success, or (for messages without an answer) carried out
    Refused,    // answered with a non-zero result; nothing changed
    Unanswered, // held back by the scenario (silent, unplugged)
    Ignored,    // not carried out and not answered: a protocol the running image does not
                // speak, a version or id outside the protocol, a malformed message, a
                // message only the instrument sends, a text outside a display period
};

// One frame that passed the framing check (length, CRC, protocol id).
struct ReceivedMessage
{
    uint32_t protocolId = 0;
    uint32_t version = 0;
    uint32_t messageId = 0;
    uint32_t payloadLength = 0;
    std::string name;             // class name, empty when not decoded
    std::vector<uint32_t> fields; // decoded fields in wire order; see below
    std::string text;             // CReqText
    Outcome outcome = Outcome::Ignored;
    uint32_t result = 0; // the result answered (0 unless Refused)
    RunningImage image = RunningImage::OS;
};
// fields: CQryVersionSpec, CReqReboot: imageKind; CReqBoot: address; CReqSetSerial: serial;
// CReqErase: target, selector, block; CReqXfrBegin: target, selector, address, length;
// CReqXfrData: count, Sum16 of the data; CReqXfrEnd: checksum; CReqChecksum, CReqMemDump:
// target, selector, address, length; CReqMemWrite: the same and count; CReqText: element,
// byte 1, byte 2, length; CReqProgress: element, style, byte 2, value.

// A transfer that failed the framing check, or did not fit the message buffer.
struct RejectedFrame
{
    uint32_t size = 0;
    uint32_t code = 0; // port error code (2 CRC, 3 length, 4 protocol id), 0 for too large
};

struct DisplayRecord
{
    std::vector<Tarka::Protocol::UI::ElementDescriptor> elements; // as offered
    bool open = false; // between an accepted begin and end
    int begins = 0;    // accepted
    int ends = 0;      // accepted
    std::vector<std::string> texts; // every text shown, in order
    std::vector<uint32_t> progress; // every progress value shown, in order
    std::string text;               // showing now
    uint32_t value = 0;             // showing now
};

struct TransferRecord
{
    bool open = false; // between an accepted begin and an accepted end
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t received = 0;
    uint16_t sum = 0; // Sum16 of the bytes received
    int dataBlocks = 0;
};

struct InstallRecord
{
    bool installed = false;
    std::string reason; // why not, when not
    uint32_t length = 0;
    uint16_t version = 0; // of entry 0, when it could be read
    uint16_t build = 0;
};

struct Record
{
    std::string scenario;
    RunningImage running = RunningImage::OS;
    bool plugged = false;
    bool opened = false;
    std::string path; // of the current (or last) device on the bus
    int plugs = 0;    // every arrival on the bus, reboots included
    std::vector<RunningImage> boots; // the image of every arrival
    std::vector<uint32_t> rebootRequests; // image kinds asked for, in order

    uint16_t installedVersion = 0; // what the flash holds
    uint16_t installedBuild = 0;
    uint16_t reportedVersion = 0; // what the instrument reports since its last start
    uint16_t reportedBuild = 0;

    std::vector<uint8_t> flash;      // the update region, from its address
    std::vector<bool> erased;        // per block: erased and not written since
    std::vector<uint32_t> eraseRequests; // block indices of accepted erases, in order
    TransferRecord transfer;
    std::vector<InstallRecord> installs;
    DisplayRecord display;

    std::vector<ReceivedMessage> messages;
    std::vector<RejectedFrame> rejected;
    int zeroLengthTransfers = 0; // empty bulk OUT transfers (each also a rejected frame)
    int repliesSent = 0;
    // Every exchange in order (ExchangeFault counts them): "7:CQryVersion" for a message
    // (protocol id and name), "control", "leave", "return".
    std::vector<std::string> exchanges;
    int transfersAbandoned = 0; // transfers left open that a new erase ended
    int interruptPackets = 0;
    int traceFrames = 0; // bulk transfers the trace interface received

    // Messages with this protocol and id (0xFFFFFFFF: any id).
    std::vector<ReceivedMessage> Messages(uint32_t protocolId, uint32_t messageId = 0xFFFFFFFF) const
    {
        std::vector<ReceivedMessage> found;
        for (const ReceivedMessage& message : messages)
            if (message.protocolId == protocolId &&
                (messageId == 0xFFFFFFFF || message.messageId == messageId))
                found.push_back(message);
        return found;
    }
};
}
