/*
 * Keeps the process-wide backend pointer behind one mutex; GetBackend returns a shared owner, so a
 * later SetBackend cannot destroy a backend in use.
 */
#include "olvar/usb/USBBackend.h"

#include <mutex>

namespace Olvar::USB
{
namespace
{
std::mutex g_backendLock;
std::shared_ptr<IUSBBackend> g_backend;
}

void SetBackend(std::shared_ptr<IUSBBackend> backend)
{
    std::lock_guard<std::mutex> lock(g_backendLock);
    g_backend = std::move(backend);
}

std::shared_ptr<IUSBBackend> GetBackend()
{
    std::lock_guard<std::mutex> lock(g_backendLock);
    return g_backend;
}
}
