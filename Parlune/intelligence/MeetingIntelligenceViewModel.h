#pragma once

// The observable model behind everything the application does with meeting intelligence: the
// context library, the notes provider, the recognition vocabulary, the generated notes, a status
// line and an error message. It runs at most one long operation at a time (folder indexing, saving
// the library, preparing the provider or one notes job); automatic notes requests that find it busy
// wait in a first-in-first-out queue. Main thread only.

#include "Parlune/context/ContextLibrary.h"
#include "Parlune/context/FileReading.h"
#include "Parlune/context/FolderScan.h"
#include "Parlune/intelligence/MeetingIntelligenceEngine.h"
#include "Parlune/intelligence/MeetingNotes.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "core/Cancellation.h"
#include "core/SerialExecutor.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace parlune::intelligence {

struct AutomaticNotesKey {
    context::Uuid sessionID;
    std::string transcriptFingerprint;
    auto operator<=>(const AutomaticNotesKey& o) const
    {
        if (auto c = sessionID.bytes <=> o.sessionID.bytes; c != 0)
            return c;
        return transcriptFingerprint <=> o.transcriptFingerprint;
    }
    bool operator==(const AutomaticNotesKey&) const = default;
};

struct NotesContext {
    std::vector<context::ContextMemory> memories;
    std::string fingerprint;
    std::vector<MeetingNotes::Reference> references;
};

struct NotesJob {
    enum class Target { currentSession, savedConversation };
    MeetingTranscriptSnapshot snapshot;
    context::Uuid sessionID;
    MeetingIntelligenceProvider provider = MeetingIntelligenceProvider::systemModel;
    std::optional<NotesContext> context;
    bool automatically = false;
    Target target = Target::currentSession;
    std::function<void(const MeetingNotes&)> completion;
};

class MeetingIntelligenceViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application creates the one notes model")
    Q_PROPERTY(bool isLoaded READ isLoaded NOTIFY isLoadedChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(QString status READ statusText NOTIFY statusChanged)
    // Null when there is no error.
    Q_PROPERTY(QVariant errorMessage READ errorMessageValue WRITE setErrorMessageValue NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isPreparingNotes READ isPreparingNotes NOTIFY isPreparingNotesChanged)
    Q_PROPERTY(bool isPreparingAutomaticNotes READ isPreparingAutomaticNotes NOTIFY isPreparingAutomaticNotesChanged)
    Q_PROPERTY(bool isPreparingSavedNotes READ isPreparingSavedNotes NOTIFY isPreparingSavedNotesChanged)
    Q_PROPERTY(bool isIndexing READ isIndexing NOTIFY isIndexingChanged)
    Q_PROPERTY(QString provider READ providerRawValue WRITE setProviderRawValue NOTIFY providerChanged)
    Q_PROPERTY(QString vocabulary READ vocabularyText WRITE setVocabularyText NOTIFY vocabularyChanged)
    Q_PROPERTY(bool vocabularyEnabled READ vocabularyEnabled WRITE setVocabularyEnabled NOTIFY vocabularyEnabledChanged)
    Q_PROPERTY(int automaticNotesBacklog READ automaticNotesBacklog NOTIFY automaticNotesQueueChanged)
    // The local model's download, 0 to 1, while the running operation waits for it; null otherwise.
    Q_PROPERTY(QVariant downloadProgress READ downloadProgressValue NOTIFY downloadProgressChanged)

public:
    using Completion = std::function<void(const MeetingNotes&)>;
    using NotesGenerator =
        std::function<QCoro::Task<std::string>(std::string transcript, std::string contextText,
                                               MeetingIntelligenceProvider provider, CancellationToken cancellation)>;
    using FileSummarizer = std::function<QCoro::Task<std::string>(
        context::ContextExcerpt excerpt, MeetingIntelligenceProvider provider, CancellationToken cancellation)>;
    // The folder the user chose in the open panel, or none when the panel was closed.
    using FolderChooser = std::function<std::optional<std::string>()>;

    // Bounds of one indexing run on new summaries: reaching one pauses the run, and Resume goes on.
    struct IndexRunLimits {
        std::int64_t maxSummarizedFiles = 1000;
        std::int64_t maxSummarizedBytes = 32LL * 1024 * 1024; // excerpt text handed to the summarizer
    };

    struct Options {
        NotesGenerator notesGenerator; // set: stands in for the engine's notes and for its model
        FileSummarizer fileSummarizer;
        MeetingIntelligenceEngine::Options engine;
        FolderChooser chooseFolder; // empty: the open panel
        IndexRunLimits runLimits;
    };

    MeetingIntelligenceViewModel(std::shared_ptr<PreferenceDomain> defaults,
                                 std::shared_ptr<context::ContextMemoryStore> store, QObject* parent = nullptr);
    MeetingIntelligenceViewModel(std::shared_ptr<PreferenceDomain> defaults,
                                 std::shared_ptr<context::ContextMemoryStore> store, Options options,
                                 QObject* parent = nullptr);
    ~MeetingIntelligenceViewModel() override;

    // Fields.
    const std::vector<context::ContextMemory>& memories() const { return m_memories; }
    bool isLoaded() const { return m_isLoaded; }
    // The last load could not read the library file (it is left as it was); the next load reads it
    // again. Changes are announced with isLoadedChanged.
    bool isLibraryUnreadable() const { return m_libraryUnreadable; }
    bool isBusy() const { return m_isBusy; }
    const std::string& status() const { return m_status; }
    QString statusText() const { return QString::fromStdString(m_status); }
    const std::optional<std::string>& errorMessage() const { return m_errorMessage; }
    void setErrorMessage(std::optional<std::string> message);
    const std::optional<MeetingNotes>& notes() const { return m_notes; }
    const std::vector<MeetingNotes>& recentAutomaticNotes() const { return m_recentAutomaticNotes; }
    const std::map<std::string, MeetingNotes>& recentSavedNotes() const { return m_recentSavedNotes; }
    bool isPreparingNotes() const { return m_isPreparingNotes; }
    bool isPreparingAutomaticNotes() const { return m_isPreparingAutomaticNotes; }
    bool isPreparingSavedNotes() const { return m_isPreparingSavedNotes; }
    bool isIndexing() const { return m_isIndexing; }
    MeetingIntelligenceProvider provider() const { return m_provider; }
    void setProvider(MeetingIntelligenceProvider provider);
    const std::string& vocabulary() const { return m_vocabulary; }
    void setVocabulary(std::string vocabulary);
    bool vocabularyEnabled() const { return m_vocabularyEnabled; }
    void setVocabularyEnabled(bool enabled);
    const context::Uuid& sessionID() const { return m_sessionID; }
    const std::deque<NotesJob>& automaticNotesQueue() const { return m_automaticNotesQueue; }
    // Jobs queued, plus the one running when it is automatic: what the quit handler warns about.
    int automaticNotesBacklog() const;
    const std::optional<double>& downloadProgress() const { return m_downloadProgress; }
    MeetingIntelligenceEngine& engine() { return m_engine; }

    // The library, loaded once; concurrent callers share one read. After a load that could not
    // read it, the next call reads it again.
    QCoro::Task<> loadContexts();
    std::vector<context::ContextMemory> enabledMemories() const;
    void setMemoryEnabled(const context::Uuid& id, bool enabled);
    void removeMemory(const context::Uuid& id);
    void saveContexts(std::vector<context::ContextMemory> memories);
    std::string contextFingerprint() const;

    // Phrases for the recognizer of the next recording; empty when the vocabulary is off or the
    // caller is cancelled.
    QCoro::Task<std::vector<std::string>> vocabularyForNextRecording(std::string transcriptText,
                                                                     CancellationToken cancellation = {});
    Q_INVOKABLE void startNewSession();
    Q_INVOKABLE void cancelOperation();
    Q_INVOKABLE void prepareProvider();
    Q_INVOKABLE void addContextFolder();

    // Notes jobs.
    void generateNotes(const MeetingTranscriptSnapshot& snapshot, bool automatically, Completion completion);
    void generateSavedConversationNotes(const MeetingTranscriptSnapshot& snapshot, Completion completion);
    bool notesAreCurrent(const std::string& transcriptFingerprint) const;

    // Folder indexing: a chosen folder (no existing memory) or a saved memory's refresh and resume.
    void indexFolder(const std::string& folderPath, std::optional<context::ContextMemory> existing);

    // Progress of a run.
    static void rebuildMemoryOverview(context::ContextMemory& memory,
                                      const std::map<std::string, context::ContextFileMemory>& workingSummaries);
    void replaceMemory(const context::ContextMemory& memory);
    QCoro::Task<> saveIndexingProgress(context::ContextMemory memory,
                                       std::optional<context::ContextMemory> earlierOverviewMemory);

    // QML faces.
    QVariant errorMessageValue() const;
    void setErrorMessageValue(const QVariant& value);
    QString providerRawValue() const;
    QVariant downloadProgressValue() const;
    void setProviderRawValue(const QString& raw);
    QString vocabularyText() const { return QString::fromStdString(m_vocabulary); }
    void setVocabularyText(const QString& text) { setVocabulary(text.toStdString()); }

signals:
    void memoriesChanged();
    void isLoadedChanged();
    void isBusyChanged();
    void statusChanged();
    void errorMessageChanged();
    void notesChanged();
    void recentAutomaticNotesChanged();
    void recentSavedNotesChanged();
    void isPreparingNotesChanged();
    void isPreparingAutomaticNotesChanged();
    void isPreparingSavedNotesChanged();
    void isIndexingChanged();
    void providerChanged();
    void vocabularyChanged();
    void vocabularyEnabledChanged();
    void automaticNotesQueueChanged();
    void downloadProgressChanged();

private:
    struct LibraryLoad {
        bool done = false;
    };

    void setMemories(std::vector<context::ContextMemory> memories);
    void setLoaded(bool value);
    void setLibraryUnreadable(bool value);
    void setBusy(bool value);
    void setStatus(std::string status);
    void setNotes(std::optional<MeetingNotes> notes);
    void setPreparing(bool notes, bool automatic, bool saved);
    void setIndexing(bool value);
    void setDownloadProgress(std::optional<double> fraction);
    void reportDownloadProgress(double fraction);

    // The single operation slot.
    CancellationToken beginOperation();
    void finishOperation();

    QCoro::Task<> loadLibrary(std::shared_ptr<LibraryLoad> load);
    QCoro::Task<> runSave(std::vector<context::ContextMemory> memories, CancellationToken cancellation);
    QCoro::Task<> runPrepare(MeetingIntelligenceProvider provider, CancellationToken cancellation);

    NotesContext makeNotesContext() const;
    void startNextAutomaticNotesJob();
    bool needsLocalModelDownload(const NotesJob& job) const;
    void reportNotesProgress(std::uint64_t job, const NotesProgress& progress);
    void startNotesJob(NotesJob job);
    QCoro::Task<> runNotesJob(NotesJob job, CancellationToken cancellation);
    void finishNotesJob();
    void resumeAutomaticNotesWaiters();

    // A folder indexing run and its steps, in the order it takes them.
    struct IndexRun;
    QCoro::Task<> runIndexing(std::string folderPath, std::optional<context::ContextMemory> existing,
                              MeetingIntelligenceProvider provider, CancellationToken cancellation);
    QCoro::Task<context::ContextFolderManifest>
    scanFolder(std::string folderPath, std::optional<context::ContextMemory> existing, CancellationToken cancellation);
    std::optional<context::ContextMemory> continuedMemory(const std::optional<context::ContextMemory>& existing,
                                                          const std::string& folderPath) const;
    static void mergeFolder(IndexRun& run, const std::optional<context::ContextMemory>& candidate);
    QCoro::Task<> indexFile(IndexRun& run, std::int64_t k);
    QCoro::Task<> summarizeChangedFile(IndexRun& run, const std::string& path, const context::ContextFileInput& input,
                                       std::exception_ptr& fileFailure);
    QCoro::Task<> finishIndexing(IndexRun& run);
    QCoro::Task<> finishInterruptedIndexing(IndexRun& run, std::exception_ptr failure);

    std::vector<context::ContextMemory> m_memories;
    bool m_isLoaded = false;
    bool m_libraryUnreadable = false;
    bool m_isBusy = false;
    std::string m_status;
    std::optional<std::string> m_errorMessage;
    std::optional<MeetingNotes> m_notes;
    std::vector<MeetingNotes> m_recentAutomaticNotes;
    std::map<std::string, MeetingNotes> m_recentSavedNotes;
    bool m_isPreparingNotes = false;
    bool m_isPreparingAutomaticNotes = false;
    bool m_isPreparingSavedNotes = false;
    bool m_isIndexing = false;
    std::optional<double> m_downloadProgress;
    MeetingIntelligenceProvider m_provider = MeetingIntelligenceProvider::localModel;
    std::string m_vocabulary;
    bool m_vocabularyEnabled = true;
    std::shared_ptr<PreferenceDomain> m_defaults;
    std::shared_ptr<context::ContextMemoryStore> m_store;
    MeetingIntelligenceEngine m_engine;
    FileSummarizer m_fileSummarizer;
    NotesGenerator m_notesGenerator;
    FolderChooser m_chooseFolder;
    IndexRunLimits m_runLimits;
    std::optional<CancellationToken> m_operation;
    std::uint64_t m_notesJobNumber = 0; // of the notes job running or last run
    context::Uuid m_sessionID;
    std::shared_ptr<LibraryLoad> m_loadTask;
    std::deque<NotesJob> m_automaticNotesQueue;
    std::set<AutomaticNotesKey> m_submittedAutomaticNotes;
    std::vector<std::function<void()>> m_automaticNotesWaiters;
    SerialExecutor m_background; // last: the detached work of retrieval and vocabulary
};

} // namespace parlune::intelligence
