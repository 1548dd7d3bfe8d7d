#pragma once
// Reading one file of a context folder for summarising: re-checked against the selection rules,
// opened below the folder without following any link, bounded, judged for text and secrets, and
// fingerprinted so that an unchanged file keeps its summary.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "Parlune/context/ContextLibrary.h"
#include "core/Cancellation.h"

namespace parlune::context {

inline constexpr std::size_t excerptHeadBytes = 262144;
inline constexpr std::size_t excerptTailBytes = 65536;

struct ContextExcerpt {
    std::string relativePath;
    std::string text; // the decoded head, trimmed; never empty
    bool isTruncated = false;
};

struct ContextFileInput {
    ContextSource source;
    ContextExcerpt excerpt;
    std::string fingerprint; // 64 lower-case hexadecimal digits
};

// An owned descriptor, closed when released (a failure to close is ignored).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : m_fd(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd();
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// The folder a memory names: its real path, device and inode when it was chosen. A folder moved or
// replaced since no longer resolves.
std::string makeFolderBookmark(const std::string& realPath, dev_t device, ino_t inode);
struct ResolvedBookmark {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};
std::optional<ResolvedBookmark> parseFolderBookmark(std::string_view data);

// Opens `relativePath` below `folderFd` one component at a time, never following a link. Absent for
// a link anywhere on the path or a target that is not a regular file (which is never opened);
// StoreError::unreadableFile for any other failure. The caller's descriptor stays open.
std::optional<UniqueFd> openNoFollow(std::string_view relativePath, int folderFd);

// Strict UTF-8; when the head was cut short of the file, a multi-byte character cut at the end is
// dropped instead of refusing the text.
std::optional<std::string> decodeExcerptText(std::string_view bytes, bool headWasCut);

// Reads the input for one source of `memory` (only its folder and bookmark are used). Absent when
// the file is to be skipped; StoreError when it or the folder cannot be read reliably; CancelledError.
std::optional<ContextFileInput> readContextFileInput(const ContextSource& source, const ContextMemory& memory,
                                                     const CancellationToken& token = {});

// Called with the file's relative path once its head has been read, before the rest: lets a test
// change the file in the middle of a read. Returns the hook it replaced; none by default.
using AfterHeadRead = void (*)(const std::string& relativePath);
AfterHeadRead setAfterHeadRead(AfterHeadRead hook);

} // namespace parlune::context
