#pragma once

// How much disk space the local model files take, per model and in total, where every distinct
// file (device and inode) counts once in the total. Reads only; problems show as partial flags.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Cancellation.h"

namespace parlune::models {

struct ModelStorageInventory {
    struct Entry {
        std::string id;
        std::string title;
        std::string purpose;
        std::int64_t estimatedDownloadBytes = 0;
        std::int64_t storedBytes = 0;
        bool isPartialMeasurement = false; // storedBytes is a lower bound

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    struct Snapshot {
        std::vector<Entry> entries;
        std::int64_t totalBytes = 0;
        bool isPartialMeasurement = false;

        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    // cacheRoot is the hub cache directory (C), legacyModelsFolder the earlier models folder (L).
    // A cancelled run returns early, flagged partial, and is meant to be discarded.
    static Snapshot makeSnapshot(const std::filesystem::path& cacheRoot,
                                 const std::filesystem::path& legacyModelsFolder,
                                 const CancellationToken& cancellation = {});
};

} // namespace parlune::models
