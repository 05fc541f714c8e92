#include "tools/cab/CabTool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sys/stat.h>

namespace CabTool
{
namespace
{
constexpr const char* kUsage =
    "usage: ostrel3-cab inspect FILE\n"
    "       ostrel3-cab build DESCRIPTION OUTPUT\n"
    "       ostrel3-cab --version\n"
    "inspect: prints the container's table, images and sections and checks them as the\n"
    "         program does; exit status 0 when valid, 1 when not, 2 for a usage error or\n"
    "         an unreadable file.\n"
    "build:   makes a container from a description (see the README); exit status 0 when\n"
    "         written, 1 when the description is wrong or OUTPUT cannot be written, 2 for\n"
    "         a usage error or an unreadable description.\n";

// Reads a whole regular file; on failure returns false with a message.
bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
    {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info{};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))
    {
        error = "cannot read " + path + ": not a regular file";
        std::fclose(file);
        return false;
    }
    // A container is at most 4 GiB; read no more than one byte beyond that to notice.
    constexpr uint64_t kLimit = uint64_t{UINT32_MAX} + 1;
    bytes.clear();
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    {
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() >= kLimit)
            break;
    }
    const bool failed = std::ferror(file) != 0;
    const int readError = errno;
    std::fclose(file);
    if (failed)
    {
        error = "cannot read " + path + ": " + std::strerror(readError);
        return false;
    }
    return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error)
{
    // Written beside the target and renamed, so a failed build never leaves half a container.
    const std::string temporary = path + ".part";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr)
    {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int writeError = errno;
    if (std::fclose(file) != 0 || !written)
    {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : writeError);
        std::remove(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help" || args[0] == "help"))
    {
        out << kUsage;
        return kExitValid;
    }
    if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version"))
    {
        out << "ostrel3-cab " << OSTREL_VERSION << "\n";
        return kExitValid;
    }
    if (args.size() == 2 && args[0] == "inspect")
    {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!ReadFile(args[1], bytes, error))
        {
            err << "ostrel3-cab: " << error << "\n";
            return kExitUsage;
        }
        return Inspect(bytes, args[1], out);
    }
    if (args.size() == 3 && args[0] == "build")
    {
        std::vector<uint8_t> text;
        std::string error;
        if (!ReadFile(args[1], text, error))
        {
            err << "ostrel3-cab: " << error << "\n";
            return kExitUsage;
        }
        const std::string_view description(reinterpret_cast<const char*>(text.data()), text.size());
        const std::filesystem::path baseDir = std::filesystem::path(args[1]).parent_path();
        const auto container = BuildContainer(description, baseDir, error);
        if (!container)
        {
            err << "ostrel3-cab: " << args[1] << ": " << error << "\n";
            return kExitInvalid;
        }
        if (!WriteFile(args[2], *container, error))
        {
            err << "ostrel3-cab: " << error << "\n";
            return kExitInvalid;
        }
        out << "ostrel3-cab: wrote " << args[2] << " (" << container->size() << " bytes)\n";
        return kExitValid;
    }
    err << kUsage;
    return kExitUsage;
}
}
