#pragma once
// The texts a context folder's entry shows: progress of its indexing run and the line of its last scan.

#include <cstdint>
#include <string>

#include "Parlune/context/ContextLibrary.h"

namespace parlune::context {

// Progress counters clamped so that the bar and its texts stay consistent whatever a stored state holds.
struct ContextIndexProgress {
    std::int64_t totalFiles = 0;
    std::int64_t savedSummaries = 0;
    std::int64_t processedFiles = 0;
    std::int64_t failedFiles = 0;
    std::int64_t skippedFiles = 0;
    std::int64_t reusedFiles = 0;
    ContextIndexStatus status = ContextIndexStatus::indexing;

    std::string summariesSavedText() const;
    std::string filesProcessedText() const;
};

// `savedSummaries` is the number of the memory's file summaries.
ContextIndexProgress clampedProgress(const ContextIndexState& state, std::int64_t savedSummaries);

std::string summaryText(const ContextIndexReport& report);

} // namespace parlune::context
