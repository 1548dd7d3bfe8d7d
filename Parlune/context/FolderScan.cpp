#include "Parlune/context/FolderScan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "Parlune/context/FileReading.h"
#include "Parlune/context/FileSelection.h"
#include "core/Paths.h"
#include "core/Text.h"

namespace parlune::context {

namespace {

struct Candidate {
    ContextSource source;
    int priority;
    std::u32string sortKey; // scalar values of the composed form
};

std::optional<std::uint64_t> mountId(int fd)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    return sx.stx_mnt_id;
}

class Scan {
public:
    Scan(const CancellationToken& token, const ScanLimits& limits, const ScanFileSystem& fileSystem)
        : m_token(token), m_limits(limits), m_fs(fileSystem)
    {
    }

    void walk(int rootFd)
    {
        struct stat st {};
        ::fstat(rootFd, &st);
        m_rootDevice = st.st_dev;
        m_rootMount = mountId(rootFd);
        m_seen.insert({st.st_dev, st.st_ino});
        walkFolder(rootFd, "", 0);
        m_token.throwIfCancelled();
    }

    bool stopped = false;
    std::int64_t detailFailures = 0;
    ContextIndexReport report;
    std::vector<Candidate> candidates;

private:
    void limit()
    {
        report.limitReached = true;
        stopped = true;
    }

    void walkFolder(int dirFd, const std::string& prefix, int depth)
    {
        // fdopendir takes the descriptor; the caller's stays open.
        const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
        DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
        if (!dir) {
            if (own >= 0)
                ::close(own);
            ++detailFailures;
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (dirent* e = ::readdir(dir)) {
            const std::string_view n = e->d_name;
            if (n != "." && n != "..")
                names.emplace_back(n);
            errno = 0;
        }
        const bool listFailed = errno != 0;
        std::sort(names.begin(), names.end()); // a stable walk, whatever the file system's order
        for (const auto& name : names) {
            if (stopped)
                break;
            entry(dirFd, prefix, name, depth);
        }
        ::closedir(dir);
        if (listFailed)
            ++detailFailures;
    }

    void entry(int dirFd, const std::string& prefix, const std::string& name, int depth)
    {
        m_token.throwIfCancelled();
        if (report.visitedEntries >= m_limits.maxVisitedEntries)
            return limit();
        ++report.visitedEntries;
        const std::string relative = prefix + name;
        if (!text::isValidUtf8(name)) {
            ++report.invalidNames; // a name the library could not store
            return;
        }
        if (!isValidRelativePath(relative)) {
            ++report.skippedEntries;
            return;
        }
        struct stat st {};
        if (m_fs.statAt(dirFd, name.c_str(), &st) != 0) {
            ++detailFailures;
            return;
        }
        const std::string lower = text::lowercased(name);
        const bool isDir = S_ISDIR(st.st_mode);
        if (S_ISLNK(st.st_mode) || lower.front() == '.' || isSensitiveOrGeneratedName(lower) ||
            (isDir && (isPackageDirectoryName(lower) || isExcludedDirectoryName(lower)))) {
            ++report.skippedEntries;
            return;
        }
        if (isDir) {
            // Another file system, or a folder already walked (a bind mount of an outer folder).
            if (st.st_dev != m_rootDevice || !m_seen.insert({st.st_dev, st.st_ino}).second) {
                ++report.skippedEntries;
                return;
            }
            if (depth + 1 > m_limits.maxDepth) {
                report.limitReached = true;
                return;
            }
            const int sub = m_fs.openFolderAt(dirFd, name.c_str());
            if (sub < 0) {
                ++report.unreadableFolders; // reported, and the rest of the folder is still scanned
                return;
            }
            // A folder that lists its names but cannot be entered (no search permission) gives the
            // details of none of them: it is skipped as a whole, like one that cannot be opened.
            struct stat inside {};
            if (m_fs.statAt(sub, ".", &inside) != 0) {
                ::close(sub);
                ++report.unreadableFolders;
                return;
            }
            if (m_rootMount && mountId(sub) != m_rootMount) {
                ::close(sub);
                ++report.skippedEntries;
                return;
            }
            walkFolder(sub, relative + "/", depth + 1);
            ::close(sub);
            return;
        }
        if (!S_ISREG(st.st_mode) || !isSupportedContextFile(lower) || st.st_size < 1) {
            ++report.skippedEntries;
            return;
        }
        if (report.includedFiles >= m_limits.maxAcceptedFiles)
            return limit();
        // What indexing reads of the file, not its size: a huge file costs only its excerpt.
        const std::int64_t read =
            std::min<std::int64_t>(st.st_size, static_cast<std::int64_t>(excerptHeadBytes + excerptTailBytes));
        if (m_totalBytes + read > m_limits.maxTotalBytes) {
            ++report.oversizedFiles;
            report.limitReached = true;
            return;
        }
        m_totalBytes += read;
        ++report.includedFiles;
        ContextSource source{relative,
                             static_cast<std::int64_t>(st.st_size),
                             (static_cast<double>(st.st_mtim.tv_sec) - unixSecondsAt2001) +
                                 static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                             {}};
        candidates.push_back({std::move(source), contextFilePriority(relative), text::toUtf32(text::nfc(relative))});
    }

    const CancellationToken& m_token;
    const ScanLimits& m_limits;
    const ScanFileSystem& m_fs;
    dev_t m_rootDevice = 0;
    std::optional<std::uint64_t> m_rootMount;
    std::set<std::pair<dev_t, ino_t>> m_seen;
    std::int64_t m_totalBytes = 0;
};

std::string realPathOf(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        throw StoreError::unreadableFolder();
    std::string out(resolved);
    std::free(resolved);
    return out;
}

} // namespace

ScanFileSystem ScanFileSystem::system()
{
    return {[](int folderFd, const char* name, struct stat* status) {
                return ::fstatat(folderFd, name, status, AT_SYMLINK_NOFOLLOW);
            },
            [](int folderFd, const char* name) {
                return ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }};
}

ContextFolderManifest scanContextFolder(const std::string& path, const CancellationToken& token,
                                        const ScanLimits& limits, const ScanFileSystem& fileSystem)
{
    token.throwIfCancelled();
    if (path.empty() || path.front() != '/')
        throw StoreError::notDirectory();
    const std::string root = realPathOf(path);
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0)
        throw StoreError::unreadableFolder();
    if (!S_ISDIR(st.st_mode))
        throw StoreError::notDirectory();
    // The library keeps the path as JSON text: a path it cannot hold is refused here, at Add, rather
    // than failing every save of the library afterwards.
    if (!text::isValidUtf8(root))
        throw StoreError::folderPathNotText();
    std::error_code ec;
    const auto home = paths::home();
    if (root == "/" || (!home.empty() && std::filesystem::equivalent(root, home, ec)))
        throw StoreError::folderTooBroad();
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd)
        throw StoreError::unreadableFolder();
    struct stat opened {};
    if (::fstat(rootFd.get(), &opened) != 0)
        throw StoreError::unreadableFolder();

    Scan scan(token, limits, fileSystem);
    scan.walk(rootFd.get());
    if (scan.detailFailures > 0)
        throw StoreError::incompleteScan();

    std::sort(scan.candidates.begin(), scan.candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.sortKey < b.sortKey;
    });
    ContextFolderManifest manifest;
    manifest.folderPath = root;
    manifest.name = std::string(lastPathComponent(root));
    manifest.bookmarkData = makeFolderBookmark(root, opened.st_dev, opened.st_ino);
    manifest.report = scan.report;
    for (auto& c : scan.candidates)
        manifest.sources.push_back(std::move(c.source));
    return manifest;
}

ContextFolderManifest refreshContextFolder(const ContextMemory& memory, const CancellationToken& token,
                                           const ScanLimits& limits)
{
    if (!memory.bookmarkData)
        return scanContextFolder(memory.folderPath, token, limits);
    const auto bookmark = parseFolderBookmark(*memory.bookmarkData);
    struct stat st {};
    if (!bookmark || ::lstat(bookmark->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != bookmark->device || st.st_ino != bookmark->inode)
        throw StoreError::unreadableFolder();
    return scanContextFolder(bookmark->path, token, limits);
}

std::future<ContextFolderManifest> ContextMemoryStore::scanFolder(std::string path, CancellationToken token)
{
    return m_executor.submit([path = std::move(path), token] { return scanContextFolder(path, token); });
}

std::future<ContextFolderManifest> ContextMemoryStore::refresh(ContextMemory memory, CancellationToken token)
{
    return m_executor.submit([memory = std::move(memory), token] { return refreshContextFolder(memory, token); });
}

} // namespace parlune::context
