#pragma once
// The scan of a context folder: which files are worth summarising, in the order they are taken, and
// the counts of the scan. Reads names, types and sizes only, never file content.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Parlune/context/ContextLibrary.h"
#include "core/Cancellation.h"

namespace parlune::context {

struct ContextFolderManifest {
    std::string name;
    std::string folderPath; // real path, absolute, no trailing "/"
    std::optional<std::string> bookmarkData;
    std::vector<ContextSource> sources;
    ContextIndexReport report;
};

// Bounds of one scan. Reaching one stops the scan (or, for depth, the descent) and sets limitReached;
// a file whose excerpt would pass the byte bound is skipped instead, and the scan goes on.
struct ScanLimits {
    std::int64_t maxVisitedEntries = 200000;
    std::int64_t maxAcceptedFiles = 20000;
    int maxDepth = 32;                                     // folder levels below the chosen folder
    std::int64_t maxTotalBytes = 4LL * 1024 * 1024 * 1024; // sum of what is read of the accepted files
};

// The two calls of a scan that look at entries, so that tests can make them fail as permissions
// would (permissions do not stop root). Each sets errno on failure, as the system call does.
struct ScanFileSystem {
    std::function<int(int folderFd, const char* name, struct stat* status)> statAt; // never follows a link
    std::function<int(int folderFd, const char* name)> openFolderAt;                // a descriptor, or -1
    static ScanFileSystem system();
};

// Scans the folder at `path`. Never follows links, stays on the folder's own mount, enters each folder
// (by device and inode) once. Refuses "/" and the home folder itself. Skipped, each counted with its
// reason in the report: a subfolder that cannot be opened or entered (unreadableFolders), an entry whose
// name is not UTF-8 (invalidNames) and a file that no longer fits the byte bound (oversizedFiles). An
// entry whose details cannot be read in a folder that could be entered fails the scan with
// StoreError::incompleteScan.
ContextFolderManifest scanContextFolder(const std::string& path, const CancellationToken& token = {},
                                        const ScanLimits& limits = {},
                                        const ScanFileSystem& fileSystem = ScanFileSystem::system());

// Scans the folder a memory names: the bookmarked folder when it is still there (moved or replaced
// folders fail with StoreError::unreadableFolder), else its saved path.
ContextFolderManifest refreshContextFolder(const ContextMemory& memory, const CancellationToken& token = {},
                                           const ScanLimits& limits = {});

} // namespace parlune::context
