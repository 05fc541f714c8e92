// The requests the manager sends to the driver and the device, and the identification of a
// newly found device.
#include <algorithm>
#include <cstring>

#include "olvar/usb/USBMan.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"

namespace Olvar::USB
{
namespace
{
// 8-bit characters from the device, as they are (Latin-1).
wxString Text8(const uint8_t* bytes, size_t length)
{
    return wxString(reinterpret_cast<const char*>(bytes), wxConvISO8859_1, length);
}

uint16_t Word(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Closes an identification handle on every way out.
class CIdentifyHandle
{
public:
    CIdentifyHandle(IUSBBackend& backend, USBHandle handle) : m_backend(backend), m_handle(handle) {}
    ~CIdentifyHandle()
    {
        if (const int error = m_backend.Close(m_handle))
            Platform::TraceSystemError("CloseHandle", error);
    }
    CIdentifyHandle(const CIdentifyHandle&) = delete;
    CIdentifyHandle& operator=(const CIdentifyHandle&) = delete;

private:
    IUSBBackend& m_backend;
    USBHandle m_handle;
};
}

USBResult CUSBMan::RegisterEvent(int index, Platform::NativeEvent event)
{
    USBDeviceSlot* slot = Slot(index);
    const int error =
        slot ? m_backend->RegisterPacketEvent(slot->handle, event) : Platform::Err::NoDevice;
    if (error)
    {
        Platform::TraceSystemError("  RegisterEvent::DeviceIoControl", error);
        return {USBResult::RegisterEventFailed, static_cast<uint32_t>(error)};
    }
    return {USBResult::Success, 0};
}

USBResult CUSBMan::UnregisterEvent(int index, Platform::NativeEvent event)
{
    USBDeviceSlot* slot = Slot(index);
    if (!slot || slot->handle == USBHandle::Invalid)
        return {USBResult::Success, 0};
    if (const int error = m_backend->UnregisterPacketEvent(slot->handle, event))
    {
        Platform::TraceSystemError("UnregisterEvent::DeviceIoControl", error);
        return {USBResult::UnregisterEventFailed, static_cast<uint32_t>(error)};
    }
    return {USBResult::Success, 0};
}

uint32_t CUSBMan::ReadEventPacket(int index, uint8_t* buffer, uint32_t size)
{
    USBDeviceSlot* slot = Slot(index);
    uint32_t returned = 0;
    int error = slot ? m_backend->FetchInterruptPacket(slot->handle, buffer, size, returned)
                     : Platform::Err::NoDevice;
    if (!error && returned > size)
        error = Platform::Err::Overflow;
    if (error)
        throw XUSBException({USBResult::InterruptReadFailed, static_cast<uint32_t>(error)});
    return returned;
}

bool CUSBMan::ControlTransfer(USBHandle handle, const SetupPacket& setup, uint8_t* buffer,
                              uint32_t size, uint32_t& returned)
{
    uint32_t got = 0;
    int error = m_backend->ControlTransfer(handle, setup.Encode(), buffer, size, got);
    if (!error && got > std::min<uint32_t>(size, setup.wLength))
        error = Platform::Err::Overflow; // never trust a length beyond what was offered
    m_requestError = error;
    if (error)
    {
        Platform::TraceSystemError("DeviceIoControl", error);
        returned = 0;
        return false;
    }
    returned = got;
    return true;
}

bool CUSBMan::GetStringDescriptor(USBHandle handle, SetupPacket setup, uint8_t* buffer,
                                  uint32_t size, uint32_t& length)
{
    length = 0;
    if (size == 0)
        return false;

    uint8_t head[2] = {0, 0};
    uint32_t returned = 0;
    setup.wLength = 2;
    if (!ControlTransfer(handle, setup, head, sizeof head, returned))
        return false;
    const uint32_t descriptorLength = returned > 0 ? head[0] : 0;

    setup.wLength = static_cast<uint16_t>(
        std::min<uint32_t>(descriptorLength > size ? size - 1 : descriptorLength, 0xFFFF));
    if (!ControlTransfer(handle, setup, buffer, size, returned))
        return false;
    if (returned == 0)
    {
        buffer[0] = 0;
        return false;
    }

    // The low byte of each UTF-16LE code unit after the 2-byte header.
    uint32_t characters = 0;
    for (uint32_t offset = 2; offset < returned; offset += 2)
        buffer[characters++] = buffer[offset];
    buffer[characters] = 0;
    length = characters;
    return true;
}

bool CUSBMan::GetString(USBHandle handle, StringIndexRequest request, wxString& text)
{
    uint8_t index = 0;
    if (const int error = m_backend->GetStringIndex(handle, request, index))
    {
        Platform::TraceSystemError("DeviceIoControl", error);
        m_requestError = error;
        return false;
    }
    // Index 0 means the device has no such string (descriptor 0 is the language list).
    if (index == 0)
        return false;

    uint8_t buffer[StringBufferSize];
    uint32_t length = 0;
    const SetupPacket setup =
        DescriptorRequest(DescriptorTypeString, index, LanguageEnglishUS, StringBufferSize);
    if (!GetStringDescriptor(handle, setup, buffer, sizeof buffer, length))
        return false;
    text = Text8(buffer, length);
    return true;
}

bool CUSBMan::GetDeviceDescriptor(USBHandle handle, int32_t& productId, uint16_t& vendorId)
{
    uint8_t descriptor[DeviceDescriptorSize] = {};
    uint32_t returned = 0;
    const SetupPacket setup =
        DescriptorRequest(DescriptorTypeDevice, 0, 0, static_cast<uint16_t>(sizeof descriptor));
    if (!ControlTransfer(handle, setup, descriptor, sizeof descriptor, returned))
        return false;
    if (returned < 12)
        return false;
    vendorId = Word(descriptor + 8);
    productId = Word(descriptor + 10);
    return true;
}

bool CUSBMan::GetInterfaceNumber(USBHandle handle, uint16_t& number)
{
    if (const int error = m_backend->GetInterfaceNumber(handle, number))
    {
        Platform::TraceSystemError("DeviceIoControl", error);
        m_requestError = error;
        return false;
    }
    return true;
}

bool CUSBMan::VendorRequest(USBHandle handle, const SetupPacket& setup, uint8_t* buffer)
{
    uint32_t returned = 0;
    if (!ControlTransfer(handle, setup, buffer, setup.wLength, returned))
        return false;
    return setup.bRequest == DescriptionRequest || returned == setup.wLength;
}

int CUSBMan::QueryDeviceCapabilities(const std::string& path, const Guid& interfaceClass,
                                     USBDeviceInfo& info)
{
    // What a device that answers nothing keeps.
    wxString manufacturer = "Tavrin Audio AB";
    wxString productName = "(unknown)";
    wxString interfaceName = "(unknown)";
    wxString serialNumber = "(unknown)";
    wxString description = "(unknown)";
    uint16_t vendorId = MakerVendorId();
    int32_t productId = NoProductId;
    int32_t mode = 0xFFFF;
    uint16_t interfaceNumber = 0xFFFF;
    uint16_t vendorWord0 = 0xFFFF, vendorWord1 = 0xFFFF, imageType = 0xFFFF, buildType = 0xFFFF;
    uint16_t osVersion = 0xFFFF, osBuild = 0xFFFF;
    uint32_t messageBufferSize = 0;
    bool legacyDriver = false;

    // The class decides the rest of the defaults.
    const DeviceClass* deviceClass = FindDeviceClass(interfaceClass);
    if (!deviceClass)
    {
        const USBResult result{USBResult::UndefinedProductType, 0};
        if (m_callback)
            m_callback->Error(&result);
        return NotIdentified;
    }
    productName = deviceClass->productName;
    interfaceName = deviceClass->interfaceName;
    productId = deviceClass->productId;
    bool registersEvents = deviceClass->registersEvents;

    // An identification handle carries control requests only; Busy means another program holds
    // the device.
    USBHandle handle = USBHandle::Invalid;
    if (const int error = m_backend->Open(path, USBOpenMode::Identify, handle))
    {
        Platform::TraceSystemError("QueryDeviceCapabilities:CreateFile", error);
        if (error != Platform::Err::Busy)
            m_identifyFailure = "open: " + Platform::SystemErrorText(error);
        return error == Platform::Err::Busy ? HeldByAnotherProgram : NotIdentified;
    }
    CIdentifyHandle closer(*m_backend, handle);

    // The identification text tells a legacy driver, which answers no device queries.
    uint8_t idText[IdTextSize + 1] = {};
    uint32_t idLength = 0;
    if (const int error = m_backend->GetIdentificationText(handle, idText, IdTextSize, idLength))
    {
        Platform::TraceSystemError("DeviceIoControl", error);
        legacyDriver = true;
    }
    else
    {
        idLength = std::min(idLength, IdTextSize);
        idText[idLength] = 0;
        legacyDriver = idLength >= 8 && std::memcmp(idText, "TAVRNUSB", 8) == 0;
    }

    // In this order. Partial answers are normal: a field the device refuses, stalls or leaves
    // unanswered keeps its default and the sequence goes on. The device is given up only when a
    // field that the port's filter or the transfers need cannot be read, or when it has stopped
    // answering altogether (gone, or two requests in a row unanswered: every request holds the
    // main thread until it times out); a later scan tries it again. Anything the system does
    // not let us ask keeps its default too.
    if (!legacyDriver)
    {
        uint8_t answer[DescriptionSize] = {};
        std::string failed;
        int unansweredInARow = 0;
        const auto step = [&](const char* what, bool needed, auto&& request) {
            if (!failed.empty())
                return;
            m_requestError = 0;
            const bool answered = request();
            const int error = m_requestError;
            unansweredInARow = error == Platform::Err::TimedOut ? unansweredInARow + 1 : 0;
            if (answered)
                return;
            // Without access rights the system answers what it knows of the device and refuses
            // the rest; the device is still found, so that opening it can say why it fails.
            if (error == Platform::Err::NoPermission)
                return;
            const char* why = nullptr;
            if (error == Platform::Err::NoDevice)
                why = "the device is gone";
            else if (unansweredInARow >= 2)
                why = "two requests in a row unanswered";
            else if (needed)
                why = "needed";
            if (why)
                failed = std::string(what) + ": " +
                         (error ? Platform::SystemErrorText(error) : "no valid answer") + " (" +
                         why + ")";
        };
        const auto word = [&](uint8_t request, uint16_t& field) {
            if (!VendorRequest(handle, DeviceVendorRequest(request, 2), answer))
                return false;
            field = Word(answer);
            return true;
        };

        step("device descriptor", true, [&] {
            if (!GetDeviceDescriptor(handle, productId, vendorId))
                return false;
            m_identifyProductId = productId;
            return true;
        });
        step("manufacturer string", false,
             [&] { return GetString(handle, StringIndexRequest::Manufacturer, manufacturer); });
        step("product string", false, [&] { return GetString(handle, StringIndexRequest::Product, productName); });
        step("interface string", false,
             [&] { return GetString(handle, StringIndexRequest::Interface, interfaceName); });
        step("interface number", true, [&] { return GetInterfaceNumber(handle, interfaceNumber); });
        step("mode", true, [&] {
            if (!VendorRequest(handle, InterfaceVendorRequest(ModeRequest, interfaceNumber, 2), answer))
                return false;
            mode = Word(answer);
            return true;
        });
        step("description", false, [&] {
            const SetupPacket setup = InterfaceVendorRequest(
                DescriptionRequest, interfaceNumber, static_cast<uint16_t>(DescriptionSize));
            uint32_t returned = 0;
            if (!ControlTransfer(handle, setup, answer, DescriptionSize, returned))
                return false;
            description = Text8(answer, std::min<uint32_t>(returned, DescriptionSize - 1));
            return true;
        });
        // The protocols size every message by it. Any value it answers is kept, 0 too: the
        // engine tells the user when it is too small for the update.
        step("message buffer size", true, [&] {
            if (!VendorRequest(handle, DeviceVendorRequest(MessageBufferRequest, 4), answer))
                return false;
            messageBufferSize = static_cast<uint32_t>(answer[0]) | static_cast<uint32_t>(answer[1]) << 8 |
                                static_cast<uint32_t>(answer[2]) << 16 | static_cast<uint32_t>(answer[3]) << 24;
            return true;
        });
        // An update loader that cannot tell its versions answers 0xFFFF: the defaults say the same.
        step("OS version", false, [&] { return word(OsVersionRequest, osVersion); });
        step("OS build", false, [&] { return word(OsBuildRequest, osBuild); });
        step("serial number string", false,
             [&] { return GetString(handle, StringIndexRequest::Serial, serialNumber); });
        step("image type", false, [&] { return word(ImageTypeRequest, imageType); });
        step("build type", false, [&] { return word(BuildTypeRequest, buildType); });
        step("vendor word 1", false, [&] { return word(VendorWord1Request, vendorWord1); });
        step("vendor word 0", false, [&] { return word(VendorWord0Request, vendorWord0); });
        if (!failed.empty())
        {
            Platform::Trace("QueryDeviceCapabilities: %s: %s", path.c_str(), failed.c_str());
            m_identifyFailure = failed;
            return NotIdentified;
        }
    }

    // Whatever the class said: a product without interrupt packets has nothing to register for.
    if (!SendsInterruptPackets(productId))
        registersEvents = false;

    // Only a device that got this far changes its record; a failure above leaves it as it was.
    info.legacyDriver = legacyDriver;
    info.mode = mode;
    info.interfaceNumber = interfaceNumber;
    info.vendorWord0 = vendorWord0;
    info.vendorWord1 = vendorWord1;
    info.imageType = imageType;
    info.buildType = buildType;
    info.description = description;
    info.vendorId = vendorId;
    info.productId = productId;
    info.osVersion = osVersion;
    info.osBuild = osBuild;
    info.messageBufferSize = messageBufferSize;
    info.registersEvents = registersEvents;
    info.interfaceName = interfaceName;
    info.manufacturer = manufacturer;
    info.productName = productName;
    info.serialNumber = serialNumber;
    return Identified;
}
}
