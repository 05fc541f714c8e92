#include "tools/cab/CabTool.h"

#include "tools/cab/os/MoveIntoPlace.h"

#include <algorithm>
// Files are read and written with the C library, whose errno and std::strerror are the same
// on every system (they are not the platform's error numbers of platform/SystemError.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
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
    "build:   makes a container from a description (see ostrel3-cab(1)); exit status 0\n"
    "         when written, 1 when the description is wrong or OUTPUT cannot be written,\n"
    "         2 for a usage error or an unreadable description.\n";

// Reads a whole regular file of at most limit bytes; a longer one is read only to limit + 1
// bytes and left for the caller to refuse. On failure returns false with a message.
bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error, uint64_t limit)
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
    bytes.clear();
    uint8_t chunk[65536];
    size_t got = 0;
    while (bytes.size() <= limit &&
           (got = std::fread(chunk, 1, static_cast<size_t>(std::min<uint64_t>(sizeof chunk, limit + 1 - bytes.size())),
                             file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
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
    if (const std::string why = Os::MoveIntoPlace(temporary, path); !why.empty())
    {
        error = "cannot write " + path + ": " + why;
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}
}

// A container is at most 4 GiB; a description is a text written by hand.
constexpr uint64_t kContainerReadLimit = UINT32_MAX;
constexpr uint64_t kDescriptionLimit = 1u << 20;

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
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
        if (!ReadFile(args[1], bytes, error, kContainerReadLimit))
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
        if (!ReadFile(args[1], text, error, kDescriptionLimit))
        {
            err << "ostrel3-cab: " << error << "\n";
            return kExitUsage;
        }
        if (text.size() > kDescriptionLimit)
        {
            err << "ostrel3-cab: " << args[1] << ": more than " << kDescriptionLimit
                << " bytes, too large for a description\n";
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

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    // Nothing may end the tool with an uncaught exception: say what went wrong instead.
    try
    {
        return Run(args, out, err);
    }
    catch (const std::bad_alloc&)
    {
        err << "ostrel3-cab: not enough memory\n";
    }
    catch (const std::exception& failure)
    {
        err << "ostrel3-cab: " << failure.what() << "\n";
    }
    return kExitInvalid;
}
}
