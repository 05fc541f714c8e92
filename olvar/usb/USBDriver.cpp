/*
 * Builds the bytes sent to the device and looks up interface classes. The request helpers fill a
 * SetupPacket by field, Encode lays it out as the eight wire bytes and Decode reverses that.
 * Nothing here does I/O or keeps state.
 */
#include "olvar/usb/USBDriver.h"

#include <cstdio>

#include "tarka/port/Checksum.h"

namespace Olvar::USB
{
std::string Guid::ToString() const
{
    // The text takes 38 characters with braces and hyphens, plus the terminator, so 40 bytes
    // suffice.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(data1), static_cast<unsigned>(data2),
                  static_cast<unsigned>(data3), data4[0], data4[1], data4[2], data4[3], data4[4],
                  data4[5], data4[6], data4[7]);
    return text;
}

const DeviceClass* FindDeviceClass(const Guid& interfaceClass)
{
    // The result points into the constant table, so it stays valid and needs no freeing.
    for (const DeviceClass& row : DeviceClassTable)
        if (row.guid == interfaceClass)
            return &row;
    return nullptr;
}

uint16_t MakerVendorId()
{
    return static_cast<uint16_t>(OSTREL_VENDOR_ID);
}

SetupPacket::Bytes SetupPacket::Encode() const
{
    return {bmRequestType,
            bRequest,
            static_cast<uint8_t>(wValue & 0xFF),
            static_cast<uint8_t>(wValue >> 8),
            static_cast<uint8_t>(wIndex & 0xFF),
            static_cast<uint8_t>(wIndex >> 8),
            static_cast<uint8_t>(wLength & 0xFF),
            static_cast<uint8_t>(wLength >> 8)};
}

SetupPacket SetupPacket::Decode(const Bytes& bytes)
{
    // Low byte first, as Encode writes it: bytes 00 03 give 0x0300.
    const auto word = [&](size_t at) {
        return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    };
    return {bytes[0], bytes[1], word(2), word(4), word(6)};
}

SetupPacket DescriptorRequest(uint8_t type, uint8_t index, uint16_t wIndex, uint16_t length)
{
    // The type lands in the high byte of wValue: type 3, index 2 gives 0x0302.
    return {0x80, 6, static_cast<uint16_t>(type * 256 + index), wIndex, length};
}

SetupPacket DeviceVendorRequest(uint8_t request, uint16_t length)
{
    return {0xC0, request, 0, 0, length};
}

SetupPacket InterfaceVendorRequest(uint8_t request, uint16_t interfaceNumber, uint16_t length)
{
    return {0xC1, request, 0, interfaceNumber, length};
}

uint16_t VendorRequestLength(uint8_t request)
{
    switch (request)
    {
    case DescriptionRequest: return static_cast<uint16_t>(DescriptionSize);
    case MessageBufferRequest: return 4;
    default: return 2;
    }
}

std::array<uint8_t, WakeUpFrameSize> WakeUpFrame()
{
    std::array<uint8_t, WakeUpFrameSize> frame{};
    frame[3] = static_cast<uint8_t>(WakeUpFrameSize); // length, big-endian
    frame[7] = 7;                                     // control protocol
    // The CRC covers the 16 header bytes, so it must come after the length and protocol are set.
    // It is stored high byte first, unlike the words of a setup packet, and the length of 18
    // counts its two bytes.
    const uint16_t crc = Tarka::Port::Crc16(frame.data(), 16, 0xFFFF);
    frame[16] = static_cast<uint8_t>(crc >> 8);
    frame[17] = static_cast<uint8_t>(crc & 0xFF);
    return frame;
}
}
