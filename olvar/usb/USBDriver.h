// The wire contract with the instrument maker's driver and the device behind it: interface
// classes, setup packets, the vendor requests and the sizes every layer relies on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Olvar::USB
{
// A device interface class; its GUID is its identity.
struct Guid
{
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};

    constexpr bool operator==(const Guid&) const = default;
    // "{5A4DCD0E-A5FA-4778-BF05-A02574BF7341}"
    std::string ToString() const;
};

inline constexpr Guid TraceClassGuid{0x5A4DCD0E, 0xA5FA, 0x4778,
                                     {0xBF, 0x05, 0xA0, 0x25, 0x74, 0xBF, 0x73, 0x41}};
inline constexpr Guid GenericClassGuid{0xCB3ED981, 0x6125, 0x4047,
                                       {0xBC, 0x2A, 0x29, 0x2E, 0x37, 0x0C, 0xC8, 0x9A}};
inline constexpr Guid MaskelG2ClassGuid{0x6CDCE742, 0x8951, 0x4892,
                                        {0x82, 0x34, 0x6E, 0xF1, 0x6A, 0x70, 0xDD, 0x04}};
inline constexpr Guid LegacyOstrelClassGuid{0x00873FDF, 0x61A8, 0x11D1,
                                            {0xAA, 0x5E, 0x00, 0xC0, 0x4F, 0xB1, 0x72, 0x8B}};

// Product ids: the defaults of the interface classes below, and the instrument this program
// updates. The trace class has none until the device descriptor is read.
inline constexpr int32_t NoProductId = 0xFFFF;
inline constexpr int32_t LegacyOstrelProductId = 1;
inline constexpr int32_t MaskelG2ProductId = 2;
inline constexpr int32_t GenericProductId = 3;
inline constexpr int32_t Ostrel3ProductId = 7;

// Products that send no interrupt packets: whatever their class, they never register for them.
inline constexpr std::array<int32_t, 3> ProductIdsWithoutPackets{GenericProductId, 4, 5};
constexpr bool SendsInterruptPackets(int32_t productId)
{
    for (const int32_t id : ProductIdsWithoutPackets)
        if (id == productId)
            return false;
    return true;
}

// What an interface class implies before anything is read from the device.
struct DeviceClass
{
    Guid guid;
    const char* productName;
    const char* interfaceName;
    int32_t productId;
    bool registersEvents;
};

inline constexpr std::array<DeviceClass, 4> DeviceClassTable{{
    {TraceClassGuid, "Tavrin Generic Trace USB Driver", "Trace", NoProductId, true},
    {GenericClassGuid, "Tavrin Generic USB Driver", "Control", GenericProductId, true},
    {MaskelG2ClassGuid, "Vorla Maskel G2", "Control", MaskelG2ProductId, true},
    {LegacyOstrelClassGuid, "Vorla Ostrel", "Control", LegacyOstrelProductId, false},
}};

// Enumeration visits the classes in this order, each exactly once per scan.
inline constexpr std::array<Guid, 4> EnumerationOrder{GenericClassGuid, TraceClassGuid,
                                                      MaskelG2ClassGuid, LegacyOstrelClassGuid};

// The row of the class table, or nullptr for a class not in it.
const DeviceClass* FindDeviceClass(const Guid& interfaceClass);

// The maker's USB vendor id (a build-time setting).
uint16_t MakerVendorId();

// Sizes fixed by the driver and the device.
inline constexpr uint32_t TransferBufferSize = 49152;  // every bulk read, every write at most
inline constexpr uint32_t EventPacketSize = 16;        // one interrupt packet
inline constexpr uint32_t IdTextSize = 255;            // driver identification text
inline constexpr uint32_t StringBufferSize = 255;      // string descriptors
inline constexpr uint32_t DescriptionSize = 255;       // vendor request 6
inline constexpr uint16_t LanguageEnglishUS = 0x0409;
inline constexpr uint8_t DescriptorTypeDevice = 1;
inline constexpr uint8_t DescriptorTypeString = 3;
inline constexpr uint16_t DeviceDescriptorSize = 18;

// The driver's four string-index requests; the values are its control codes.
enum class StringIndexRequest : uint32_t
{
    Manufacturer = 0x2220C0,
    Product = 0x2220C4,
    Serial = 0x2220C8,
    Interface = 0x2220CC,
};

// The instrument's vendor requests (all device-to-host).
enum VendorRequestId : uint8_t
{
    VendorWord0Request = 0,
    VendorWord1Request = 1,
    ImageTypeRequest = 2,
    BuildTypeRequest = 3,
    OsVersionRequest = 4,
    OsBuildRequest = 5,
    DescriptionRequest = 6,   // to the interface, 255 bytes, any length accepted
    MessageBufferRequest = 8, // 4 bytes
    ModeRequest = 9,          // to the interface
};

// The standard 8-byte USB setup packet (little-endian on the wire).
struct SetupPacket
{
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    using Bytes = std::array<uint8_t, 8>;
    Bytes Encode() const;
    static SetupPacket Decode(const Bytes& bytes);
    constexpr bool operator==(const SetupPacket&) const = default;
};

// GET_DESCRIPTOR: bmRequestType 0x80, bRequest 6, wValue type*256+index.
SetupPacket DescriptorRequest(uint8_t type, uint8_t index, uint16_t wIndex, uint16_t length);
// Vendor request to the device: bmRequestType 0xC0.
SetupPacket DeviceVendorRequest(uint8_t request, uint16_t length);
// Vendor request to the interface: bmRequestType 0xC1, wIndex the interface number.
SetupPacket InterfaceVendorRequest(uint8_t request, uint16_t interfaceNumber, uint16_t length);
// The answer length a vendor request asks for (255 for request 6, 4 for 8, else 2).
uint16_t VendorRequestLength(uint8_t request);

// The header-only control message that wakes a device so that it answers an outstanding read:
// length 18, protocol 7, version 0, message 0, CRC-16.
inline constexpr size_t WakeUpFrameSize = 18;
std::array<uint8_t, WakeUpFrameSize> WakeUpFrame();
}
