/*
 * Loads a transcript into one string through POSIX calls, so that the type and size are taken from
 * the descriptor being read and not from a path that may change in between. Failed system calls
 * surface as FileError with their errno.
 */
#include "Parlune/transcripts/TranscriptFileReading.h"

#include "core/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlune::transcripts {

TranscriptFileError::TranscriptFileError(TranscriptFileErrorKind kind)
    : TypedError(kind, "This file is larger than 64 MiB, too large for a saved transcript, so it is not opened. "
                       "Hours of captions take a few megabytes.")
{
}

std::string readTranscriptFile(const std::filesystem::path& url)
{
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw FileError(FileErrorKind::read, url, errno);
    // Closes the descriptor on each way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw FileError(FileErrorKind::read, url, errno);
    // Opening a directory read-only succeeds, so it is turned away here.
    if (S_ISDIR(st.st_mode))
        throw FileError(FileErrorKind::read, url, EISDIR);
    if (st.st_size > maxTranscriptFileBytes)
        throw TranscriptFileError(TranscriptFileErrorKind::tooLarge);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError(FileErrorKind::read, url, errno);
        }
        if (n == 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
        // Some special files report size 0 and pass the first check; this one still bounds them.
        // Exactly 64 MiB is accepted.
        if (static_cast<std::int64_t>(out.size()) > maxTranscriptFileBytes)
            throw TranscriptFileError(TranscriptFileErrorKind::tooLarge);
    }
}

} // namespace parlune::transcripts
