#include "Parlune/context/FileReading.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "Parlune/context/FileSelection.h"
#include "core/Hash.h"
#include "core/Text.h"

namespace parlune::context {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept
{
    if (this != &o) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// --- Bookmarks ---------------------------------------------------------------------------------

static constexpr std::string_view bookmarkMagic = "parlune-folder-v1\n";

std::string makeFolderBookmark(const std::string& realPath, dev_t device, ino_t inode)
{
    return std::string(bookmarkMagic) + std::to_string(static_cast<unsigned long long>(device)) + "\n" +
           std::to_string(static_cast<unsigned long long>(inode)) + "\n" + realPath;
}

std::optional<ResolvedBookmark> parseFolderBookmark(std::string_view data)
{
    if (data.substr(0, bookmarkMagic.size()) != bookmarkMagic)
        return std::nullopt;
    data.remove_prefix(bookmarkMagic.size());
    auto number = [&](unsigned long long& out) {
        const std::size_t nl = data.find('\n');
        if (nl == std::string_view::npos || nl == 0 || nl > 20)
            return false;
        out = 0;
        for (char c : data.substr(0, nl)) {
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + static_cast<unsigned>(c - '0');
        }
        data.remove_prefix(nl + 1);
        return true;
    };
    unsigned long long device = 0, inode = 0;
    if (!number(device) || !number(inode) || data.empty() || data.front() != '/')
        return std::nullopt;
    return ResolvedBookmark{std::string(data), static_cast<dev_t>(device), static_cast<ino_t>(inode)};
}

// --- Opening without links -----------------------------------------------------------------------

namespace {

// openat2 with RESOLVE_NO_SYMLINKS where the kernel has it, else openat with O_NOFOLLOW (which covers
// the single component passed here).
int openComponent(int dirFd, const std::string& name, int flags)
{
    static std::atomic<bool> haveOpenat2{true};
    if (haveOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        int fd;
        do
            fd = static_cast<int>(::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how));
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        haveOpenat2.store(false, std::memory_order_relaxed); // not in this kernel, or refused by a seccomp filter
    }
    int fd;
    do
        fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool isLink(int dirFd, const std::string& name)
{
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> pathPieces(std::string_view path)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start)
            pieces.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return pieces;
}

// Reads up to `count` bytes from the current offset, over short reads; -1 on a read error.
long readUpTo(int fd, char* out, std::size_t count)
{
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, out + got, count - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

bool sameStatus(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

std::optional<UniqueFd> openNoFollow(std::string_view relativePath, int folderFd)
{
    if (!isValidRelativePath(relativePath))
        return std::nullopt;
    const auto pieces = pathPieces(relativePath);
    const std::string path(relativePath);
    UniqueFd current(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!current)
        throw StoreError::unreadableFile(path);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        UniqueFd next(openComponent(current.get(), pieces[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!next) {
            if (isLink(current.get(), pieces[i]))
                return std::nullopt;
            throw StoreError::unreadableFile(path);
        }
        current = std::move(next);
    }
    // Judge the type before opening, so that no device, socket or pipe is ever opened.
    struct stat before {};
    if (::fstatat(current.get(), pieces.back().c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        throw StoreError::unreadableFile(path);
    if (!S_ISREG(before.st_mode))
        return std::nullopt;
    UniqueFd file(openComponent(current.get(), pieces.back(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (isLink(current.get(), pieces.back()))
            return std::nullopt;
        throw StoreError::unreadableFile(path);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        throw StoreError::unreadableFile(path);
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    return file;
}

// --- Text --------------------------------------------------------------------------------------

std::optional<std::string> decodeExcerptText(std::string_view bytes, bool headWasCut)
{
    if (text::isValidUtf8(bytes))
        return std::string(bytes);
    if (!headWasCut || bytes.empty())
        return std::nullopt;
    for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
        const auto lead = static_cast<unsigned char>(bytes[bytes.size() - k]);
        const bool startsIncomplete = (lead >= 0xC2 && lead <= 0xDF && k == 1) ||
                                      (lead >= 0xE0 && lead <= 0xEF && k <= 2) || (lead >= 0xF0 && lead <= 0xF4);
        bool continuationsAfter = true;
        for (std::size_t i = bytes.size() - k + 1; i < bytes.size(); ++i) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            continuationsAfter = continuationsAfter && c >= 0x80 && c <= 0xBF;
        }
        if (startsIncomplete && continuationsAfter) {
            const std::string_view rest = bytes.substr(0, bytes.size() - k);
            if (text::isValidUtf8(rest))
                return std::string(rest);
        }
    }
    return std::nullopt;
}

// --- One file ----------------------------------------------------------------------------------

static std::string lowercasedPiece(const std::string& piece)
{
    return text::lowercased(piece);
}

static std::atomic<AfterHeadRead> g_afterHeadRead{nullptr};

AfterHeadRead setAfterHeadRead(AfterHeadRead hook)
{
    return g_afterHeadRead.exchange(hook);
}

std::optional<ContextFileInput> readContextFileInput(const ContextSource& source, const ContextMemory& memory,
                                                     const CancellationToken& token)
{
    token.throwIfCancelled();
    const std::string& path = source.relativePath;
    if (!isValidRelativePath(path))
        return std::nullopt;
    const auto pieces = pathPieces(path);
    if (!isSupportedContextFile(lowercasedPiece(pieces.back())))
        return std::nullopt;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string lower = lowercasedPiece(pieces[i]);
        if (lower.front() == '.' || isSensitiveOrGeneratedName(lower))
            return std::nullopt;
        if (i + 1 < pieces.size() && isExcludedDirectoryName(lower))
            return std::nullopt;
    }

    // The folder: the one the bookmark names, if it is still that folder.
    std::string folderPath = memory.folderPath;
    std::optional<ResolvedBookmark> bookmark;
    if (memory.bookmarkData) {
        bookmark = parseFolderBookmark(*memory.bookmarkData);
        if (!bookmark)
            throw StoreError::unreadableFolder();
        folderPath = bookmark->path;
    }
    UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        throw StoreError::unreadableFolder();
    if (bookmark) {
        struct stat st {};
        if (::fstat(folder.get(), &st) != 0 || st.st_dev != bookmark->device || st.st_ino != bookmark->inode)
            throw StoreError::unreadableFolder();
    }

    auto file = openNoFollow(path, folder.get());
    if (!file)
        return std::nullopt;
    struct stat first {};
    if (::fstat(file->get(), &first) != 0)
        throw StoreError::unreadableFile(path);
    if (first.st_size < 1)
        return std::nullopt;
    const auto size = static_cast<std::size_t>(first.st_size);

    std::string head(std::min(size, excerptHeadBytes), '\0');
    const long headRead = readUpTo(file->get(), head.data(), head.size());
    if (headRead <= 0)
        throw StoreError::unreadableFile(path);
    head.resize(static_cast<std::size_t>(headRead));
    if (const AfterHeadRead hook = g_afterHeadRead.load())
        hook(path);
    if (head.find('\0') != std::string::npos)
        return std::nullopt;
    const bool truncated = head.size() < size;
    const auto decoded = decodeExcerptText(head, truncated);
    if (!decoded || containsSecretMaterial(*decoded))
        return std::nullopt;
    std::string excerpt = text::trimmed(*decoded);
    if (excerpt.empty())
        return std::nullopt;
    token.throwIfCancelled();

    std::string tail;
    if (truncated) {
        const std::size_t tailLength = std::min(size, excerptTailBytes);
        if (::lseek(file->get(), static_cast<off_t>(size - tailLength), SEEK_SET) < 0)
            throw StoreError::unreadableFile(path);
        tail.assign(tailLength, '\0');
        const long tailRead = readUpTo(file->get(), tail.data(), tailLength);
        if (tailRead < 0 || static_cast<std::size_t>(tailRead) != tailLength)
            throw StoreError::unreadableFile(path);
        if (tail.find('\0') != std::string::npos)
            return std::nullopt;
        // Judged for secrets only; invalid bytes are matched as U+FFFD.
        if (containsSecretMaterial(tail))
            return std::nullopt;
    }

    struct stat second {};
    if (::fstat(file->get(), &second) != 0 || !sameStatus(first, second))
        throw StoreError::unreadableFile(path);
    token.throwIfCancelled();

    std::string header = "context-file-v1\n" + std::to_string(first.st_size) + "\n";
    if (truncated)
        header += std::to_string(first.st_mtim.tv_sec) + ":" + std::to_string(first.st_mtim.tv_nsec) + "\n" +
                  std::to_string(first.st_ctim.tv_sec) + ":" + std::to_string(first.st_ctim.tv_nsec) + "\n";
    Sha256 hash;
    hash.update(header);
    hash.update(head);
    hash.update(tail);

    ContextFileInput input;
    input.source.relativePath = path;
    input.source.byteCount = static_cast<std::int64_t>(first.st_size);
    input.source.modifiedAt = (static_cast<double>(first.st_mtim.tv_sec) - unixSecondsAt2001) +
                              static_cast<double>(first.st_mtim.tv_nsec) / 1e9;
    input.excerpt = {path, std::move(excerpt), truncated};
    input.fingerprint = hash.finalHex();
    return input;
}

std::future<std::optional<ContextFileInput>> ContextMemoryStore::readInput(ContextSource source, ContextMemory memory,
                                                                           CancellationToken token)
{
    return m_executor.submit([source = std::move(source), memory = std::move(memory), token] {
        return readContextFileInput(source, memory, token);
    });
}

} // namespace parlune::context
