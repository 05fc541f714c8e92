/*
 * Finds the other processes that have a device node open by walking /proc. Each numeric directory
 * there is a process, and the numeric entries of its fd directory are followed with stat and
 * compared with the node. Matches come back with the process's name, in order of pid. A process
 * whose fd directory cannot be opened is passed over, so an empty result does not prove that the
 * node is free.
 */
#include "platform/DeviceHolders.h"

#include "platform/Trace.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace Platform
{
namespace
{
bool SameFile(const struct stat& a, const struct stat& b)
{
    // A device node is the device whatever name it is reached by; another file is its inode.
    if (S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode))
        return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_rdev == b.st_rdev;
    // Inode numbers repeat across file systems, so st_dev has to match too.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool AllDigits(const char* text)
{
    // An empty text would otherwise pass the loop below as all digits.
    if (*text == '\0')
        return false;
    for (; *text; ++text)
        if (!std::isdigit(static_cast<unsigned char>(*text)))
            return false;
    return true;
}

struct DirCloser
{
    void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool HasOpen(const std::string& process, const struct stat& node)
{
    const std::string fds = process + "/fd";
    const Dir dir(opendir(fds.c_str()));
    if (!dir) // another user's process, or gone
        return false;
    while (const dirent* entry = readdir(dir.get()))
    {
        if (!AllDigits(entry->d_name))
            continue;
        struct stat target{};
        // stat follows the link to the open file itself; a descriptor closed in the meantime just
        // fails here.
        if (stat((fds + "/" + entry->d_name).c_str(), &target) == 0 && SameFile(node, target))
            return true;
    }
    return false;
}

std::string NameOf(const std::string& process)
{
    std::ifstream comm(process + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}
}

std::vector<DeviceHolder> ProgramsHolding(const std::string& node)
{
    std::vector<DeviceHolder> holders;
    struct stat wanted{};
    if (node.empty() || stat(node.c_str(), &wanted) != 0)
        return holders;
    const Dir proc(opendir("/proc"));
    if (!proc)
    {
        Platform::Trace("ProgramsHolding: /proc cannot be read");
        return holders;
    }
    const long self = static_cast<long>(getpid());
    while (const dirent* entry = readdir(proc.get()))
    {
        if (!AllDigits(entry->d_name))
            continue;
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        // The upper bound is the largest int, so the cast to int below loses nothing.
        if (pid == self || pid <= 0 || pid > 0x7FFFFFFF)
            continue;
        const std::string process = std::string("/proc/") + entry->d_name;
        if (!HasOpen(process, wanted))
            continue;
        const std::string name = NameOf(process);
        // A process that ended after HasOpen gives no name and is left out.
        if (!name.empty())
            holders.push_back({name, static_cast<int>(pid)});
    }
    std::sort(holders.begin(), holders.end(),
              [](const DeviceHolder& a, const DeviceHolder& b) { return a.pid < b.pid; });
    return holders;
}
}
