// The files a recording is written to: plain, flushed line by line, or gzip-compressed; or a
// test's stand-in.
#include "backends/record/Recording.h"

#include <zlib.h>

// Files are written with the C library, whose errno and std::strerror are the same on every
// system (they are not the platform's error numbers of platform/SystemError.h).
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Backends::Record
{
namespace
{
// Writes a recording line by line into a sink that Open picks by file name, plain or gzip, or that
// Use hands over. CLineWriter owns the sink and keeps the first error of writing, flushing or
// closing: after it no more lines are written, until Open or Use starts afresh. Errors are errno
// values, with 0 for success.
class CPlainSink final : public IRecordSink
{
public:
    explicit CPlainSink(std::FILE* file) : m_file(file) {}
    ~CPlainSink() override { Close(); }
    int Write(const std::string& bytes) override
    {
        // The C library sets errno on failure but does not clear it on success, so an old value
        // would otherwise be reported as this write's error.
        errno = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size() || std::fflush(m_file) != 0)
            return errno ? errno : EIO;
        return 0;
    }
    int Flush() override { return std::fflush(m_file) == 0 ? 0 : (errno ? errno : EIO); }
    int Close() override
    {
        if (!m_file)
            return 0;
        errno = 0;
        const int closed = std::fclose(m_file);
        // fclose ends the stream even when it fails, and the destructor calls Close again; the
        // null keeps it from being closed twice.
        m_file = nullptr;
        return closed == 0 ? 0 : (errno ? errno : EIO);
    }

private:
    std::FILE* m_file;
};

class CGzipSink final : public IRecordSink
{
public:
    explicit CGzipSink(gzFile gz) : m_gz(gz) {}
    ~CGzipSink() override { Close(); }
    int Write(const std::string& bytes) override
    {
        errno = 0;
        const auto size = static_cast<unsigned>(bytes.size());
        // zlib buffers what it takes, so a full disk may show only at a later write, flush or
        // close.
        if (gzwrite(m_gz, bytes.data(), size) != static_cast<int>(size))
            return Failure();
        return 0;
    }
    int Flush() override
    {
        errno = 0;
        // Z_SYNC_FLUSH makes all lines so far readable from the file without ending the gzip
        // stream.
        return gzflush(m_gz, Z_SYNC_FLUSH) == Z_OK ? 0 : Failure();
    }
    int Close() override
    {
        if (!m_gz)
            return 0;
        errno = 0;
        const int closed = gzclose(m_gz);
        // Failure() cannot serve here: it asks gzerror about m_gz, which gzclose has already
        // freed.
        const int error = errno;
        m_gz = nullptr;
        if (closed == Z_OK)
            return 0;
        return closed == Z_ERRNO && error ? error : EIO;
    }

private:
    // zlib keeps the system's errno for a failed write to the file (Z_ERRNO).
    int Failure() const
    {
        // Saved first, since the zlib call below could change it.
        const int error = errno;
        int code = Z_OK;
        gzerror(m_gz, &code);
        return code == Z_ERRNO && error ? error : EIO;
    }

    gzFile m_gz;
};
}

std::string WriteErrorText(int error)
{
    if (error == ENOSPC)
        return std::string(std::strerror(ENOSPC)) + " (the disk is full)";
    return std::strerror(error);
}

CLineWriter::~CLineWriter() { Close(); }

int CLineWriter::Open(const std::string& file)
{
    Close();
    m_error = 0;
    // The match is case-sensitive and needs a name before the suffix: "a.gz" is compressed, ".gz"
    // and "a.GZ" are written plain.
    const bool compressed = file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0;
    errno = 0;
    if (compressed)
    {
        gzFile gz = gzopen(file.c_str(), "wb9");
        // gzopen can fail for lack of memory without setting errno, hence ENOMEM.
        if (!gz)
            return errno ? errno : ENOMEM;
        m_sink = std::make_unique<CGzipSink>(gz);
    }
    else
    {
        std::FILE* plain = std::fopen(file.c_str(), "wb");
        if (!plain)
            return errno ? errno : EIO;
        m_sink = std::make_unique<CPlainSink>(plain);
    }
    return 0;
}

void CLineWriter::Use(std::unique_ptr<IRecordSink> sink)
{
    // Must come before the reset below, as closing the old sink can set m_error.
    Close();
    m_error = 0;
    m_sink = std::move(sink);
}

bool CLineWriter::WriteLine(const std::string& line)
{
    if (!m_sink || m_error)
        return false;
    m_error = m_sink->Write(line + "\n");
    return m_error == 0;
}

int CLineWriter::Flush()
{
    if (!m_sink || m_error)
        return m_error;
    m_error = m_sink->Flush();
    return m_error;
}

int CLineWriter::Close()
{
    if (!m_sink)
        return m_error;
    const int closed = m_sink->Close();
    m_sink.reset();
    // An earlier error outranks the one from closing: after ENOSPC on a write, a close that gives
    // EIO still reports ENOSPC.
    if (!m_error)
        m_error = closed;
    return m_error;
}
}
