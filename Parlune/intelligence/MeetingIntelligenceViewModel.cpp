/*
 * Holds the state the window shows for meeting notes and the folder library, and runs one
 * operation at a time on the main thread. An operation takes the slot with beginOperation, works
 * in a coroutine that hands disk and retrieval work to executors, and must end in finishOperation,
 * which frees the slot and starts the next queued automatic notes job. After a suspension the
 * coroutines check a QPointer to the view model before touching its members. Library edits are
 * made on a copy and shown once they are saved.
 */
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "core/Error.h"

#include "Parlune/async/Await.h"
#include "Parlune/context/ContextRetrieval.h"
#include "Parlune/context/ContextVocabulary.h"
#include "Parlune/intelligence/ContextFolderPanel.h"
#include "Parlune/async/Await.h"
#include "Parlune/intelligence/MeetingIntelligenceError.h"
#include "Parlune/intelligence/NotesTexts.h"
#include "core/Hash.h"
#include "core/Text.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMetaObject>

#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace parlune::intelligence {

namespace {

// The stored preferences are found by these keys, so changing one would orphan the values users
// already have.
constexpr std::string_view providerKey = "meetingIntelligenceProvider";
constexpr std::string_view vocabularyKey = "meetingContextVocabulary";
constexpr std::string_view vocabularyEnabledKey = "meetingContextVocabularyEnabled";

// Characters of saved context given to one notes job as background.
constexpr long long notesContextBudget = 4000;
// Notes of automatic jobs kept for the window during one run of the application, oldest dropped.
constexpr std::size_t recentAutomaticNotesLimit = 50;

// A digest line gives only the number of parts, as in "digest of 5 parts…"; otherwise both numbers
// appear, as in "part 2 of 5…".
std::string notesProgressLine(bool saved, const NotesProgress& progress)
{
    std::string line(saved ? texts::summarizingSavedLead : texts::summarizingCurrentLead);
    if (progress.digest)
        line += "digest of " + std::to_string(progress.parts) + " parts…";
    else
        line += "part " + std::to_string(progress.part) + " of " + std::to_string(progress.parts) + "…";
    return line;
}

// "Downloading the local model… 42%", the per cent whole and never rounded up to a finished download.
std::string downloadingLine(double fraction)
{
    const QLocale locale;
    // The cast truncates, so 0.426 gives 42 and 0.999 gives 99; the clamp also holds a fraction of
    // 1.0 at 99.
    const int percent = std::clamp(int(fraction * 100.0), 0, 99);
    return std::string(texts::downloadingLocalModel) + (locale.toString(percent) + locale.percent()).toStdString();
}

} // namespace

MeetingIntelligenceViewModel::MeetingIntelligenceViewModel(std::shared_ptr<PreferenceDomain> defaults,
                                                           std::shared_ptr<context::ContextMemoryStore> store,
                                                           QObject* parent)
    : MeetingIntelligenceViewModel(std::move(defaults), std::move(store), Options{}, parent)
{
}

// Preferences are read once here; afterwards the setters keep the fields and the stored values in
// step.
MeetingIntelligenceViewModel::MeetingIntelligenceViewModel(std::shared_ptr<PreferenceDomain> defaults,
                                                           std::shared_ptr<context::ContextMemoryStore> store,
                                                           Options options, QObject* parent)
    : QObject(parent), m_defaults(std::move(defaults)), m_store(std::move(store)), m_engine(std::move(options.engine)),
      m_fileSummarizer(std::move(options.fileSummarizer)), m_notesGenerator(std::move(options.notesGenerator)),
      m_chooseFolder(std::move(options.chooseFolder)), m_runLimits(options.runLimits),
      m_sessionID(context::Uuid::random())
{
    // Linux has no system language model: a new user starts on the local download, while any stored value
    // reads as before (text that is not "localModel" selects the system provider).
    if (m_defaults->contains(providerKey))
        m_provider = providerFromRawValue(m_defaults->stringValue(providerKey).value_or(""))
                         .value_or(MeetingIntelligenceProvider::systemModel);
    // A user with nothing stored gets an empty vocabulary that is switched on.
    m_vocabulary = m_defaults->stringValue(vocabularyKey).value_or("");
    m_vocabularyEnabled = m_defaults->boolValue(vocabularyEnabledKey).value_or(true);
    if (!m_chooseFolder)
        m_chooseFolder = chooseContextFolder;
    // Reports arrive through the event loop, and the engine, a member, drops the handler as it goes.
    m_engine.setDownloadProgressHandler([this](double fraction) { reportDownloadProgress(fraction); });
}

// Cancelling asks the running work to stop. Its coroutine may still resume later, finds its
// QPointer null and returns without using the dead object.
MeetingIntelligenceViewModel::~MeetingIntelligenceViewModel()
{
    if (m_operation)
        m_operation->cancel();
}

// --- Fields ---

void MeetingIntelligenceViewModel::setMemories(std::vector<context::ContextMemory> memories)
{
    // The signal goes out on every call, without comparing the old list with the new one.
    m_memories = std::move(memories);
    emit memoriesChanged();
}

void MeetingIntelligenceViewModel::setLoaded(bool value)
{
    // std::exchange stores the new value and returns the old one, so the signal is sent only on a
    // real change; the other flag setters do the same.
    if (std::exchange(m_isLoaded, value) != value)
        emit isLoadedChanged();
}

void MeetingIntelligenceViewModel::setLibraryUnreadable(bool value)
{
    // This flag shares isLoadedChanged with the loaded flag, so a listener to that signal must
    // read both.
    if (std::exchange(m_libraryUnreadable, value) != value)
        emit isLoadedChanged();
}

void MeetingIntelligenceViewModel::setBusy(bool value)
{
    if (std::exchange(m_isBusy, value) != value)
        emit isBusyChanged();
}

void MeetingIntelligenceViewModel::setStatus(std::string status)
{
    if (m_status != status) {
        m_status = std::move(status);
        emit statusChanged();
    }
}

// No message and an empty message are different values here: only nullopt counts as no error.
void MeetingIntelligenceViewModel::setErrorMessage(std::optional<std::string> message)
{
    if (m_errorMessage != message) {
        m_errorMessage = std::move(message);
        emit errorMessageChanged();
    }
}

void MeetingIntelligenceViewModel::setNotes(std::optional<MeetingNotes> notes)
{
    m_notes = std::move(notes);
    emit notesChanged();
}

// The first flag is true for any notes job; the other two tell which sort it is. All three are set
// together so that they describe the same job.
void MeetingIntelligenceViewModel::setPreparing(bool notes, bool automatic, bool saved)
{
    if (std::exchange(m_isPreparingNotes, notes) != notes)
        emit isPreparingNotesChanged();
    if (std::exchange(m_isPreparingAutomaticNotes, automatic) != automatic) {
        emit isPreparingAutomaticNotesChanged();
        // automaticNotesBacklog counts the running automatic job, so a change of this flag changes
        // the backlog although the queue itself has not moved.
        emit automaticNotesQueueChanged();
    }
    if (std::exchange(m_isPreparingSavedNotes, saved) != saved)
        emit isPreparingSavedNotesChanged();
}

void MeetingIntelligenceViewModel::setIndexing(bool value)
{
    if (std::exchange(m_isIndexing, value) != value)
        emit isIndexingChanged();
}

void MeetingIntelligenceViewModel::setProvider(MeetingIntelligenceProvider provider)
{
    // Stored before the comparison, so that picking the provider already in use still records it
    // as the user's choice; the constructor treats a missing key differently from a stored one.
    m_defaults->set(providerKey, std::string(rawValue(provider)));
    if (std::exchange(m_provider, provider) == provider)
        return;
    // The footer's last result ("… is ready", "Cancelled") spoke of the former provider.
    if (!m_isBusy)
        setStatus({});
    emit providerChanged();
}

void MeetingIntelligenceViewModel::setVocabulary(std::string vocabulary)
{
    m_defaults->set(vocabularyKey, vocabulary);
    if (m_vocabulary != vocabulary) {
        m_vocabulary = std::move(vocabulary);
        emit vocabularyChanged();
    }
}

void MeetingIntelligenceViewModel::setVocabularyEnabled(bool enabled)
{
    m_defaults->set(vocabularyEnabledKey, enabled);
    if (std::exchange(m_vocabularyEnabled, enabled) != enabled)
        emit vocabularyEnabledChanged();
}

// Counts waiting jobs and the one running: two in the queue and one in progress give 3. Zero is
// what lets the waiters resume.
int MeetingIntelligenceViewModel::automaticNotesBacklog() const
{
    return static_cast<int>(m_automaticNotesQueue.size()) + (m_isPreparingAutomaticNotes ? 1 : 0);
}

void MeetingIntelligenceViewModel::setDownloadProgress(std::optional<double> fraction)
{
    if (m_downloadProgress != fraction) {
        m_downloadProgress = fraction;
        emit downloadProgressChanged();
    }
}

// An invalid QVariant stands for no download in progress, which differs from a download at 0.
QVariant MeetingIntelligenceViewModel::downloadProgressValue() const
{
    return m_downloadProgress ? QVariant(*m_downloadProgress) : QVariant();
}

QVariant MeetingIntelligenceViewModel::errorMessageValue() const
{
    return m_errorMessage ? QVariant(QString::fromStdString(*m_errorMessage)) : QVariant();
}

void MeetingIntelligenceViewModel::setErrorMessageValue(const QVariant& value)
{
    if (value.isNull())
        setErrorMessage(std::nullopt);
    else
        setErrorMessage(value.toString().toStdString());
}

QString MeetingIntelligenceViewModel::providerRawValue() const
{
    // The size is passed along because a string_view need not end in a zero byte.
    return QString::fromUtf8(rawValue(m_provider).data(), static_cast<qsizetype>(rawValue(m_provider).size()));
}

void MeetingIntelligenceViewModel::setProviderRawValue(const QString& raw)
{
    // Unknown text is ignored and the provider stays as it is, whereas unknown text in the
    // preferences selects the system provider at construction.
    if (auto provider = providerFromRawValue(raw.toStdString()))
        setProvider(*provider);
}

// --- The operation slot ---

CancellationToken MeetingIntelligenceViewModel::beginOperation()
{
    // The caller must have checked that nothing is running, since the slot's previous token is
    // overwritten. One copy of the token stays in the slot for cancelOperation and the other goes
    // to the work.
    setBusy(true);
    CancellationToken token;
    m_operation = token;
    return token;
}

// The order matters: the slot must be free before the next automatic job starts, because that job
// refuses a busy slot and puts its own token there. Resetting the token afterwards would leave the
// new job without a way to be cancelled.
void MeetingIntelligenceViewModel::finishOperation()
{
    setBusy(false);
    m_operation.reset();
    setDownloadProgress(std::nullopt);
    // An error message takes the place of the status line, so the two do not tell of the same
    // failure twice.
    if (m_errorMessage)
        setStatus({});
    startNextAutomaticNotesJob();
    resumeAutomaticNotesWaiters();
}

// This only asks for the stop. The view model stays busy until the operation's coroutine notices
// the token and reaches finishOperation.
void MeetingIntelligenceViewModel::cancelOperation()
{
    if (m_operation)
        m_operation->cancel();
    // Only a running operation reports its cancellation; idle, there is nothing to cancel.
    if (!m_isBusy)
        return;
    // Indexing says it is pausing because its progress is saved and a later run can continue it.
    setStatus(std::string(m_isIndexing ? texts::pausingIndexing : texts::cancelling));
}

// --- The library ---

QCoro::Task<> MeetingIntelligenceViewModel::loadContexts()
{
    // Callers that arrive during a load share it. Returning does not mean success: after a failed
    // load m_isLoaded is still false, and the next call tries again.
    if (m_isLoaded)
        co_return;
    std::shared_ptr<LibraryLoad> load = m_loadTask;
    if (!load) {
        load = std::make_shared<LibraryLoad>();
        m_loadTask = load;
        // A QCoro task starts at once and runs on after its handle is dropped, so the result can
        // be ignored.
        loadLibrary(load);
    }
    // The loop touches only the shared load object, never the view model, so it can finish even if
    // the view model is destroyed meanwhile.
    while (!load->done) {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(1));
        co_await pause;
    }
}

// Holds the load by shared pointer so that every way out can set done; an exit that left it false
// would keep the callers of loadContexts polling for ever.
QCoro::Task<> MeetingIntelligenceViewModel::loadLibrary(std::shared_ptr<LibraryLoad> load)
{
    QPointer<MeetingIntelligenceViewModel> self(this);
    std::exception_ptr failure;
    std::vector<context::ContextMemory> memories;
    try {
        auto job = [store = m_store] { return store->loadNow(); };
        memories = co_await async::onExecutor(m_store->executor(), job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        load->done = true;
        co_return;
    }
    if (!failure) {
        const bool repaired = context::repairInterruptedRuns(memories);
        setMemories(memories);
        // The repaired library is already shown when it is written back. If that write fails, the
        // whole load counts as failed and m_isLoaded stays false.
        if (repaired) {
            try {
                auto job = [store = m_store, memories] { store->saveNow(memories); };
                co_await async::onExecutor(m_store->executor(), job);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self) {
                load->done = true;
                co_return;
            }
        }
        if (!failure) {
            // A library read after an earlier load could not read it: that failure is over.
            if (m_errorMessage && m_errorMessage->starts_with(texts::readContextFailed))
                setErrorMessage(std::nullopt);
            // Only the first failed run in library order is reported, since there is a single
            // error line.
            for (const auto& memory : m_memories) {
                if (memory.indexState && memory.indexState->status == context::ContextIndexStatus::failed) {
                    setErrorMessage(std::string(texts::failedRunLead) + memory.name + std::string(texts::failedRunEnd) +
                                    memory.indexState->errorMessage.value_or(""));
                    break;
                }
            }
            setLibraryUnreadable(false);
            setLoaded(true);
        }
    }
    if (failure) {
        // A later successful load recognises this message by its lead and clears it, so the lead
        // must stay at the front.
        setErrorMessage(std::string(texts::readContextFailed) + describeException(failure));
        setLibraryUnreadable(true);
    }
    // Set last, when the fields have their final values, because waiting callers read them as soon
    // as they see it.
    load->done = true;
    if (m_loadTask == load)
        m_loadTask.reset();
}

std::vector<context::ContextMemory> MeetingIntelligenceViewModel::enabledMemories() const
{
    std::vector<context::ContextMemory> out;
    for (const auto& memory : m_memories)
        if (memory.isEnabled)
            out.push_back(memory);
    return out;
}

void MeetingIntelligenceViewModel::setMemoryEnabled(const context::Uuid& id, bool enabled)
{
    if (m_isBusy)
        return;
    // The edit is made on a copy; the list in use changes only when runSave has written it.
    auto copy = m_memories;
    auto it = std::find_if(copy.begin(), copy.end(), [&](const auto& m) { return m.id == id; });
    if (it == copy.end())
        return;
    it->isEnabled = enabled;
    saveContexts(std::move(copy));
}

void MeetingIntelligenceViewModel::removeMemory(const context::Uuid& id)
{
    if (m_isBusy)
        return;
    auto copy = m_memories;
    // An unknown id removes nothing but still leads to a save, unlike in setMemoryEnabled.
    std::erase_if(copy, [&](const auto& m) { return m.id == id; });
    saveContexts(std::move(copy));
}

// Takes the slot without testing it, so callers must have checked m_isBusy first.
void MeetingIntelligenceViewModel::saveContexts(std::vector<context::ContextMemory> memories)
{
    const CancellationToken token = beginOperation();
    setErrorMessage(std::nullopt);
    setStatus(std::string(texts::savingContext));
    runSave(std::move(memories), token);
}

// The token is left unnamed: a save that has begun runs to its end and reports its result even
// after a cancel.
QCoro::Task<> MeetingIntelligenceViewModel::runSave(std::vector<context::ContextMemory> memories, CancellationToken)
{
    QPointer<MeetingIntelligenceViewModel> self(this);
    std::exception_ptr failure;
    try {
        auto job = [store = m_store, memories] { store->saveNow(memories); };
        co_await async::onExecutor(m_store->executor(), job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        setErrorMessage(std::string(texts::saveContextFailed) + describeException(failure));
    } else {
        // Replaced only after the write succeeded, so a failed save leaves the window showing the
        // former library.
        setMemories(std::move(memories));
        setStatus(std::string(texts::contextSaved));
    }
    finishOperation();
}

// Hashes one line of id, update time and summary for each enabled memory, in library order.
// Switching a folder on or off, or indexing it again, therefore changes the result and makes
// existing notes count as out of date.
std::string MeetingIntelligenceViewModel::contextFingerprint() const
{
    std::string lines;
    bool first = true;
    for (const auto& memory : m_memories) {
        if (!memory.isEnabled)
            continue;
        if (!first)
            lines += "\n";
        first = false;
        lines += memory.id.toString() + "|" + shortestSeconds(memory.updatedAt + context::unixSecondsAt2001) + "|" +
                 memory.summary;
    }
    return sha256Hex(lines);
}

// An empty list can mean that the vocabulary is off, the call was cancelled or the view model is
// gone. A failed library load does not stop it: the terms are then drawn from whatever memories
// are held.
QCoro::Task<std::vector<std::string>>
MeetingIntelligenceViewModel::vocabularyForNextRecording(std::string transcriptText, CancellationToken cancellation)
{
    // Copied before the first suspension, so an edit made while the library loads does not affect
    // this call.
    const std::string vocabulary = m_vocabulary;
    if (!m_vocabularyEnabled || cancellation.isCancelled())
        co_return std::vector<std::string>{};
    QPointer<MeetingIntelligenceViewModel> self(this);
    auto loading = loadContexts();
    co_await loading;
    if (!self || cancellation.isCancelled())
        co_return std::vector<std::string>{};
    auto job = [vocabulary, memories = m_memories, transcriptText, cancellation] {
        return context::vocabulary::vocabularyTerms(vocabulary, memories, transcriptText, true, cancellation);
    };
    std::vector<std::string> terms = co_await async::onExecutor(m_background, job);
    if (cancellation.isCancelled())
        co_return std::vector<std::string>{};
    co_return terms;
}

// The new id keeps a job of the former session from showing its notes here, as runNotesJob
// compares the ids. Only a notes job the user started for the current session is cancelled;
// automatic jobs and saved conversations run on.
void MeetingIntelligenceViewModel::startNewSession()
{
    m_sessionID = context::Uuid::random();
    setNotes(std::nullopt);
    if (m_isPreparingNotes && !m_isPreparingAutomaticNotes && !m_isPreparingSavedNotes && m_operation)
        m_operation->cancel();
}

// --- Provider preparation ---

void MeetingIntelligenceViewModel::prepareProvider()
{
    if (m_isBusy)
        return;
    const CancellationToken token = beginOperation();
    setErrorMessage(std::nullopt);
    setStatus(std::string(m_provider == MeetingIntelligenceProvider::localModel ? texts::loadingLocalModel
                                                                                : texts::checkingSystemModel));
    // The provider is passed by value because the user may select another one while this one is
    // being prepared.
    runPrepare(m_provider, token);
}

QCoro::Task<> MeetingIntelligenceViewModel::runPrepare(MeetingIntelligenceProvider provider,
                                                       CancellationToken cancellation)
{
    QPointer<MeetingIntelligenceViewModel> self(this);
    std::exception_ptr failure;
    try {
        auto preparing = m_engine.prepare(provider, cancellation);
        co_await preparing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // A cancel can arrive just as the preparation succeeds; that too is reported as cancelled, not
    // as ready.
    if ((!failure && cancellation.isCancelled()) || (failure && isCancellation(failure)))
        setStatus(std::string(texts::cancelled));
    else if (failure)
        setErrorMessage(describeFailure(failure));
    else
        setStatus(std::string(displayName(provider)) + std::string(texts::providerReadyEnd));
    finishOperation();
}

// Whichever operation waits for the local model (preparing it, a notes job, indexing) shows how far
// its download has come; once the files are in, the line says the model is being loaded.
void MeetingIntelligenceViewModel::reportDownloadProgress(double fraction)
{
    // Reports come through the event loop and may be late. Dropping them when idle or cancelled
    // keeps them from overwriting the final or the cancelling line.
    if (!m_isBusy || (m_operation && m_operation->isCancelled()))
        return;
    if (fraction < 1.0) {
        setDownloadProgress(fraction);
        setStatus(downloadingLine(fraction));
    } else {
        setDownloadProgress(std::nullopt);
        setStatus(std::string(texts::loadingDownloadedModel));
    }
}

void MeetingIntelligenceViewModel::addContextFolder()
{
    if (m_isBusy || !m_isLoaded)
        return;
    // No folder chosen means nothing happens. indexFolder repeats the checks above, in case the
    // state changed during the choice.
    if (auto folder = m_chooseFolder())
        indexFolder(*folder, std::nullopt);
}

// --- Notes jobs ---

NotesContext MeetingIntelligenceViewModel::makeNotesContext() const
{
    // Memories, fingerprint and references are taken in one go so that they agree. The memories
    // include disabled ones; the other two cover enabled ones only.
    NotesContext context;
    context.memories = m_memories;
    context.fingerprint = contextFingerprint();
    for (const auto& memory : m_memories)
        if (memory.isEnabled)
            context.references.push_back({memory.name, memory.folderPath, memory.updatedAt});
    return context;
}

void MeetingIntelligenceViewModel::generateNotes(const MeetingTranscriptSnapshot& snapshot, bool automatically,
                                                 Completion completion)
{
    // With no segments there is nothing to summarise, and the completion is not called.
    if (snapshot.segmentCount < 1)
        return;
    if (automatically) {
        // The pair is recorded on submission, not on success, so the same transcript in the same
        // session is not queued again even if its first job failed.
        if (!m_submittedAutomaticNotes.insert({m_sessionID, snapshot.fingerprint}).second)
            return;
    } else if (m_isBusy || !m_isLoaded) {
        return;
    }
    NotesJob job;
    job.snapshot = snapshot;
    job.sessionID = m_sessionID;
    job.provider = m_provider;
    // A job submitted after loading keeps the library as it was at that moment, however long it
    // queues. One submitted earlier has no context yet, and runNotesJob builds it once the library
    // is there.
    if (m_isLoaded)
        job.context = makeNotesContext();
    job.automatically = automatically;
    job.target = NotesJob::Target::currentSession;
    job.completion = std::move(completion);
    if (!automatically) {
        startNotesJob(std::move(job));
        return;
    }
    // Automatic jobs always pass through the queue; when nothing is running, the call below starts
    // the front one at once.
    m_automaticNotesQueue.push_back(std::move(job));
    emit automaticNotesQueueChanged();
    startNextAutomaticNotesJob();
}

void MeetingIntelligenceViewModel::generateSavedConversationNotes(const MeetingTranscriptSnapshot& snapshot,
                                                                  Completion completion)
{
    if (snapshot.segmentCount < 1 || m_isBusy || !m_isLoaded)
        return;
    NotesJob job;
    job.snapshot = snapshot;
    job.sessionID = m_sessionID;
    job.provider = m_provider;
    job.context = makeNotesContext();
    job.automatically = false;
    job.target = NotesJob::Target::savedConversation;
    job.completion = std::move(completion);
    startNotesJob(std::move(job));
}

// Both fingerprints must match: the same transcript with a changed library no longer counts as
// current.
bool MeetingIntelligenceViewModel::notesAreCurrent(const std::string& transcriptFingerprint) const
{
    return m_notes && m_notes->transcriptFingerprint == transcriptFingerprint &&
           m_notes->contextFingerprint == contextFingerprint();
}

// An injected notes generator takes the engine's place, so such a job needs no model on disk.
bool MeetingIntelligenceViewModel::needsLocalModelDownload(const NotesJob& job) const
{
    return job.provider == MeetingIntelligenceProvider::localModel && !m_notesGenerator &&
           !m_engine.isLocalModelDownloaded();
}

// Drops jobs that lack their model until one can start or the queue is empty. With a local-model
// job ahead of a system-model job and no model on disk, the first is dropped and the second
// starts, which also clears the banner the first one set. A dropped job's completion is not
// called.
void MeetingIntelligenceViewModel::startNextAutomaticNotesJob()
{
    while (!m_isBusy && !m_automaticNotesQueue.empty()) {
        NotesJob job = std::move(m_automaticNotesQueue.front());
        m_automaticNotesQueue.pop_front();
        // The backlog dips by one here; setPreparing announces it again when the job starts.
        emit automaticNotesQueueChanged();
        if (!needsLocalModelDownload(job)) {
            startNotesJob(std::move(job));
            return;
        }
        // A recording's stop never starts the notes model's download of several gigabytes: the job
        // ends here, its transcript stays as saved, and the user downloads the model on purpose.
        // The banner says so; the footer goes back to its resting line rather than repeat it.
        setErrorMessage(std::string(texts::automaticNotesNeedLocalModel));
        setStatus({});
    }
    resumeAutomaticNotesWaiters();
}

void MeetingIntelligenceViewModel::startNotesJob(NotesJob job)
{
    const CancellationToken token = beginOperation();
    // An automatic job leaves earlier errors in place, except the line of one that lacked the model.
    if (!job.automatically || m_errorMessage == texts::automaticNotesNeedLocalModel)
        setErrorMessage(std::nullopt);
    const bool saved = job.target == NotesJob::Target::savedConversation;
    setStatus(std::string(saved ? texts::summarizingSaved : texts::summarizingCurrent));
    setPreparing(true, job.automatically, saved);
    // Progress reports carry this number, so one still queued from job 4 is ignored once job 5 is
    // running.
    ++m_notesJobNumber;
    runNotesJob(std::move(job), token);
}

// Runs a job in four steps: wait for the library, gather background from it, generate the text,
// then file the notes by target. The completion is called only when notes were made; a failure or
// cancellation shows in the status or error line.
QCoro::Task<> MeetingIntelligenceViewModel::runNotesJob(NotesJob job, CancellationToken cancellation)
{
    QPointer<MeetingIntelligenceViewModel> self(this);
    std::exception_ptr failure;
    try {
        // Only automatic jobs can arrive here before the library is loaded, as the other requests
        // are refused until then.
        if (!m_isLoaded) {
            auto loading = loadContexts();
            co_await loading;
            if (!self)
                co_return;
        }
        cancellation.throwIfCancelled();
        // The load failed and loadLibrary has already set the error, so the job ends without a
        // message of its own.
        if (!m_isLoaded) {
            finishNotesJob();
            co_return;
        }
        const NotesContext context = job.context ? *job.context : makeNotesContext();
        // The retrieval runs to its end even when the job is cancelled meanwhile.
        auto retrieve = [text = job.snapshot.text, memories = context.memories] {
            std::vector<context::Uuid> offered;
            std::string block = context::retrieval::contextBlock(text, memories, notesContextBudget, {}, &offered);
            return std::make_pair(std::move(block), std::move(offered));
        };
        // The retrieval works on copies, because the main thread may replace the library while it
        // runs.
        const auto [contextText, offered] = co_await async::onExecutor(m_background, retrieve);
        if (!self)
            co_return;
        cancellation.throwIfCancelled();

        const std::string transcript = job.snapshot.text;
        const MeetingIntelligenceProvider provider = job.provider;
        std::string notesText;
        if (m_notesGenerator) {
            auto generating = m_notesGenerator(transcript, contextText, provider, cancellation);
            notesText = co_await generating;
        } else {
            // Called on the engine's thread: the status changes on the main thread, while this job runs.
            auto progress = [self, number = m_notesJobNumber](const NotesProgress& where) {
                // Queued on the application object because the view model may be gone by then; the
                // pointer is tested on the main thread, where the view model lives.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, number, where] {
                        if (self)
                            self->reportNotesProgress(number, where);
                    },
                    Qt::QueuedConnection);
            };
            auto generating = m_engine.meetingNotes(transcript, contextText, provider, cancellation, progress);
            notesText = co_await generating;
        }
        if (!self)
            co_return;
        // Text that arrives after a cancel is discarded here, before anything is stored.
        cancellation.throwIfCancelled();
        if (text::isBlank(notesText))
            throw MeetingIntelligenceError::of(MeetingIntelligenceErrorKind::invalidOutput);

        MeetingNotes notes;
        notes.markdown = notesText;
        notes.provider = job.provider;
        notes.createdAt = context::dateNow();
        notes.transcriptFingerprint = job.snapshot.fingerprint;
        // This is the fingerprint of the context the job used, so a library changed during the job
        // makes the notes out of date straight away.
        notes.contextFingerprint = context.fingerprint;
        notes.segmentCount = job.snapshot.segmentCount;
        // Only the folders whose summaries the background holds are cited, in the library's order.
        for (const auto& memory : context.memories)
            if (memory.isEnabled && std::find(offered.begin(), offered.end(), memory.id) != offered.end())
                notes.references.push_back({memory.name, memory.folderPath, memory.updatedAt});

        if (job.target == NotesJob::Target::savedConversation) {
            // Keyed by transcript, so summarising the same saved conversation again replaces its
            // earlier notes.
            m_recentSavedNotes[notes.transcriptFingerprint] = notes;
            emit recentSavedNotesChanged();
        } else if (job.sessionID == m_sessionID) {
            setNotes(notes);
        }
        if (job.automatically) {
            // Each transcript keeps one entry, and the newest stands last. A 51st entry pushes out
            // the one at the front.
            std::erase_if(m_recentAutomaticNotes, [&](const MeetingNotes& n) {
                return n.transcriptFingerprint == notes.transcriptFingerprint;
            });
            m_recentAutomaticNotes.push_back(notes);
            if (m_recentAutomaticNotes.size() > recentAutomaticNotesLimit)
                m_recentAutomaticNotes.erase(m_recentAutomaticNotes.begin());
            emit recentAutomaticNotesChanged();
        }
        setStatus(std::string(texts::notesReady));
        if (job.completion)
            job.completion(notes);
        // The completion is the caller's code and may have destroyed the view model, hence the new
        // check.
        if (self)
            finishNotesJob();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (isCancellation(failure))
        setStatus(std::string(texts::cancelled));
    else
        setErrorMessage(std::string(texts::summarizeFailed) + describeFailure(failure));
    finishNotesJob();
}

void MeetingIntelligenceViewModel::reportNotesProgress(std::uint64_t job, const NotesProgress& progress)
{
    // A report counts only if it belongs to the running job and that job is not being cancelled.
    if (job != m_notesJobNumber || !m_isPreparingNotes || (m_operation && m_operation->isCancelled()))
        return;
    setStatus(notesProgressLine(m_isPreparingSavedNotes, progress));
}

void MeetingIntelligenceViewModel::finishNotesJob()
{
    // The flags must fall before finishOperation, which may start the next job and set them anew;
    // clearing them later would wipe that job's flags. The waiters also need the automatic flag
    // down to see a backlog of zero.
    setPreparing(false, false, false);
    finishOperation();
}

void MeetingIntelligenceViewModel::resumeAutomaticNotesWaiters()
{
    if (automaticNotesBacklog() != 0)
        return;
    // The list is swapped out before the calls, so a waiter that registers again joins a fresh
    // list and does not disturb this loop.
    auto waiters = std::exchange(m_automaticNotesWaiters, {});
    for (auto& waiter : waiters)
        waiter();
}

} // namespace parlune::intelligence
