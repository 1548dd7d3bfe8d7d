#pragma once

// The single owner of the local speech models. Its operations run one at a time on its own serial
// executor, behind a first-in-first-out operation gate, so calls are served in the order they
// arrive and no operation ever interleaves with another. Every operation is a task: call and await
// it on a thread with an event loop (the main thread); it resumes there.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QUuid>

#include <qcoro/qcorotask.h>

#include "Parlune/speech/LocalSpeechSegmenter.h"
#include "Parlune/captions/SpeakerInterval.h"
#include "core/Cancellation.h"
#include "core/Error.h"
#include "core/OperationGate.h"
#include "core/SerialExecutor.h"
#include "Parlune/models/ModelCache.h"
#include "platform/speaker_diarization/StreamingSpeakerModel.h"
#include "Parlune/settings/SettingsTypes.h"

namespace parlune::asr {
class NemotronASRModel;
class NemotronASRStreamSession;
class NemotronVocabularyBias;
} // namespace parlune::asr

namespace parlune::speech {

// The speech model is ready but the speaker model could not be loaded: recording goes on without
// speaker labels. The message says why.
class SpeakerModelUnavailable : public Error {
public:
    using Error::Error;
};

class LocalSpeechRuntime {
public:
    enum class RuntimeErrorKind {
        unsupportedLanguage,
        notLoaded,
        speakerModelNotLoaded,
        unfinishedPhrase,
        changedPhrase,
        phraseTooLong,
        speakerStreamFinished,
    };
    class RuntimeError : public TypedError<RuntimeErrorKind> {
    public:
        explicit RuntimeError(RuntimeErrorKind kind, const std::string& language = {});
        // The language as the caller gave it, for unsupportedLanguage.
        const std::string& language() const noexcept { return m_language; }

    private:
        std::string m_language;
    };

    // Where models come from. Empty members take the production default: the model download into
    // the hub client's default cache, the speech loader with bfloat16, the speaker model's loader.
    struct Loaders {
        std::function<std::filesystem::path(const models::ModelCache::Model&, const CancellationToken&)> download;
        std::function<std::shared_ptr<const asr::NemotronASRModel>(const std::filesystem::path&)> loadSpeech;
        std::function<std::shared_ptr<diarization::StreamingSpeakerModel>(const std::filesystem::path&)> loadSpeakers;
    };

    static constexpr std::int64_t kMaximumPhraseSamples = 480000;
    static constexpr std::int64_t kSpeakerChunkSamples = 40960;
    static constexpr double kSampleRate = 16000;

    explicit LocalSpeechRuntime(Loaders loaders = {});
    ~LocalSpeechRuntime();
    LocalSpeechRuntime(const LocalSpeechRuntime&) = delete;
    LocalSpeechRuntime& operator=(const LocalSpeechRuntime&) = delete;

    // Loads what is missing: the speech model and, when wanted, the speaker model, from the given
    // folders or, when none are given, from the model download.
    QCoro::Task<> prepare(bool speakersEnabled, std::optional<models::CachedModelDirectories> cachedDirectories,
                          CancellationToken cancellation = {});
    // Resets every per-recording state. Never fails.
    QCoro::Task<> beginRecording(NemotronTranscriptionQuality quality, std::vector<std::string> vocabulary);
    // The phrase's whole text so far; each call feeds only the samples added since the last one.
    QCoro::Task<std::string> transcribe(LocalSpeechSegmenter::Update update, std::string language,
                                        CancellationToken cancellation = {});
    // Feeds the recording's audio to the speaker model in chunks of 2.56 s and returns the speaker
    // intervals found, in seconds from the first sample fed after beginRecording.
    QCoro::Task<std::vector<SpeakerInterval>> processSpeakerAudio(std::vector<float> samples, bool finish,
                                                                  CancellationToken cancellation = {});

    // Snapshots, readable from any thread.
    std::string status() const;
    bool isLoaded() const;
    bool speakersEnabled() const;
    // Samples waiting for the speaker model; for diagnostics and tests.
    std::size_t pendingSpeakerSampleCount() const;

    static std::string normalizedLanguage(const std::string& language);
    static const std::map<std::string, std::string>& languageLocales();
    static const std::vector<std::string>& supportedLocales();
    static const std::vector<std::string>& sourceLanguageOptions();

private:
    template <typename R, typename Body>
    QCoro::Task<R> runGated(Body body);

    void prepareNow(bool speakersEnabled, const std::optional<models::CachedModelDirectories>& cachedDirectories,
                    const CancellationToken& cancellation);
    void beginRecordingNow(NemotronTranscriptionQuality quality, const std::vector<std::string>& vocabulary);
    std::string transcribeNow(const LocalSpeechSegmenter::Update& update, const std::string& language,
                              const CancellationToken& cancellation);
    std::vector<SpeakerInterval> processSpeakerAudioNow(const std::vector<float>& samples, bool finish,
                                                        const CancellationToken& cancellation);
    void setStatus(std::string status);
    void closeTurn();

    Loaders m_loaders;

    // Snapshot fields, guarded by m_mutex; written only on the executor.
    mutable std::mutex m_mutex;
    std::string m_status = "The local speech models have not been loaded.";
    bool m_isLoaded = false;
    bool m_speakersEnabled = false;
    std::size_t m_pendingSpeakerCount = 0;

    // Everything below is touched only on the executor, inside the gate.
    NemotronTranscriptionQuality m_recordingQuality = NemotronTranscriptionQuality::fast;
    std::shared_ptr<const asr::NemotronASRModel> m_speechModel;
    std::shared_ptr<diarization::StreamingSpeakerModel> m_speakerModel;
    std::unique_ptr<asr::NemotronASRStreamSession> m_speechSession;
    std::shared_ptr<const asr::NemotronVocabularyBias> m_recordingVocabulary;
    std::optional<QUuid> m_turnID;
    std::optional<std::string> m_turnLanguage;
    std::int64_t m_turnStartSample = 0;
    std::int64_t m_turnSampleCount = 0;
    std::optional<QUuid> m_completedTurnID;
    std::string m_completedTurnText;
    // The last phrase given up while still open, and its text at that moment.
    std::optional<QUuid> m_abandonedTurnID;
    std::string m_abandonedTurnText;
    std::shared_ptr<const diarization::StreamingState> m_speakerState;
    std::vector<float> m_pendingSpeakerSamples;
    std::int64_t m_speakerSamplesProcessed = 0;
    bool m_speakerInputFinished = false;
    // Intervals of chunks that completed in a call that then failed; handed out by the next call.
    std::vector<SpeakerInterval> m_undeliveredSpeakerIntervals;

    OperationGate m_gate;
    // Last member: its destructor finishes queued jobs while the state above still exists.
    SerialExecutor m_executor;
};

} // namespace parlune::speech
