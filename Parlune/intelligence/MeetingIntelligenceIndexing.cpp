// Folder indexing and its progress saves: a folder is scanned, merged with the memory saved for it,
// and its changed files are summarised one by one; progress is saved after the merge, after every
// 8th file, at the end, on pause and on failure, so that a later run reuses every unchanged file.

#include "Parlune/context/IndexProgress.h"
#include "core/Error.h"
#include "Parlune/async/Await.h"
#include "Parlune/context/FileReading.h"
#include "Parlune/context/FolderScan.h"
#include "Parlune/intelligence/MeetingIntelligenceError.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/intelligence/NotesTexts.h"
#include "core/Text.h"

#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace parlune::intelligence {

namespace {

// Saved after every this many files.
constexpr std::int64_t saveEvery = 8;

} // namespace

// What a run carries from file to file.
struct MeetingIntelligenceViewModel::IndexRun {
    MeetingIntelligenceProvider provider = MeetingIntelligenceProvider::localModel;
    CancellationToken cancellation;
    context::ContextFolderManifest manifest;
    // File summaries by relative path: those of the memory the run continues, and the memory's now.
    std::map<std::string, context::ContextFileMemory> earlier, working;
    context::ContextIndexState state;
    context::ContextMemory memory;
    // The memory as last shown: what a pause or a failure saves.
    std::optional<context::ContextMemory> published;
    std::optional<context::ContextMemory> earlierOverview;
    bool prepared = false;
    bool limitReached = false;
    bool needsLocalModel = false;
    std::optional<std::string> firstFailure;
    std::int64_t summarizedFiles = 0;
    std::int64_t summarizedBytes = 0;

    // The memory takes the run's state and working summaries, and is what the run has shown.
    void publish()
    {
        memory.indexState = state;
        rebuildMemoryOverview(memory, working);
        published = memory;
    }
};

void MeetingIntelligenceViewModel::rebuildMemoryOverview(
    context::ContextMemory& memory, const std::map<std::string, context::ContextFileMemory>& workingSummaries)
{
    memory.fileSummaries.clear();
    for (const auto& source : memory.sources)
        if (auto it = workingSummaries.find(source.relativePath); it != workingSummaries.end())
            memory.fileSummaries.push_back(it->second);
    std::string overview;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, memory.fileSummaries.size()); ++i) {
        if (i)
            overview += "\n\n";
        overview += memory.fileSummaries[i].source.relativePath + "\n" + memory.fileSummaries[i].summary;
    }
    memory.summary = std::move(overview);
    memory.report.includedFiles = static_cast<std::int64_t>(memory.fileSummaries.size());
    memory.report.truncatedFiles = std::count_if(memory.fileSummaries.begin(), memory.fileSummaries.end(),
                                                 [](const auto& s) { return s.isTruncated; });
    memory.updatedAt = context::dateNow();
}

void MeetingIntelligenceViewModel::replaceMemory(const context::ContextMemory& memory)
{
    auto it = std::find_if(m_memories.begin(), m_memories.end(), [&](const auto& m) { return m.id == memory.id; });
    if (it == m_memories.end())
        return;
    *it = memory;
    emit memoriesChanged();
}

QCoro::Task<>
MeetingIntelligenceViewModel::saveIndexingProgress(context::ContextMemory memory,
                                                   std::optional<context::ContextMemory> earlierOverviewMemory)
{
    if (memory.fileSummaries.empty() && earlierOverviewMemory)
        co_return;
    QPointer<MeetingIntelligenceViewModel> self(this);
    auto copy = m_memories;
    auto it = std::find_if(copy.begin(), copy.end(), [&](const auto& m) { return m.id == memory.id; });
    if (it != copy.end())
        *it = memory;
    else
        copy.push_back(memory);
    auto job = [store = m_store, copy] { store->saveNow(copy); };
    co_await async::onExecutor(m_store->executor(), job);
    if (self)
        setMemories(std::move(copy));
}

void MeetingIntelligenceViewModel::indexFolder(const std::string& folderPath,
                                               std::optional<context::ContextMemory> existing)
{
    if (m_isBusy || !m_isLoaded)
        return;
    const CancellationToken token = beginOperation();
    setErrorMessage(std::nullopt);
    setStatus(std::string(texts::findingFiles));
    setIndexing(true);
    runIndexing(folderPath, std::move(existing), m_provider, token);
}

QCoro::Task<> MeetingIntelligenceViewModel::runIndexing(std::string folderPath,
                                                        std::optional<context::ContextMemory> existing,
                                                        MeetingIntelligenceProvider provider,
                                                        CancellationToken cancellation)
{
    QPointer<MeetingIntelligenceViewModel> self(this);
    IndexRun run;
    run.provider = provider;
    run.cancellation = cancellation;
    std::exception_ptr failure;
    try {
        {
            auto scanning = scanFolder(std::move(folderPath), existing, cancellation);
            run.manifest = co_await scanning;
        }
        if (!self)
            co_return;
        cancellation.throwIfCancelled();

        const std::optional<context::ContextMemory> candidate = continuedMemory(existing, run.manifest.folderPath);
        if (run.manifest.sources.empty() && !candidate) {
            setErrorMessage(std::string(texts::noDocuments) + context::summaryText(run.manifest.report));
            setIndexing(false);
            finishOperation();
            co_return;
        }
        mergeFolder(run, candidate);
        {
            auto saving = saveIndexingProgress(run.memory, run.earlierOverview);
            co_await saving;
        }
        if (!self)
            co_return;

        run.prepared = static_cast<bool>(m_fileSummarizer);
        const std::int64_t n = static_cast<std::int64_t>(run.manifest.sources.size());
        for (std::int64_t k = 1; k <= n; ++k) {
            {
                auto indexing = indexFile(run, k);
                co_await indexing;
            }
            if (!self)
                co_return;
            // The event loop runs between two files.
            auto pause = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await pause;
            if (!self)
                co_return;
        }

        auto finishing = finishIndexing(run);
        co_await finishing;
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    auto finishing = finishInterruptedIndexing(run, failure);
    co_await finishing;
}

// Scan: the folder's files as they are now, under a saved memory's folder or a newly chosen one.
QCoro::Task<context::ContextFolderManifest>
MeetingIntelligenceViewModel::scanFolder(std::string folderPath, std::optional<context::ContextMemory> existing,
                                         CancellationToken cancellation)
{
    if (existing) {
        auto job = [memory = *existing, cancellation] { return context::refreshContextFolder(memory, cancellation); };
        co_return co_await async::onExecutor(m_store->executor(), job);
    }
    auto job = [folderPath, cancellation] { return context::scanContextFolder(folderPath, cancellation); };
    co_return co_await async::onExecutor(m_store->executor(), job);
}

// The memory a run continues: the one given, or else the saved memory of the same folder.
std::optional<context::ContextMemory>
MeetingIntelligenceViewModel::continuedMemory(const std::optional<context::ContextMemory>& existing,
                                              const std::string& folderPath) const
{
    if (existing)
        return existing;
    auto it =
        std::find_if(m_memories.begin(), m_memories.end(), [&](const auto& m) { return m.folderPath == folderPath; });
    if (it != m_memories.end())
        return *it;
    return std::nullopt;
}

// Merge: the memory takes the folder's files as scanned, and keeps the saved summary of every file
// the scan finds unchanged.
void MeetingIntelligenceViewModel::mergeFolder(IndexRun& run, const std::optional<context::ContextMemory>& candidate)
{
    const context::ContextFolderManifest& manifest = run.manifest;
    if (candidate && !candidate->indexState && candidate->fileSummaries.empty() && !candidate->summary.empty() &&
        !manifest.sources.empty())
        run.earlierOverview = candidate;
    context::ContextMemory& memory = run.memory;
    memory.id = candidate ? candidate->id : context::Uuid::random();
    memory.name = manifest.name;
    memory.folderPath = manifest.folderPath;
    memory.bookmarkData = manifest.bookmarkData;
    memory.sources = manifest.sources;
    memory.updatedAt = context::dateNow();
    memory.isEnabled = candidate ? candidate->isEnabled : true;
    memory.report = manifest.report;
    if (candidate)
        memory.unknownKeys = candidate->unknownKeys;
    if (candidate)
        for (const auto& summary : candidate->fileSummaries)
            run.earlier.insert_or_assign(summary.source.relativePath, summary);
    for (const auto& source : manifest.sources)
        if (auto it = run.earlier.find(source.relativePath); it != run.earlier.end() && it->second.source == source)
            run.working.insert_or_assign(source.relativePath, it->second);
    run.state.status = context::ContextIndexStatus::indexing;
    run.state.totalFiles = static_cast<std::int64_t>(manifest.sources.size());
    run.state.updatedAt = context::dateNow();
    run.publish();
}

// Index a file, the k-th of the list (from 1): it is read, then its saved summary is reused if the
// file has not changed, or else it is summarised. A file that fails is counted and the run goes on;
// a cancellation, the run's bound or a provider that cannot start ends the run by throwing.
QCoro::Task<> MeetingIntelligenceViewModel::indexFile(IndexRun& run, std::int64_t k)
{
    QPointer<MeetingIntelligenceViewModel> self(this);
    const auto index = static_cast<std::size_t>(k - 1);
    const context::ContextSource source = run.manifest.sources[index];
    const std::string& path = source.relativePath;
    run.cancellation.throwIfCancelled();
    run.state.currentPath = path;
    setStatus(std::string(texts::indexingLead) + std::to_string(k) + " of " +
              std::to_string(run.manifest.sources.size()) + ": " + path);

    std::exception_ptr fileFailure;
    std::optional<context::ContextFileInput> input;
    try {
        auto job = [source, memory = run.memory, cancellation = run.cancellation] {
            return context::readContextFileInput(source, memory, cancellation);
        };
        input = co_await async::onExecutor(m_store->executor(), job);
    } catch (...) {
        fileFailure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!fileFailure && !input) {
        run.working.erase(path);
        ++run.state.skippedFiles;
    } else if (!fileFailure) {
        run.memory.sources[index] = input->source;
        auto previous = run.earlier.find(path);
        if (previous != run.earlier.end() && previous->second.fingerprint == input->fingerprint) {
            context::ContextFileMemory reusedSummary = previous->second;
            reusedSummary.source = input->source;
            run.working.insert_or_assign(path, reusedSummary);
            ++run.state.reusedFiles;
            ++run.state.completedFiles;
        } else if (run.summarizedFiles >= m_runLimits.maxSummarizedFiles ||
                   run.summarizedBytes + static_cast<std::int64_t>(input->excerpt.text.size()) >
                       m_runLimits.maxSummarizedBytes) {
            // The run's bound: it stops as a pause would, and Resume continues from here.
            run.limitReached = true;
            run.publish();
            throw CancelledError();
        } else {
            {
                auto summarizing = summarizeChangedFile(run, path, *input, fileFailure);
                co_await summarizing;
            }
            if (!self)
                co_return;
        }
    }
    if (fileFailure) {
        if (isCancellation(fileFailure)) {
            run.publish();
            std::rethrow_exception(fileFailure);
        }
        ++run.state.failedFiles;
        if (!run.firstFailure) {
            run.firstFailure = describeException(fileFailure);
            run.state.errorMessage = run.firstFailure;
        }
    }

    // After every file.
    run.state.updatedAt = context::dateNow();
    run.memory.report.skippedEntries = run.manifest.report.skippedEntries + run.state.skippedFiles;
    run.publish();
    if (run.earlier.contains(path) && !run.working.contains(path))
        replaceMemory(run.memory);
    if (k % saveEvery == 0) {
        auto saving = saveIndexingProgress(run.memory, run.earlierOverview);
        co_await saving;
    }
}

// A file whose saved summary cannot be reused, summarised (the provider prepared first, if no file
// of the run has been). The file's own failure goes to fileFailure; what ends the run is thrown.
QCoro::Task<> MeetingIntelligenceViewModel::summarizeChangedFile(IndexRun& run, const std::string& path,
                                                                 const context::ContextFileInput& input,
                                                                 std::exception_ptr& fileFailure)
{
    QPointer<MeetingIntelligenceViewModel> self(this);
    if (run.working.erase(path) > 0) {
        run.publish();
        replaceMemory(run.memory);
    }
    // Indexing never starts the local model's download of several gigabytes on its
    // own: the run ends as failed, and the user downloads the model on purpose.
    if (!run.prepared && run.provider == MeetingIntelligenceProvider::localModel &&
        !m_engine.isLocalModelDownloaded()) {
        run.needsLocalModel = true;
        throw Error(std::string(texts::indexingNeedsLocalModel));
    }
    try {
        if (!run.prepared) {
            auto preparing = m_engine.prepare(run.provider, run.cancellation);
            co_await preparing;
        }
    } catch (const CancelledError&) {
        fileFailure = std::current_exception();
    }
    if (!self || fileFailure)
        co_return;
    run.prepared = true;
    ++run.summarizedFiles;
    run.summarizedBytes += static_cast<std::int64_t>(input.excerpt.text.size());
    try {
        std::string summary;
        if (m_fileSummarizer) {
            auto summarizing = m_fileSummarizer(input.excerpt, run.provider, run.cancellation);
            summary = co_await summarizing;
        } else {
            auto summarizing = m_engine.summarizeFile(input.excerpt, run.provider, run.cancellation);
            summary = co_await summarizing;
        }
        if (!self)
            co_return;
        run.cancellation.throwIfCancelled();
        if (text::isBlank(summary))
            throw MeetingIntelligenceError::of(MeetingIntelligenceErrorKind::invalidOutput);
        context::ContextFileMemory fileMemory;
        fileMemory.source = input.source;
        fileMemory.fingerprint = input.fingerprint;
        fileMemory.summary = summary;
        fileMemory.updatedAt = context::dateNow();
        fileMemory.isTruncated = input.excerpt.isTruncated;
        run.working.insert_or_assign(path, std::move(fileMemory));
        ++run.state.completedFiles;
    } catch (...) {
        fileFailure = std::current_exception();
    }
}

// End of the list: the run is saved as completed, or as failed if a file failed.
QCoro::Task<> MeetingIntelligenceViewModel::finishIndexing(IndexRun& run)
{
    QPointer<MeetingIntelligenceViewModel> self(this);
    run.state.status =
        run.state.failedFiles > 0 ? context::ContextIndexStatus::failed : context::ContextIndexStatus::completed;
    run.state.currentPath.reset();
    run.state.updatedAt = context::dateNow();
    run.publish();
    {
        auto saving = saveIndexingProgress(run.memory, run.earlierOverview);
        co_await saving;
    }
    if (!self)
        co_return;
    setStatus(std::to_string(run.memory.fileSummaries.size()) + std::string(texts::summariesSavedEnd) +
              std::to_string(run.state.reusedFiles) + std::string(texts::reusedEnd));
    if (run.state.failedFiles > 0)
        setErrorMessage(std::to_string(run.state.failedFiles) + std::string(texts::filesFailedEnd) +
                        run.firstFailure.value_or(""));
    setIndexing(false);
    finishOperation();
}

// A run that ended before the end of its list: paused (cancelled, or stopped at its bound) or failed,
// and saved so, if it had shown a memory. The saves take no cancellation.
QCoro::Task<> MeetingIntelligenceViewModel::finishInterruptedIndexing(IndexRun& run, std::exception_ptr failure)
{
    using context::ContextIndexStatus;
    QPointer<MeetingIntelligenceViewModel> self(this);
    if (isCancellation(failure)) {
        if (run.published) {
            context::ContextMemory paused = *run.published;
            paused.indexState->status = ContextIndexStatus::paused;
            paused.indexState->currentPath.reset();
            std::exception_ptr saveFailure;
            try {
                auto saving = saveIndexingProgress(paused, run.earlierOverview);
                co_await saving;
            } catch (...) {
                saveFailure = std::current_exception();
            }
            if (!self)
                co_return;
            if (saveFailure)
                setErrorMessage(std::string(texts::progressSaveFailed) + describeException(saveFailure));
        }
        setStatus(std::string(run.limitReached ? texts::indexingRunLimitReached : texts::indexingPaused));
    } else {
        const std::string description = describeFailure(failure);
        if (run.published) {
            context::ContextMemory failedMemory = *run.published;
            failedMemory.indexState->status = ContextIndexStatus::failed;
            failedMemory.indexState->errorMessage = description;
            try {
                auto saving = saveIndexingProgress(failedMemory, run.earlierOverview);
                co_await saving;
            } catch (...) {
            }
            if (!self)
                co_return;
        }
        setErrorMessage(run.needsLocalModel ? description : std::string(texts::prepareContextFailed) + description);
    }
    setIndexing(false);
    finishOperation();
}

} // namespace parlune::intelligence
