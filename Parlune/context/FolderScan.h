#pragma once
// The scan of a context folder: which files are worth summarising, in the order they are taken, and
// the counts of the scan. Reads names, types and sizes only, never file content.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Bounds of one scan. Reaching one stops the scan (or, for depth, the descent) and sets limitReached.
struct ScanLimits {
    std::int64_t maxVisitedEntries = 200000;
    std::int64_t maxAcceptedFiles = 20000;
    int maxDepth = 32;                                     // folder levels below the chosen folder
    std::int64_t maxTotalBytes = 4LL * 1024 * 1024 * 1024; // sum of the accepted files' sizes
};

// Scans the folder at `path`. Never follows links, stays on the folder's own mount, enters each folder
// (by device and inode) once. Refuses "/" and the home folder itself. A subfolder that cannot be
// opened is counted in unreadableFiles and skipped; an entry whose details cannot be read fails the
// scan with StoreError::incompleteScan.
ContextFolderManifest scanContextFolder(const std::string& path, const CancellationToken& token = {},
                                        const ScanLimits& limits = {});

// Scans the folder a memory names: the bookmarked folder when it is still there (moved or replaced
// folders fail with StoreError::unreadableFolder), else its saved path.
ContextFolderManifest refreshContextFolder(const ContextMemory& memory, const CancellationToken& token = {},
                                           const ScanLimits& limits = {});

} // namespace parlune::context
