// Result texts, the driver's wire constants and the identification of a new device.
#include <functional>

#include "UsbFixture.h"
#include "platform/SystemError.h"
#include "platform/Trace.h"

namespace UsbTest
{
namespace
{
// Remembers every control transfer the device sees (bus thread).
class CSpyDevice : public CEchoDevice
{
public:
    using CEchoDevice::CEchoDevice;
    // The device's identity still gives the answer: returning nullopt after recording means the
    // spy has none of its own, so the tests can expect a normal identification.
    std::optional<ControlAnswer> OnControl(const SetupPacket& setup) override
    {
        // Transfers are recorded on the bus thread while the test thread reads them, so both sides
        // take this lock.
        std::lock_guard<std::mutex> lock(m_spyLock);
        m_setups.push_back(setup);
        return std::nullopt;
    }
    // Hands out a copy made under the lock, so a caller can walk it while further transfers are
    // being recorded.
    std::vector<SetupPacket> Setups() const
    {
        std::lock_guard<std::mutex> lock(m_spyLock);
        return m_setups;
    }
    // The vendor requests in the order they were sent.
    std::vector<int> VendorRequests() const
    {
        std::vector<int> requests;
        // Works on the copy from Setups(), which takes the lock itself. Locking here as well would
        // deadlock, because std::mutex is not recursive. Request type 0xC0 is a vendor read from
        // the device and 0xC1 one from an interface; standard descriptor reads carry 0x80 and are
        // left out.
        for (const SetupPacket& setup : Setups())
            if (setup.bmRequestType == 0xC0 || setup.bmRequestType == 0xC1)
                requests.push_back(setup.bRequest);
        return requests;
    }

private:
    // Mutable so that the const Setups() can lock it.
    mutable std::mutex m_spyLock;
    std::vector<SetupPacket> m_setups;
};

// The system's own text for the number, which no result text may change.
std::string SystemText(int error)
{
    // The check matters because an empty text would make the comparison in the table pass with
    // nothing after the colon on either side.
    const std::string text = Platform::SystemErrorText(error);
    EXPECT_FALSE(text.empty()) << "the system has no text for " << error;
    return text;
}
}

// Entries with a system error expect a fixed prefix followed by the system's own text, which is
// looked up while the table is built. The last rows cover the edges: 20 lies in the gap after 19
// and -1 below the range, and both read as "Unknown result", the same text as code 34.
TEST(USBResultText, EveryCodeHasItsText)
{
    struct Case
    {
        USBResult result;
        std::string text;
    } const cases[] = {
        {{0, 0}, "Success"},
        {{1, Platform::Err::NotFound},
         "Unable to open device: " + SystemText(Platform::Err::NotFound)},
        {{2, 0}, "Device already opened by another application"},
        {{3, 0}, "Bulk pipe read cancelled"},
        {{4, 0}, "Bulk pipe write cancelled"},
        {{5, 0}, "Unable to start an async bulk read: A read already sent out"},
        {{6, 0}, "Interrupt pipe read cancelled"},
        {{7, Platform::Err::IoFailed},
         "Bulk pipe read failed: " + SystemText(Platform::Err::IoFailed)},
        {{8, Platform::Err::TimedOut},
         "Bulk pipe write failed: " + SystemText(Platform::Err::TimedOut)},
        {{9, Platform::Err::NoDevice},
         "Interrupt pipe read failed: " + SystemText(Platform::Err::NoDevice)},
        {{10, 0}, "Unknown internal error"},
        {{11, 0}, "No matching overlapped structure"},
        {{12, 0}, "Undefined product type"},
        {{13, 0}, "Device not supported"},
        {{14, Platform::Err::Stalled}, "PostMessage failed: " + SystemText(Platform::Err::Stalled)},
        {{15, Platform::Err::BadHandle},
         "WaitForMultiple failed: " + SystemText(Platform::Err::BadHandle)},
        {{16, Platform::Err::IoFailed},
         "BuildDeviceList failed: " + SystemText(Platform::Err::IoFailed)},
        {{17, Platform::Err::InvalidArgument},
         "RegisterEvent failed: " + SystemText(Platform::Err::InvalidArgument)},
        {{18, Platform::Err::InvalidArgument},
         "UnregisterEvent failed: " + SystemText(Platform::Err::InvalidArgument)},
        {{19, Platform::Err::NoMemory},
         "Unable to create IOCompletionPort: " + SystemText(Platform::Err::NoMemory)},
        {{33, 0}, "Unknown error"},
        {{34, 0}, "Unknown result"},
        {{20, 0}, "Unknown result"},
        {{-1, 0}, "Unknown result"},
        {{1, 0}, "Unable to open device: "}, // no system error: empty text
    };
    // The code goes into the failure message because the rows carry no names.
    for (const Case& c : cases)
        EXPECT_EQ(GetResultText(c.result).utf8_string(), c.text) << "code " << c.result.code;
}

TEST(USBResultText, FreshResultIsUnset)
{
    // A result nobody has set starts at 34 and not at 0. Code 0 means success, so a forgotten
    // assignment cannot pass for one.
    const USBResult fresh;
    EXPECT_EQ(fresh.code, 34);
    EXPECT_EQ(fresh.systemError, 0u);
    EXPECT_EQ(GetResultText(fresh), "Unknown result");
}

TEST(USBDriverConstants, WakeUpFrameBytes)
{
    // These bytes reach the device when a port is closed and its outstanding read cannot be
    // cancelled, so they are compared whole. The array type fixes the length at 18 as well.
    const std::array<uint8_t, 18> expected{0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x07, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x47, 0xD3};
    EXPECT_EQ(WakeUpFrame(), expected);
}

TEST(USBDriverConstants, SetupPacketsOnTheWire)
{
    // The 16-bit fields of a setup packet travel low byte first. Descriptor type 3 and index 2
    // form the value 0x0302, sent as 02 03; language 0x0409 becomes 09 04 and length 255 becomes
    // FF 00.
    const SetupPacket::Bytes stringRequest{0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0xFF, 0x00};
    EXPECT_EQ(DescriptorRequest(3, 2, 0x0409, 255).Encode(), stringRequest);
    // The same layout for the device descriptor: type 1 and index 0 give 00 01, there is no
    // language, and the length 18 is 0x12.
    const SetupPacket::Bytes deviceDescriptor{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    EXPECT_EQ(DescriptorRequest(1, 0, 0, 18).Encode(), deviceDescriptor);
    const SetupPacket::Bytes toDevice{0xC0, 0x08, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00};
    EXPECT_EQ(DeviceVendorRequest(8, 4).Encode(), toDevice);
    // An interface request differs from a device request in its first byte, 0xC1 instead of 0xC0,
    // and carries the interface number, here 3, in the index field.
    const SetupPacket::Bytes toInterface{0xC1, 0x09, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00};
    EXPECT_EQ(InterfaceVendorRequest(9, 3, 2).Encode(), toInterface);
    // Decoding the encoded bytes must give back an equal packet, so both directions agree on the
    // field order.
    EXPECT_EQ(SetupPacket::Decode(toInterface), InterfaceVendorRequest(9, 3, 2));
}

TEST(USBDriverConstants, ClassTableAndEnumerationOrder)
{
    // The identifiers are compared as text, which also checks how ToString orders and pads the
    // groups.
    EXPECT_EQ(TraceClassGuid.ToString(), "{5A4DCD0E-A5FA-4778-BF05-A02574BF7341}");
    EXPECT_EQ(GenericClassGuid.ToString(), "{CB3ED981-6125-4047-BC2A-292E370CC89A}");
    EXPECT_EQ(MaskelG2ClassGuid.ToString(), "{6CDCE742-8951-4892-8234-6EF16A70DD04}");
    EXPECT_EQ(LegacyOstrelClassGuid.ToString(), "{00873FDF-61A8-11D1-AA5E-00C04FB1728B}");
    // The scan's results depend on this order: a failure met in the generic class is reported
    // before one in the trace class.
    EXPECT_EQ(EnumerationOrder[0], GenericClassGuid);
    EXPECT_EQ(EnumerationOrder[1], TraceClassGuid);
    EXPECT_EQ(EnumerationOrder[2], MaskelG2ClassGuid);
    EXPECT_EQ(EnumerationOrder[3], LegacyOstrelClassGuid);
    // A class outside the table yields null. QueryDeviceCapabilities turns such a class into an
    // UndefinedProductType error.
    EXPECT_EQ(FindDeviceClass(Guid{1, 2, 3, {}}), nullptr);
}

TEST(USBDeviceInfoRecord, JustCreatedAndDescribed)
{
    // Mode and product id start at -1, which marks a record not yet identified. This differs from
    // 0xFFFF, the value an identified device gets for a field that could not be learned.
    USBDeviceInfo info(5);
    EXPECT_EQ(info.slotIndex, 5);
    EXPECT_EQ(info.mode, -1);
    EXPECT_EQ(info.productId, -1);
    EXPECT_EQ(info.osVersion, 0);
    EXPECT_EQ(info.interfaceNumber, 0);
    EXPECT_EQ(info.messageBufferSize, 0u);
    EXPECT_TRUE(info.productName.empty());
    // The three flags are joined with "or", so a single one set by default fails the check.
    EXPECT_FALSE(info.registersEvents || info.legacyDriver || info.excluded);

    // Mode 2 and image type 4 have names, while build type 7 has none and is printed as "Unknown
    // (7)", so the number is not lost.
    info.mode = 2;
    info.imageType = 4;
    info.buildType = 7;
    info.interfaceName = "Control";
    info.serialNumber = "X1";
    info.description = "Synth";
    EXPECT_EQ(Describe(info), "Mode: DSP Monitor, Interface: Control, Serial: X1, Image: Update, "
                              "Build: Unknown (7), Description: Synth");
}

class IdentificationTest : public CManagerTest
{
protected:
    // Identifies a device with this identity as a device of interfaceClass.
    int Identify(const DeviceIdentity& identity, const Guid& interfaceClass, USBDeviceInfo& info)
    {
        // Each call replaces the spy and the device, so the recorded requests belong to the latest
        // identification alone. A test that loops must unplug the current device before calling
        // again, or the earlier one stays on the bus.
        spy = std::make_shared<CSpyDevice>(identity);
        device = bus->Plug(spy);
        // Asks the manager directly, without a scan or a slot. The tests below see 0 for an
        // identified device, 1 for one held by another program and 2 for any other failure they
        // provoke.
        return Manager().QueryDeviceCapabilities(device->Path(), interfaceClass, info);
    }
    std::shared_ptr<CSpyDevice> spy;
    std::shared_ptr<CVirtualDevice> device;
};

TEST_F(IdentificationTest, FieldsByClassDriverTextAndAnswers)
{
    const auto instrument = [](uint16_t productId) { return DeviceIdentity::Instrument(productId); };
    // Takes an instrument with product id 7 and replaces its driver text. Passing nullopt makes
    // the query for that text fail.
    const auto legacy = [](std::optional<std::string> text) {
        DeviceIdentity identity = DeviceIdentity::Instrument(7);
        identity.driverText = std::move(text);
        return identity;
    };
    // Two rules meet in this table. Product ids 3, 4 and 5 do not register events, nor does the
    // legacy class even with id 7. If the driver text fails or is the TAVRNUSB one, the device is
    // not questioned and its product id follows from the class: 3 for generic, 0xFFFF for trace, 2
    // for G2 and 1 for legacy.
    struct Case
    {
        const char* name;
        DeviceIdentity identity;
        Guid interfaceClass;
        // Signed 32 bits, so the unknown id 0xFFFF is 65535 and stays distinct from the unset -1.
        int32_t productId;
        bool registersEvents;
        bool legacyDriver;
        const char* productName;
        const char* interfaceName;
        uint16_t osVersion;
    } cases[] = {
        {"answers everything", instrument(7), GenericClassGuid, 7, true, false, "Ostrel 3", "Control", 0x0102},
        {"product id 3", instrument(3), GenericClassGuid, 3, false, false, "Ostrel 3", "Control", 0x0102},
        {"product id 4", instrument(4), MaskelG2ClassGuid, 4, false, false, "Ostrel 3", "Control", 0x0102},
        {"product id 5", instrument(5), TraceClassGuid, 5, false, false, "Ostrel 3", "Control", 0x0102},
        {"legacy class never registers", instrument(7), LegacyOstrelClassGuid, 7, false, false, "Ostrel 3",
         "Control", 0x0102},
        {"failing driver text, generic", legacy(std::nullopt), GenericClassGuid, 3, false, true,
         "Tavrin Generic USB Driver", "Control", 0xFFFF},
        {"failing driver text, trace", legacy(std::nullopt), TraceClassGuid, 0xFFFF, true, true,
         "Tavrin Generic Trace USB Driver", "Trace", 0xFFFF},
        {"failing driver text, G2", legacy(std::nullopt), MaskelG2ClassGuid, 2, true, true, "Vorla Maskel G2",
         "Control", 0xFFFF},
        {"TAVRNUSB text, legacy class", legacy("TAVRNUSB 1.04"), LegacyOstrelClassGuid, 1, false, true,
         "Vorla Ostrel", "Control", 0xFFFF},
        {"TAVRN is not TAVRNUSB", legacy("TAVRN"), GenericClassGuid, 7, true, false, "Ostrel 3", "Control",
         0x0102},
    };
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Slot 3 is passed in so that the check further down can tell that identification leaves
        // the slot index alone.
        USBDeviceInfo info(3);
        ASSERT_EQ(Identify(c.identity, c.interfaceClass, info), 0);
        EXPECT_EQ(info.productId, c.productId);
        EXPECT_EQ(info.registersEvents, c.registersEvents);
        EXPECT_EQ(info.legacyDriver, c.legacyDriver);
        EXPECT_EQ(info.productName, c.productName);
        EXPECT_EQ(info.interfaceName, c.interfaceName);
        EXPECT_EQ(info.osVersion, c.osVersion);
        EXPECT_EQ(info.slotIndex, 3);
        if (c.legacyDriver)
        {
            // Nothing but the driver text was asked.
            EXPECT_TRUE(spy->Setups().empty());
            // A legacy driver still counts as identified: the text fields get fixed values and the
            // numbers get 0xFFFF, and the call returns 0 all the same.
            EXPECT_EQ(info.manufacturer, "Tavrin Audio AB");
            EXPECT_EQ(info.serialNumber, "(unknown)");
            EXPECT_EQ(info.description, "(unknown)");
            EXPECT_EQ(info.mode, 0xFFFF);
            EXPECT_EQ(info.messageBufferSize, 0u);
            EXPECT_EQ(info.vendorId, MakerVendorId());
        }
        // Leaves the bus empty for the next case.
        bus->Unplug(device);
    }
}

TEST_F(IdentificationTest, AnsweringDeviceFillsEveryFieldInOrder)
{
    USBDeviceInfo info;
    // After product id 7 the arguments are the mode 1, the system version 0x0203, its build 77 and
    // the message buffer size 8192; each comes back in its own field below. All differ from one
    // another, so swapped fields would show.
    ASSERT_EQ(Identify(DeviceIdentity::Instrument(7, 1, 0x0203, 77, 8192), GenericClassGuid, info), 0);
    EXPECT_EQ(info.mode, 1);
    EXPECT_EQ(info.interfaceNumber, 0);
    EXPECT_EQ(info.vendorWord0, 1);
    EXPECT_EQ(info.vendorWord1, 0);
    EXPECT_EQ(info.imageType, 0);
    EXPECT_EQ(info.buildType, 0);
    EXPECT_EQ(info.description, "Vorla Ostrel 3");
    EXPECT_EQ(info.vendorId, MakerVendorId());
    EXPECT_EQ(info.osVersion, 0x0203);
    EXPECT_EQ(info.osBuild, 77);
    EXPECT_EQ(info.messageBufferSize, 8192u);
    EXPECT_EQ(info.manufacturer, "Vorla");
    EXPECT_EQ(info.serialNumber, "OST3-000123");
    // The order is part of the contract. Mode (9), description (6) and message buffer size (8)
    // come first, so a device that fails a needed request is given up before the remaining six are
    // sent.
    EXPECT_EQ(spy->VendorRequests(), (std::vector<int>{9, 6, 8, 4, 5, 2, 3, 1, 0}));
    for (const SetupPacket& setup : spy->Setups())
    {
        // Descriptor reads are skipped because their lengths do not come from the vendor request
        // table.
        if (setup.bmRequestType == 0xC0 || setup.bmRequestType == 0xC1)
        {
            EXPECT_EQ(setup.wLength, VendorRequestLength(setup.bRequest)) << int(setup.bRequest);
        }
    }
    EXPECT_FALSE(device->IsOpen()); // the identification handle is closed again
}

TEST_F(IdentificationTest, NeededFieldThatCannotBeReadFailsTheIdentificationAtThatRequest)
{
    // Each fault spoils one needed field. The device descriptor and the interface number are read
    // before any vendor request, hence the empty lists. The short message buffer answer has three
    // bytes where request 8 asks for four, and counts as a failure just like a stall.
    struct Case
    {
        const char* name;
        std::function<void(DeviceIdentity&)> fault;
        std::vector<int> vendorRequests; // sent, up to the failing one
    } const cases[] = {
        {"no device descriptor", [](DeviceIdentity& i) { i.deviceDescriptorFails = true; }, {}},
        {"no interface number", [](DeviceIdentity& i) { i.interfaceNumber = std::nullopt; }, {}},
        {"mode stalled", [](DeviceIdentity& i) { i.vendorAnswers.erase(ModeRequest); }, {9}},
        {"message buffer short", [](DeviceIdentity& i) { i.vendorAnswers[MessageBufferRequest] = {0, 0x10, 0}; },
         {9, 6, 8}},
        {"message buffer stalled", [](DeviceIdentity& i) { i.vendorAnswers.erase(MessageBufferRequest); },
         {9, 6, 8}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DeviceIdentity identity = DeviceIdentity::Instrument();
        // The fault is applied to a fresh identity on every turn, so the cases do not add up.
        c.fault(identity);
        USBDeviceInfo info(2);
        EXPECT_EQ(Identify(identity, GenericClassGuid, info), 2);
        EXPECT_EQ(spy->VendorRequests(), c.vendorRequests);
        // Nothing of a half identification is kept.
        EXPECT_EQ(info.productId, -1);
        // The record must look just as it did before the call. Values read ahead of the failure,
        // such as the mode in the message buffer cases, must not show up in it.
        EXPECT_EQ(info.mode, -1);
        EXPECT_EQ(info.messageBufferSize, 0u);
        EXPECT_FALSE(device->IsOpen());
        bus->Unplug(device);
    }
}

TEST_F(IdentificationTest, RefusedDescriptiveFieldsKeepTheirDefaults)
{
    // Five descriptive fields are spoiled at once, and identification must still succeed. Refusals
    // therefore do not add up to a failure the way unanswered requests do in the next test.
    DeviceIdentity identity = DeviceIdentity::Instrument();
    identity.vendorAnswers.erase(ImageTypeRequest);            // stalls
    identity.vendorAnswers[VendorWord1Request] = {0x02};       // one byte of two
    identity.strings.erase(3);                                 // no serial number string
    identity.strings.erase(identity.productIndex);             // no product string
    identity.SetDescription(std::string(300, 'd'));            // longer than the buffer
    USBDeviceInfo info;
    ASSERT_EQ(Identify(identity, TraceClassGuid, info), 0);
    EXPECT_EQ(info.imageType, 0xFFFF);
    EXPECT_EQ(info.vendorWord1, 0xFFFF);
    EXPECT_EQ(info.serialNumber, "(unknown)");
    // Without a product string the name falls back to that of the interface class, the same one a
    // legacy trace driver gets.
    EXPECT_EQ(info.productName, "Tavrin Generic Trace USB Driver");
    // Of the 300 characters sent, the first 254 are kept; an overlong description is cut and not
    // refused.
    EXPECT_EQ(info.description, wxString(254, 'd'));
    EXPECT_EQ(info.buildType, 0);  // later requests still go on
    EXPECT_EQ(info.vendorWord0, 1);
    EXPECT_EQ(info.productId, 7);
    EXPECT_EQ(info.messageBufferSize, 4096u);
}

TEST_F(IdentificationTest, DeviceThatStopsAnsweringIsGivenUpAtItsSecondUnansweredRequest)
{
    // The device stops answering after its first few requests.
    class CSilentAfter : public CForwardingUSBBackend
    {
    public:
        CSilentAfter(std::shared_ptr<IUSBBackend> inner, int answered)
            : CForwardingUSBBackend(std::move(inner)), m_answered(answered)
        {
        }
        int ControlTransfer(USBHandle handle, const SetupPacket::Bytes& setup, uint8_t* buffer, uint32_t size,
                            uint32_t& returned) override
        {
            // Counted before the decision, so the total includes the requests left unanswered.
            ++requests;
            // A timeout is a different failure from a stall. A device that refuses a request is
            // still alive and is asked on, whereas each timeout costs waiting time, so the second
            // one ends the identification.
            if (requests > m_answered)
                return Platform::Err::TimedOut;
            return CForwardingUSBBackend::ControlTransfer(handle, setup, buffer, size, returned);
        }
        int requests = 0;

    private:
        const int m_answered;
    };
    // Request 1 is the device descriptor (needed: given up at once), 2 and 3 the manufacturer
    // string, 4 and 5 the product string (descriptive fields: the next one is asked), 8 the
    // mode, 9 the description, 10 the message buffer size.
    const struct
    {
        int answered;
        int asked;
    } cases[] = {{0, 1}, {1, 3}, {8, 10}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.answered);
        auto silent = std::make_shared<CSilentAfter>(bus, c.answered);
        SetBackend(silent);
        // Drops the manager so that the next call to Manager() builds one on the backend just set.
        manager.reset();
        USBDeviceInfo info;
        EXPECT_EQ(Identify(DeviceIdentity::Instrument(), GenericClassGuid, info), 2);
        EXPECT_EQ(silent->requests, c.asked) << "nothing is asked after the second unanswered request";
        EXPECT_EQ(info.productId, -1);
        bus->Unplug(device);
    }
}

TEST_F(IdentificationTest, DeviceThatCannotBeOpenedOrIsUnknown)
{
    USBDeviceInfo info;
    spy = std::make_shared<CSpyDevice>();
    device = bus->Plug(spy);

    // A device held elsewhere gives 1, unlike other open errors, so the caller can tell the two
    // apart.
    device->SetHeldByOtherProgram(true);
    EXPECT_EQ(Manager().QueryDeviceCapabilities(device->Path(), GenericClassGuid, info), 1);
    device->SetHeldByOtherProgram(false);

    device->FailOpen(Platform::Err::NoPermission);
    EXPECT_EQ(Manager().QueryDeviceCapabilities(device->Path(), GenericClassGuid, info), 2);
    // Clears the injected fault, so the unknown class below is the sole reason for the last
    // failure.
    device->FailOpen(0);
    // Neither open failure was reported to the factory here; the result code alone tells the
    // caller. An unknown class, in contrast, is reported from within the call.
    EXPECT_TRUE(factory.Errors().empty());

    EXPECT_EQ(Manager().QueryDeviceCapabilities(device->Path(), Guid{1, 2, 3, {4}}, info), 2);
    EXPECT_EQ(factory.Errors(), (std::vector<USBResult>{{USBResult::UndefinedProductType, 0}}));
    EXPECT_EQ(device->OpenCount(), 0); // an unknown class is not touched
    EXPECT_EQ(info.productId, -1);     // and nothing was stored
}

TEST_F(IdentificationTest, StringDescriptorLongerThanTheBuffer)
{
    DeviceIdentity identity = DeviceIdentity::Instrument();
    // The full descriptor takes two header bytes and two for each of nine characters, 2 + 18 = 20,
    // which is twice the buffer used below.
    identity.strings[5] = "ABCDEFGHI"; // bLength 20
    // A raw descriptor that fits: length 4, type 3 and the single character 'A' in two bytes.
    identity.rawStrings[6] = {0x04, 0x03, 0x41, 0x00};
    spy = std::make_shared<CSpyDevice>(identity);
    device = bus->Plug(spy);
    USBHandle handle = USBHandle::Invalid;
    ASSERT_EQ(bus->Open(device->Path(), USBOpenMode::Identify, handle), 0);

    uint8_t buffer[10];
    // Starts at a value no case expects, so a call that leaves the length unwritten is noticed.
    uint32_t length = 99;
    ASSERT_TRUE(Manager().GetStringDescriptor(handle, DescriptorRequest(3, 5, 0x0409, 10), buffer,
                                              sizeof buffer, length));
    // The final request asks for 9 bytes, one less than the buffer, not for the 20 the device
    // announces. Nine bytes hold the header, three whole characters and the low byte of 'D'; that
    // low byte is enough, so four characters come out, with a terminator after them.
    EXPECT_EQ(spy->Setups().back().wLength, 9);
    EXPECT_EQ(length, 4u);
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "ABCD");

    ASSERT_TRUE(Manager().GetStringDescriptor(handle, DescriptorRequest(3, 6, 0x0409, 10), buffer,
                                              sizeof buffer, length));
    // Here the announced length of 4 is the smaller one and is requested as it is: (4 - 2) / 2
    // gives one character.
    EXPECT_EQ(spy->Setups().back().wLength, 4);
    EXPECT_EQ(length, 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "A");

    EXPECT_FALSE(Manager().GetStringDescriptor(handle, DescriptorRequest(3, 9, 0x0409, 10), buffer,
                                               sizeof buffer, length));
    // A missing string also resets the length, so the 1 from the previous call does not linger.
    EXPECT_EQ(length, 0u);
    // The test opened this handle on the bus itself, so it must close it too; the manager was
    // merely lent it.
    EXPECT_EQ(bus->Close(handle), 0);
}
}
