#include "Parlune/context/IndexProgress.h"

#include <algorithm>
#include <cmath>

namespace parlune::context {

static std::int64_t clampInto(std::int64_t value, std::int64_t upper)
{
    return std::clamp<std::int64_t>(value, 0, upper);
}

ContextIndexProgress clampedProgress(const ContextIndexState& state, std::int64_t savedSummaries)
{
    ContextIndexProgress p;
    p.totalFiles = std::max<std::int64_t>(state.totalFiles, 0);
    p.savedSummaries = clampInto(savedSummaries, p.totalFiles);
    // Each counter takes only the room the earlier ones left, so the sum never passes the total.
    std::int64_t processed = clampInto(state.completedFiles, p.totalFiles);
    processed += clampInto(state.failedFiles, p.totalFiles - processed);
    processed += clampInto(state.skippedFiles, p.totalFiles - processed);
    p.processedFiles = processed;
    p.failedFiles = clampInto(state.failedFiles, p.totalFiles);
    p.skippedFiles = clampInto(state.skippedFiles, p.totalFiles);
    p.reusedFiles = clampInto(state.reusedFiles, p.totalFiles);
    p.status = state.status;
    return p;
}

std::string ContextIndexProgress::summariesSavedText() const
{
    const double percent =
        totalFiles < 1 ? 0 : std::round(static_cast<double>(savedSummaries) / static_cast<double>(totalFiles) * 100);
    return std::to_string(savedSummaries) + " of " + std::to_string(totalFiles) + " file summaries saved (" +
           std::to_string(static_cast<long long>(percent)) + "%)";
}

std::string ContextIndexProgress::filesProcessedText() const
{
    return std::to_string(processedFiles) + " of " + std::to_string(totalFiles) + " files processed";
}

std::string summaryText(const ContextIndexReport& report)
{
    std::string out = std::to_string(report.includedFiles) + " files indexed · " +
                      std::to_string(report.skippedEntries) + " entries excluded";
    if (report.truncatedFiles > 0)
        out += " · " + std::to_string(report.truncatedFiles) + " file excerpts shortened";
    if (report.unreadableFiles > 0)
        out += " · " + std::to_string(report.unreadableFiles) + " files could not be read";
    if (report.unreadableFolders > 0)
        out += " · " + std::to_string(report.unreadableFolders) + " folders could not be opened";
    if (report.invalidNames > 0)
        out += " · " + std::to_string(report.invalidNames) + " entries skipped: name not UTF-8";
    if (report.oversizedFiles > 0)
        out += " · " + std::to_string(report.oversizedFiles) + " files skipped: the scan's size bound was reached";
    if (report.limitReached)
        out += " · scan limit reached; this is partial folder context";
    if (report.bookmarkUnavailable)
        out += " · folder may need to be selected again after relaunch";
    return out;
}

} // namespace parlune::context
