// The virtual bus's answers to the identification requests: each device's identity
// (descriptors, vendor requests, strings) and the driver requests and control transfers
// that read it.
#include "backends/virtual/VirtualBus.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <utility>

#include "platform/SystemError.h"

namespace Backends::Virtual
{
using Olvar::USB::StringIndexRequest;
using Olvar::USB::USBHandle;

namespace
{
// USB sends words low byte first: 345 is 0x0159 and becomes 59 01.
std::vector<uint8_t> WordBytes(uint16_t value)
{
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

// A string descriptor: bLength, type 3, the characters as UTF-16LE code units.
std::vector<uint8_t> StringDescriptor(const std::string& text)
{
    // bLength is a single byte, so the text is cut at 126 characters, giving 2 + 2 * 126 = 254. At
    // 127 the sum would be 256 and wrap to 0.
    const size_t characters = std::min<size_t>(text.size(), 126);
    std::vector<uint8_t> descriptor{static_cast<uint8_t>(2 + 2 * characters), 3};
    for (size_t i = 0; i < characters; ++i)
    {
        // Each 8-bit character becomes one code unit with a zero high byte, so text outside ASCII
        // is taken as Latin-1, not decoded as UTF-8.
        descriptor.push_back(static_cast<uint8_t>(text[i]));
        descriptor.push_back(0);
    }
    return descriptor;
}
}

// ---- DeviceIdentity

DeviceIdentity DeviceIdentity::Instrument(uint16_t productId, uint16_t mode, uint16_t osVersion,
                                          uint16_t osBuild, uint32_t messageBufferSize)
{
    DeviceIdentity identity;
    identity.productId = productId;
    // The keys match the default string indices 1 to 4 of DeviceIdentity. Changing an index
    // without its key makes that string request stall.
    identity.strings = {{1, "Vorla"}, {2, "Ostrel 3"}, {3, "OST3-000123"}, {4, "Control"}};
    identity.SetWord(Olvar::USB::VendorWord0Request, 1);
    identity.SetWord(Olvar::USB::VendorWord1Request, 0);
    identity.SetWord(Olvar::USB::ImageTypeRequest, 0);
    identity.SetWord(Olvar::USB::BuildTypeRequest, 0);
    identity.SetWord(Olvar::USB::OsVersionRequest, osVersion);
    identity.SetWord(Olvar::USB::OsBuildRequest, osBuild);
    identity.SetWord(Olvar::USB::ModeRequest, mode);
    identity.SetMessageBufferSize(messageBufferSize);
    identity.SetDescription("Vorla Ostrel 3");
    return identity;
}

void DeviceIdentity::SetWord(uint8_t request, uint16_t value)
{
    // Assignment replaces an earlier answer, so a caller can start from Instrument and override
    // single requests.
    vendorAnswers[request] = WordBytes(value);
}

void DeviceIdentity::SetMessageBufferSize(uint32_t size)
{
    // Four bytes, low byte first: 4096 is sent as 00 10 00 00.
    vendorAnswers[Olvar::USB::MessageBufferRequest] = {
        static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
        static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
}

void DeviceIdentity::SetDescription(const std::string& text)
{
    // The characters go out as they are, with no terminator or length: "Vorla Ostrel 3" is an
    // answer of 14 bytes.
    vendorAnswers[Olvar::USB::DescriptionRequest] = std::vector<uint8_t>(text.begin(), text.end());
}

// ---- identification requests

int CVirtualBus::GetIdentificationText(USBHandle handle, uint8_t* buffer, uint32_t size, uint32_t& returned)
{
    // The lock comes back held and stays so until the method returns, which keeps the device and
    // its identity steady while they are read.
    auto [lock, device, error] = BeginOperation(handle);
    if (error)
        return error;
    if (!device->m_plugged)
        return Platform::Err::NoDevice;
    if (!device->m_identity.driverText)
        return Platform::Err::IoFailed;
    const std::string& text = *device->m_identity.driverText;
    // A longer text is cut to the buffer and no terminator is added, so the caller must go by
    // returned. The default text has 29 characters; a 10-byte buffer gets the first 10.
    returned = static_cast<uint32_t>(std::min<size_t>(text.size(), size));
    std::memcpy(buffer, text.data(), returned);
    return 0;
}

int CVirtualBus::GetStringIndex(USBHandle handle, StringIndexRequest which, uint8_t& index)
{
    auto [lock, device, error] = BeginOperation(handle);
    if (error)
        return error;
    if (!device->m_plugged)
        return Platform::Err::NoDevice;
    const DeviceIdentity& identity = device->m_identity;
    // There is no default case; a value outside the enumeration falls through to InvalidArgument
    // and leaves index untouched.
    switch (which)
    {
    case StringIndexRequest::Manufacturer: index = identity.manufacturerIndex; return 0;
    case StringIndexRequest::Product: index = identity.productIndex; return 0;
    case StringIndexRequest::Serial: index = identity.serialIndex; return 0;
    case StringIndexRequest::Interface: index = identity.interfaceIndex; return 0;
    }
    return Platform::Err::InvalidArgument;
}

int CVirtualBus::GetInterfaceNumber(USBHandle handle, uint16_t& number)
{
    auto [lock, device, error] = BeginOperation(handle);
    if (error)
        return error;
    if (!device->m_plugged)
        return Platform::Err::NoDevice;
    // An identity without a number also makes ControlTransfer stall requests addressed to the
    // interface.
    if (!device->m_identity.interfaceNumber)
        return Platform::Err::IoFailed;
    number = *device->m_identity.interfaceNumber;
    return 0;
}

int CVirtualBus::ControlTransfer(USBHandle handle, const SetupPacket::Bytes& setupBytes, uint8_t* buffer,
                                 uint32_t size, uint32_t& returned)
{
    const SetupPacket setup = SetupPacket::Decode(setupBytes);
    auto [lock, device, error] = BeginOperation(handle);
    if (error)
        return error;
    if (!device->m_plugged)
        return Platform::Err::NoDevice;
    // The lock is given up below while the model is asked, and the device may leave the bus
    // meanwhile; this reference keeps the object valid.
    std::shared_ptr<CVirtualDevice> keep = device->shared_from_this();

    // The model answers on the bus thread, like every other model callback.
    auto asked = std::make_shared<std::promise<std::optional<ControlAnswer>>>();
    // The promise is shared because std::function needs a copyable callable and a promise can only
    // be moved.
    std::future<std::optional<ControlAnswer>> answered = asked->get_future();
    std::shared_ptr<IDeviceModel> model = keep->m_model;
    Schedule(std::chrono::milliseconds(0),
             [model, setup, asked] { asked->set_value(model->OnControl(setup)); });
    // The bus thread needs this lock to run the task, and the model may call device methods that
    // take it. The wait also means that a model callback must not call ControlTransfer: it would
    // block the very thread that has to answer.
    lock.unlock();
    const std::optional<ControlAnswer> fromModel = answered.get();
    lock.lock();
    // The device may have been unplugged during the wait, so the earlier check no longer counts.
    if (!keep->m_plugged)
        return Platform::Err::NoDevice;

    // The model's answer comes first, and the identity is consulted only when the model returned
    // nullopt. An answer with empty data still counts: the transfer succeeds with 0 bytes.
    std::vector<uint8_t> data;
    const DeviceIdentity& identity = keep->m_identity;
    if (fromModel)
    {
        // An error wins over a stall when the model sets both.
        if (fromModel->error)
            return fromModel->error;
        if (fromModel->stall)
            return Platform::Err::Stalled;
        data = fromModel->data;
    }
    else if (setup.bmRequestType == 0x80 && setup.bRequest == 6)
    {
        // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks
        // for string 2, which for Instrument is "Ostrel 3" in 2 + 2 * 8 = 18 bytes.
        const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
        const uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
        if (type == Olvar::USB::DescriptorTypeDevice && !identity.deviceDescriptorFails)
        {
            const auto vendor = WordBytes(identity.vendorId);
            const auto product = WordBytes(identity.productId);
            // The first byte is the descriptor's own length and must stay equal to the number of
            // bytes listed. The string indices are the same ones that GetStringIndex reports, so
            // both routes lead to the same texts.
            data = {18,        1,          0x00,       0x02,       0xFF,
                    0x00,      0x00,       64,         vendor[0],  vendor[1],
                    product[0], product[1], 0x00,      0x01,       identity.manufacturerIndex,
                    identity.productIndex, identity.serialIndex, 1};
        }
        else if (type == Olvar::USB::DescriptorTypeString)
        {
            const auto raw = identity.rawStrings.find(index);
            const auto text = identity.strings.find(index);
            // Index 0 is the table of languages, here US English alone, and is answered before the
            // maps are used; an entry stored under 0 is never sent.
            if (index == 0)
                data = {4, 3, 0x09, 0x04};
            else if (raw != identity.rawStrings.end())
                data = raw->second;
            else if (text != identity.strings.end())
                data = StringDescriptor(text->second);
            else
                return Platform::Err::Stalled;
        }
        else
        {
            return Platform::Err::Stalled;
        }
    }
    else if (setup.bmRequestType == 0xC0 || setup.bmRequestType == 0xC1)
    {
        // A request to the interface (0xC1) carries the interface number in wIndex and must match;
        // one to the device (0xC0) skips this test.
        if (setup.bmRequestType == 0xC1 &&
            (!identity.interfaceNumber || setup.wIndex != *identity.interfaceNumber))
            return Platform::Err::Stalled;
        // Only bRequest selects the answer, so wValue makes no difference.
        const auto answer = identity.vendorAnswers.find(setup.bRequest);
        if (answer == identity.vendorAnswers.end())
            return Platform::Err::Stalled;
        data = answer->second;
    }
    else
    {
        return Platform::Err::Stalled;
    }
    // The smallest of the answer, the requested wLength and the buffer decides: a 4-byte answer to
    // a request with wLength 2 returns 2 bytes. A short answer is no error.
    returned = static_cast<uint32_t>(std::min<size_t>({data.size(), setup.wLength, size}));
    if (returned > 0)
        std::memcpy(buffer, data.data(), returned);
    return 0;
}
}
