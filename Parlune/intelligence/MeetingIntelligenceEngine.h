#pragma once

// The one object that talks to the notes models, for the main thread. Its state and every model call
// live on its own serial executor; the local model is loaded once, in a task of its own that every
// caller preparing it during the load waits for, and stays loaded for the engine's life.

#include "Parlune/context/FileReading.h"
#include "Parlune/intelligence/LocalNotesModel.h"
#include "Parlune/intelligence/MeetingNotes.h"
#include "Parlune/intelligence/NotesEngineCore.h"
#include "core/Cancellation.h"
#include "core/SerialExecutor.h"
#include "platform/system_language_model/SystemLanguageModel.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace parlune::intelligence {

class MeetingIntelligenceEngine {
public:
    // The download's fraction done, 0 to 1; called on any thread.
    using DownloadProgress = std::function<void(double fraction)>;
    // Downloads (when needed) and loads the local model, reporting the download's progress; runs on
    // a thread of its own.
    using LocalModelLoader = std::function<std::shared_ptr<LocalNotesModel>(const CancellationToken& cancellation,
                                                                            const DownloadProgress& progress)>;

    struct Options {
        std::shared_ptr<system_language_model::SystemLanguageModel> systemModel;
        LocalModelLoader loader; // empty: the pinned model through the hub client's default cache
        // Whether the local model is on disk, so that loading it downloads nothing; empty: a complete
        // copy of the pinned model in the hub's default cache.
        std::function<bool()> localModelDownloaded;
    };

    MeetingIntelligenceEngine();
    explicit MeetingIntelligenceEngine(Options options);
    ~MeetingIntelligenceEngine();
    MeetingIntelligenceEngine(const MeetingIntelligenceEngine&) = delete;
    MeetingIntelligenceEngine& operator=(const MeetingIntelligenceEngine&) = delete;

    // Suspends until the provider can be used. Throws MeetingIntelligenceError unavailable, the local
    // model's download or load error, or CancelledError. A cancelled caller stops waiting at once;
    // the shared load is cancelled only when no caller waits for it any more.
    QCoro::Task<> prepare(MeetingIntelligenceProvider provider, CancellationToken cancellation = {});

    std::optional<std::string> systemModelUnavailableMessage() const;
    int contextWindowTokens(MeetingIntelligenceProvider provider) const;
    bool isLocalModelLoaded() const;
    bool isLocalModelLoading() const;
    // Loaded, or on disk so that preparing it downloads nothing.
    bool isLocalModelDownloaded() const;
    // Called on the main thread with the running load's download fraction, once per whole per cent
    // at most; nothing is called after the engine is gone.
    void setDownloadProgressHandler(std::function<void(double fraction)> handler);

    QCoro::Task<std::string> meetingNotes(std::string transcript, std::string backgroundContext,
                                          MeetingIntelligenceProvider provider, CancellationToken cancellation = {},
                                          NotesProgressHandler progress = {});
    QCoro::Task<std::string> summarizeFile(context::ContextExcerpt excerpt, MeetingIntelligenceProvider provider,
                                           CancellationToken cancellation = {});

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace parlune::intelligence
