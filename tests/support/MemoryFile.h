/*
 * Collects what is written to a stdio stream in a heap buffer, by means of open_memstream, and
 * hands out copies of it.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport
{
// A FILE* whose contents a test can read back (a front end's stdout or stderr).
class MemoryFile
{
public:
    MemoryFile() : m_file(open_memstream(&m_buffer, &m_size)) {}
    ~MemoryFile()
    {
        // fclose may still write to the buffer, so free comes after it.
        std::fclose(m_file);
        std::free(m_buffer);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    FILE* Get() { return m_file; }
    std::string Text()
    {
        // The buffer pointer and size are valid only after a flush.
        std::fflush(m_file);
        return std::string(m_buffer, m_size);
    }
    std::vector<std::string> Lines()
    {
        std::istringstream in(Text());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    char* m_buffer = nullptr;
    size_t m_size = 0;
    FILE* m_file;
};
}
