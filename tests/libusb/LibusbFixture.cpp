/*
 * Gives each test a virtual bus, the bridge that emulates its devices for the system, and a libusb
 * backend that sees them. Plug puts a model on the bus, lets the bridge settle, then polls Paths
 * until the backend lists a path that was not there before. NodeOf leads from a virtual device to
 * its emulated node. The access guard changes such a node's file and the calling thread's
 * capabilities, and puts both back when destroyed.
 */
#include "LibusbFixture.h"

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace LibusbTest
{
namespace
{
constexpr uint32_t Bit(int capability)
{
    return 1u << capability;
}
// Capabilities 1 and 2 give the mask 2 | 4 = 6; both lie below 32, so they sit in the first data
// struct, caps[0].
constexpr uint32_t AccessOverrides = Bit(CAP_DAC_OVERRIDE) | Bit(CAP_DAC_READ_SEARCH);

// The raw calls: capabilities are per thread, which is what we want here.
bool GetCaps(__user_cap_data_struct (&data)[2])
{
    // Process id 0 means the calling thread; version 3 of the interface uses two data structs,
    // hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}
bool SetCaps(__user_cap_data_struct (&data)[2])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}
}

CWithoutAccessRights::CWithoutAccessRights(const std::string& nodeFile) : m_file(nodeFile)
{
    struct stat info{};
    EXPECT_EQ(stat(m_file.c_str(), &info), 0) << m_file << ": " << std::strerror(errno);
    m_mode = info.st_mode & 07777;
    EXPECT_EQ(chmod(m_file.c_str(), 0), 0) << std::strerror(errno);
    __user_cap_data_struct caps[2]{};
    if (GetCaps(caps) && (caps[0].effective & AccessOverrides))
    {
        m_savedEffective = caps[0].effective;
        // Only the effective set loses the bits. The permitted set keeps them, which lets the
        // destructor raise them again, on the same thread.
        caps[0].effective &= ~AccessOverrides;
        m_capsDropped = SetCaps(caps);
        EXPECT_TRUE(m_capsDropped) << "capset: " << std::strerror(errno);
    }
}

CWithoutAccessRights::~CWithoutAccessRights()
{
    if (m_capsDropped)
    {
        __user_cap_data_struct caps[2]{};
        GetCaps(caps);
        caps[0].effective = m_savedEffective;
        EXPECT_TRUE(SetCaps(caps)) << "capset: " << std::strerror(errno);
    }
    chmod(m_file.c_str(), m_mode);
}

void CLibusbTest::SetUp()
{
    bus = std::make_shared<CVirtualBus>(m_timeline);
    bridge = std::make_unique<CUsbfsBridge>(*bus);
    backend = NewBackend();
    ASSERT_TRUE(backend);
}

void CLibusbTest::TearDown()
{
    SetBackend(nullptr);
    // The backends go before the bridge whose nodes they look at, and the bus last, since the
    // bridge was built on a reference to it.
    others.clear();
    backend.reset();
    bridge.reset();
    bus.reset();
}

std::shared_ptr<IUSBBackend> CLibusbTest::NewBackend(Backends::Libusb::BackendHooks hooks)
{
    Backends::Libusb::CreatedBackend created = Backends::Libusb::CreateBackend(std::move(hooks));
    EXPECT_TRUE(created.backend) << created.error;
    // During SetUp's own call backend is still null, so only later backends are kept here.
    if (created.backend && backend)
        others.push_back(created.backend);
    return created.backend;
}

std::vector<std::string> CLibusbTest::Paths(const Guid& interfaceClass)
{
    std::vector<USBInterfaceEntry> entries;
    EXPECT_EQ(backend->EnumerateInterfaces(interfaceClass, entries), 0);
    std::vector<std::string> paths;
    for (const USBInterfaceEntry& entry : entries)
    {
        EXPECT_EQ(entry.error, 0);
        paths.push_back(entry.path);
    }
    return paths;
}

bool CLibusbTest::WaitForPaths(const Guid& interfaceClass, const std::vector<std::string>& paths)
{
    return WaitFor([&] { return Paths(interfaceClass) == paths; });
}

std::string CLibusbTest::Plug(std::shared_ptr<IDeviceModel> model, const Guid& interfaceClass)
{
    const std::vector<std::string> before = Paths(interfaceClass);
    bus->Plug(std::move(model));
    EXPECT_TRUE(bridge->Settle());
    std::string added;
    EXPECT_TRUE(WaitFor([&] {
        for (const std::string& path : Paths(interfaceClass))
            if (std::find(before.begin(), before.end(), path) == before.end())
                added = path;
        return !added.empty();
    })) << "libusb never listed the new device";
    return added;
}

EmulatedNode CLibusbTest::NodeOf(const std::shared_ptr<CVirtualDevice>& device) const
{
    for (const EmulatedNode& node : bridge->Nodes())
        if (node.virtualPath == device->Path())
            return node;
    ADD_FAILURE() << "no emulated node for " << device->Path();
    return {};
}
}
