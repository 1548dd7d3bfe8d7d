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

struct MeetingIntelligenceViewModel::IndexRun {
    std::optional<context::ContextMemory> published;
    std::optional<context::ContextMemory> earlierOverview;
    context::ContextMemory memory;
    std::int64_t reused = 0;
    std::int64_t failed = 0;
    std::optional<std::string> firstFailure;
    std::int64_t summarizedFiles = 0;
    std::int64_t summarizedBytes = 0;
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
    using context::ContextIndexStatus;
    QPointer<MeetingIntelligenceViewModel> self(this);
    IndexRun run;
    std::exception_ptr failure;
    bool limitReached = false;
    bool needsLocalModel = false;
    try {
        // Scan.
        context::ContextFolderManifest manifest;
        if (existing) {
            auto job = [memory = *existing, cancellation] {
                return context::refreshContextFolder(memory, cancellation);
            };
            manifest = co_await async::onExecutor(m_store->executor(), job);
        } else {
            auto job = [folderPath, cancellation] { return context::scanContextFolder(folderPath, cancellation); };
            manifest = co_await async::onExecutor(m_store->executor(), job);
        }
        if (!self)
            co_return;
        cancellation.throwIfCancelled();

        // The memory this run continues.
        std::optional<context::ContextMemory> candidate = existing;
        if (!candidate) {
            auto it = std::find_if(m_memories.begin(), m_memories.end(),
                                   [&](const auto& m) { return m.folderPath == manifest.folderPath; });
            if (it != m_memories.end())
                candidate = *it;
        }
        if (candidate && !candidate->indexState && candidate->fileSummaries.empty() && !candidate->summary.empty() &&
            !manifest.sources.empty())
            run.earlierOverview = candidate;
        if (manifest.sources.empty() && !candidate) {
            setErrorMessage(std::string(texts::noDocuments) + context::summaryText(manifest.report));
            setIndexing(false);
            finishOperation();
            co_return;
        }

        // Merge.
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
        std::map<std::string, context::ContextFileMemory> earlier, working;
        if (candidate)
            for (const auto& summary : candidate->fileSummaries)
                earlier.insert_or_assign(summary.source.relativePath, summary);
        for (const auto& source : manifest.sources)
            if (auto it = earlier.find(source.relativePath); it != earlier.end() && it->second.source == source)
                working.insert_or_assign(source.relativePath, it->second);
        context::ContextIndexState state;
        state.status = ContextIndexStatus::indexing;
        state.totalFiles = static_cast<std::int64_t>(manifest.sources.size());
        state.updatedAt = context::dateNow();
        memory.indexState = state;
        rebuildMemoryOverview(memory, working);
        run.published = memory;
        {
            auto saving = saveIndexingProgress(memory, run.earlierOverview);
            co_await saving;
        }
        if (!self)
            co_return;

        bool prepared = static_cast<bool>(m_fileSummarizer);
        const std::int64_t n = static_cast<std::int64_t>(manifest.sources.size());
        for (std::int64_t k = 1; k <= n; ++k) {
            const context::ContextSource source = manifest.sources[static_cast<std::size_t>(k - 1)];
            const std::string& path = source.relativePath;
            cancellation.throwIfCancelled();
            state.currentPath = path;
            setStatus(std::string(texts::indexingLead) + std::to_string(k) + " of " + std::to_string(n) + ": " + path);

            std::exception_ptr fileFailure;
            std::optional<context::ContextFileInput> input;
            try {
                auto job = [source, memory, cancellation] {
                    return context::readContextFileInput(source, memory, cancellation);
                };
                input = co_await async::onExecutor(m_store->executor(), job);
            } catch (...) {
                fileFailure = std::current_exception();
            }
            if (!self)
                co_return;
            if (!fileFailure && !input) {
                working.erase(path);
                ++state.skippedFiles;
            } else if (!fileFailure) {
                memory.sources[static_cast<std::size_t>(k - 1)] = input->source;
                auto previous = earlier.find(path);
                if (previous != earlier.end() && previous->second.fingerprint == input->fingerprint) {
                    context::ContextFileMemory reusedSummary = previous->second;
                    reusedSummary.source = input->source;
                    working.insert_or_assign(path, reusedSummary);
                    ++state.reusedFiles;
                    ++state.completedFiles;
                } else if (run.summarizedFiles >= m_runLimits.maxSummarizedFiles ||
                           run.summarizedBytes + static_cast<std::int64_t>(input->excerpt.text.size()) >
                               m_runLimits.maxSummarizedBytes) {
                    // The run's bound: it stops as a pause would, and Resume continues from here.
                    limitReached = true;
                    memory.indexState = state;
                    rebuildMemoryOverview(memory, working);
                    run.published = memory;
                    throw CancelledError();
                } else {
                    if (working.erase(path) > 0) {
                        memory.indexState = state;
                        rebuildMemoryOverview(memory, working);
                        run.published = memory;
                        replaceMemory(memory);
                    }
                    // Indexing never starts the local model's download of several gigabytes on its
                    // own: the run ends as failed, and the user downloads the model on purpose.
                    if (!prepared && provider == MeetingIntelligenceProvider::localModel &&
                        !m_engine.isLocalModelDownloaded()) {
                        needsLocalModel = true;
                        throw Error(std::string(texts::indexingNeedsLocalModel));
                    }
                    try {
                        if (!prepared) {
                            auto preparing = m_engine.prepare(provider, cancellation);
                            co_await preparing;
                        }
                    } catch (const CancelledError&) {
                        fileFailure = std::current_exception();
                    }
                    if (!self)
                        co_return;
                    if (!fileFailure) {
                        prepared = true;
                        ++run.summarizedFiles;
                        run.summarizedBytes += static_cast<std::int64_t>(input->excerpt.text.size());
                        try {
                            std::string summary;
                            if (m_fileSummarizer) {
                                auto summarizing = m_fileSummarizer(input->excerpt, provider, cancellation);
                                summary = co_await summarizing;
                            } else {
                                auto summarizing = m_engine.summarizeFile(input->excerpt, provider, cancellation);
                                summary = co_await summarizing;
                            }
                            if (!self)
                                co_return;
                            cancellation.throwIfCancelled();
                            if (text::isBlank(summary))
                                throw MeetingIntelligenceError::of(MeetingIntelligenceErrorKind::invalidOutput);
                            context::ContextFileMemory fileMemory;
                            fileMemory.source = input->source;
                            fileMemory.fingerprint = input->fingerprint;
                            fileMemory.summary = summary;
                            fileMemory.updatedAt = context::dateNow();
                            fileMemory.isTruncated = input->excerpt.isTruncated;
                            working.insert_or_assign(path, std::move(fileMemory));
                            ++state.completedFiles;
                        } catch (...) {
                            fileFailure = std::current_exception();
                        }
                        if (!self)
                            co_return;
                    }
                }
            }
            if (fileFailure) {
                if (isCancellation(fileFailure)) {
                    memory.indexState = state;
                    rebuildMemoryOverview(memory, working);
                    run.published = memory;
                    std::rethrow_exception(fileFailure);
                }
                ++state.failedFiles;
                if (!run.firstFailure) {
                    run.firstFailure = describeException(fileFailure);
                    state.errorMessage = run.firstFailure;
                }
            }

            // After every file.
            state.updatedAt = context::dateNow();
            memory.indexState = state;
            memory.report.skippedEntries = manifest.report.skippedEntries + state.skippedFiles;
            rebuildMemoryOverview(memory, working);
            run.published = memory;
            if (earlier.contains(path) && !working.contains(path))
                replaceMemory(memory);
            if (k % saveEvery == 0) {
                auto saving = saveIndexingProgress(memory, run.earlierOverview);
                co_await saving;
                if (!self)
                    co_return;
            }
            auto pause = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await pause;
            if (!self)
                co_return;
        }

        // End of the list.
        run.reused = state.reusedFiles;
        run.failed = state.failedFiles;
        state.status = run.failed > 0 ? ContextIndexStatus::failed : ContextIndexStatus::completed;
        state.currentPath.reset();
        state.updatedAt = context::dateNow();
        memory.indexState = state;
        rebuildMemoryOverview(memory, working);
        run.published = memory;
        {
            auto saving = saveIndexingProgress(memory, run.earlierOverview);
            co_await saving;
        }
        if (!self)
            co_return;
        finishIndexing(run);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    // The run's error handling.
    if (isCancellation(failure)) {
        if (run.published) {
            context::ContextMemory paused = *run.published;
            paused.indexState->status = ContextIndexStatus::paused;
            paused.indexState->currentPath.reset();
            // The pause is saved whatever the run's cancellation: the saves take no cancellation.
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
        setStatus(std::string(limitReached ? texts::indexingRunLimitReached : texts::indexingPaused));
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
        setErrorMessage(needsLocalModel ? description : std::string(texts::prepareContextFailed) + description);
    }
    setIndexing(false);
    finishOperation();
}

void MeetingIntelligenceViewModel::finishIndexing(IndexRun& run)
{
    setStatus(std::to_string(run.memory.fileSummaries.size()) + std::string(texts::summariesSavedEnd) +
              std::to_string(run.reused) + std::string(texts::reusedEnd));
    if (run.failed > 0)
        setErrorMessage(std::to_string(run.failed) + std::string(texts::filesFailedEnd) +
                        run.firstFailure.value_or(""));
    setIndexing(false);
    finishOperation();
}

} // namespace parlune::intelligence
