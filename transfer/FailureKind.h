// What went wrong, as the engine and the image-transfer driver know it when they fail: the
// front ends choose their advice by it rather than by the failure's text.
#pragma once

enum class FailureKind : int
{
    None = 0,
    ImageDamaged,      // the program's own container fails its check
    NotConnected,      // an update was asked for with no instrument connected
    LostContact,       // the instrument left the bus, or the transport failed, during a step
    NoReply,           // a request was not answered in time
    Unexpected,        // a message or event the current state does not expect
    StaysInOs,         // still running its OS after the reboot into the update loader
    NoImageTransfer,   // the update loader does not speak the image-transfer protocol
    MessageTooSmall,   // its messages cannot carry the transfer
    MemoryListInvalid, // it announces more memory entries than a reply can hold
    NoMemory,          // it reports no memory to write the update to
    ZeroBlockSize,     // it reports an erase block size of 0
    ImageTooLarge,     // the update does not fit the memory it reports
    EraseRefused,      // it refused an erase request
    TransferRefused,   // it refused the start, a data block or the end of the transfer
    DisplayFailed,     // the progress could not be handed to its display
    WrongVersion,      // it came back from the restart with another version
};
