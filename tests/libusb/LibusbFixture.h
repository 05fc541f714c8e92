// A fresh virtual bus shown to the system through emulated usbfs devices, and a libusb backend
// (with its own libusb context) looking at them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "UsbfsBridge.h"
#include "backends/libusb/LibusbBackend.h"
#include "backends/virtual/VirtualBus.h"
#include "usb/UsbFixture.h"

namespace LibusbTest
{
using namespace Backends::Virtual;
using namespace Olvar::USB;
using namespace std::chrono_literals;
using UsbTest::Frame;
using UsbTest::WaitFor;

// The calling thread may not open files it has no permission for: the node loses its mode
// bits and, for root, the thread gives up the capabilities that override them.
class CWithoutAccessRights
{
public:
    explicit CWithoutAccessRights(const std::string& nodeFile);
    ~CWithoutAccessRights();
    CWithoutAccessRights(const CWithoutAccessRights&) = delete;
    CWithoutAccessRights& operator=(const CWithoutAccessRights&) = delete;

private:
    std::string m_file;
    mode_t m_mode = 0;
    bool m_capsDropped = false;
    uint32_t m_savedEffective = 0;
};

class CLibusbTest : public testing::Test
{
protected:
    explicit CLibusbTest(Timeline timeline = Timeline::Instant) : m_timeline(timeline) {}
    void SetUp() override;
    void TearDown() override;

    // A backend of its own: another program on the same system.
    std::shared_ptr<IUSBBackend> NewBackend(Backends::Libusb::BackendHooks hooks = {});

    // Plugs a model in and waits until libusb lists it under its class; returns its path there.
    std::string Plug(std::shared_ptr<IDeviceModel> model, const Guid& interfaceClass = GenericClassGuid);
    // The paths libusb lists under a class now.
    std::vector<std::string> Paths(const Guid& interfaceClass);
    // Waits until libusb lists exactly these paths under the class.
    bool WaitForPaths(const Guid& interfaceClass, const std::vector<std::string>& paths);
    // The emulated node of the device at a virtual path.
    EmulatedNode NodeOf(const std::shared_ptr<CVirtualDevice>& device) const;

    std::shared_ptr<CVirtualBus> bus;
    std::unique_ptr<CUsbfsBridge> bridge;
    std::shared_ptr<IUSBBackend> backend;
    std::vector<std::shared_ptr<IUSBBackend>> others;

private:
    const Timeline m_timeline;
};
}
