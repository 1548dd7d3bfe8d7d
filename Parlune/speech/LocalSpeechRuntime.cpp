/*
 * Runs local transcription and speaker labelling as gated operations on one executor. Each public
 * coroutine waits its turn at the gate and then runs a matching "Now" method, so models, the open
 * phrase and the speaker stream are touched by one operation at a time. A small mutex guards only
 * the values that the getters read from outside. Models are loaded by prepare, beginRecording
 * resets everything that belongs to a recording, and the two audio paths then advance
 * independently, each keeping its own progress between calls.
 */
#include "Parlune/speech/LocalSpeechRuntime.h"

#include "Parlune/async/Await.h"

#include <algorithm>
#include <cmath>

#include "core/Text.h"
#include "Parlune/models/ModelDownload.h"
#include "platform/model_hub/HubCache.h"
#include "streaming_recognizer/NemotronASRModel.h"
#include "streaming_recognizer/StreamSession.h"
#include "streaming_recognizer/VocabularyBias.h"

namespace parlune::speech {

namespace {

using Kind = LocalSpeechRuntime::RuntimeErrorKind;
using models::ModelCache;

std::string messageFor(Kind kind, const std::string& language)
{
    switch (kind) {
    case Kind::unsupportedLanguage:
        return "Nemotron does not support '" + language + "' for transcription. Choose a supported language or Auto.";
    case Kind::notLoaded: return "Load the local speech model before recording.";
    case Kind::speakerModelNotLoaded: return "Load the local speaker model before enabling speaker labels.";
    case Kind::unfinishedPhrase:
        return "The previous local speech phrase was not finalized. Stop and restart recording.";
    case Kind::changedPhrase:
        return "The current speech phrase or its language changed while decoding. Stop and restart recording.";
    case Kind::phraseTooLong: return "Local live speech phrases must be at most 30 seconds long.";
    case Kind::speakerStreamFinished:
        return "The speaker stream has finished. Start a new recording to capture more audio.";
    }
    // Reached only for a value outside the enumeration.
    return {};
}

// Changes only the letters A to Z, whatever the process locale, and leaves the bytes of non-ASCII
// characters alone.
std::string asciiLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

float cleanSample(float v)
{
    // Tested before clamping, since clamp would pass NaN through and turn an infinity into a
    // full-scale sample instead of silence.
    if (!std::isfinite(v))
        return 0.0f;
    return std::clamp(v, -1.0f, 1.0f);
}

} // namespace

LocalSpeechRuntime::RuntimeError::RuntimeError(RuntimeErrorKind kind, const std::string& language)
    : TypedError(kind, messageFor(kind, language)), m_language(language)
{
}

LocalSpeechRuntime::LocalSpeechRuntime(Loaders loaders) : m_loaders(std::move(loaders))
{
    // Each missing loader gets its default separately, so a caller can replace just one of them.
    if (!m_loaders.download)
        m_loaders.download = [](const ModelCache::Model& model, const CancellationToken& cancellation) {
            return models::ModelDownload::prepare(model, hub::HubCache::defaultCache(), {}, cancellation);
        };
    if (!m_loaders.loadSpeech)
        m_loaders.loadSpeech = [](const std::filesystem::path& folder) -> std::shared_ptr<const asr::NemotronASRModel> {
            return asr::NemotronASRModel::loadModel(folder, tensor::DType::bfloat16);
        };
    if (!m_loaders.loadSpeakers)
        m_loaders.loadSpeakers = [](const std::filesystem::path& folder) {
            return diarization::loadStreamingSpeakerModel(folder);
        };
}

LocalSpeechRuntime::~LocalSpeechRuntime() = default;

// Takes the gate in call order (the task runs up to its first suspension when called), then runs
// the whole operation on the executor; the gate passes on before the caller sees the result.
template <typename R, typename Body>
QCoro::Task<R> LocalSpeechRuntime::runGated(Body body)
{
    // The ticket lives in the coroutine frame until the operation ends or throws. This is what
    // lets the "Now" methods use most members without a lock.
    OperationGate::Ticket ticket = co_await async::acquire(m_gate);
    if constexpr (std::is_void_v<R>)
        co_await async::onExecutor(m_executor, body);
    else
        co_return co_await async::onExecutor(m_executor, body);
}

QCoro::Task<> LocalSpeechRuntime::prepare(bool speakersEnabled,
                                          std::optional<models::CachedModelDirectories> cachedDirectories,
                                          CancellationToken cancellation)
{
    // The body may wait for the gate and then run on the executor, so it owns its arguments by
    // value. It holds a plain pointer to this object, which must outlive the task.
    return runGated<void>([this, speakersEnabled, cachedDirectories = std::move(cachedDirectories), cancellation] {
        prepareNow(speakersEnabled, cachedDirectories, cancellation);
    });
}

QCoro::Task<> LocalSpeechRuntime::beginRecording(NemotronTranscriptionQuality quality,
                                                 std::vector<std::string> vocabulary)
{
    return runGated<void>(
        [this, quality, vocabulary = std::move(vocabulary)] { beginRecordingNow(quality, vocabulary); });
}

QCoro::Task<std::string> LocalSpeechRuntime::transcribe(LocalSpeechSegmenter::Update update, std::string language,
                                                        CancellationToken cancellation)
{
    return runGated<std::string>([this, update = std::move(update), language = std::move(language), cancellation] {
        return transcribeNow(update, language, cancellation);
    });
}

QCoro::Task<std::vector<SpeakerInterval>>
LocalSpeechRuntime::processSpeakerAudio(std::vector<float> samples, bool finish, CancellationToken cancellation)
{
    return runGated<std::vector<SpeakerInterval>>([this, samples = std::move(samples), finish, cancellation] {
        return processSpeakerAudioNow(samples, finish, cancellation);
    });
}

std::string LocalSpeechRuntime::status() const
{
    // The getters take the mutex, not the gate, so they can answer while a long load or decode is
    // running.
    std::lock_guard lock(m_mutex);
    return m_status;
}

bool LocalSpeechRuntime::isLoaded() const
{
    std::lock_guard lock(m_mutex);
    return m_isLoaded;
}

bool LocalSpeechRuntime::speakersEnabled() const
{
    std::lock_guard lock(m_mutex);
    return m_speakersEnabled;
}

std::size_t LocalSpeechRuntime::pendingSpeakerSampleCount() const
{
    std::lock_guard lock(m_mutex);
    return m_pendingSpeakerCount;
}

void LocalSpeechRuntime::setStatus(std::string status)
{
    std::lock_guard lock(m_mutex);
    m_status = std::move(status);
}

// Loads what is not loaded yet and keeps it for later calls. Without cached directories a model
// comes from the download loader; with them, nothing is downloaded and a missing entry is an
// error. The speech model is kept even if the speaker part fails afterwards.
void LocalSpeechRuntime::prepareNow(bool speakersEnabled,
                                    const std::optional<models::CachedModelDirectories>& cachedDirectories,
                                    const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    try {
        if (!m_speechModel) {
            std::filesystem::path folder;
            if (!cachedDirectories) {
                setStatus("Downloading or loading Nemotron speech model…");
                folder = m_loaders.download(ModelCache::Model::speech(), cancellation);
                cancellation.throwIfCancelled();
            } else if (!cachedDirectories->speech) {
                throw RuntimeError(Kind::notLoaded);
            } else {
                setStatus("Loading downloaded Nemotron speech model…");
                folder = *cachedDirectories->speech;
            }
            auto model = m_loaders.loadSpeech(folder);
            // Assigned only after loading succeeded, so a failed load leaves the pointer empty and
            // the next prepare tries again.
            m_speechModel = std::move(model);
            // Held only to the end of this block: setStatus below takes the same mutex.
            std::lock_guard lock(m_mutex);
            m_isLoaded = true;
        }
        if (speakersEnabled) {
            if (!m_speakerModel) {
                std::filesystem::path folder;
                if (!cachedDirectories) {
                    setStatus("Downloading or loading speaker recognition model…");
                    folder = m_loaders.download(ModelCache::Model::speakers(), cancellation);
                    cancellation.throwIfCancelled();
                } else if (!cachedDirectories->speakers) {
                    throw RuntimeError(Kind::speakerModelNotLoaded);
                } else {
                    setStatus("Loading downloaded speaker recognition model…");
                    folder = *cachedDirectories->speakers;
                }
                // A speaker model that does not load leaves the speech model usable: the recording
                // goes on without labels, and the caller is told why.
                try {
                    m_speakerModel = m_loaders.loadSpeakers(folder);
                } catch (const CancelledError&) {
                    throw;
                } catch (const std::exception& error) {
                    const std::string reason = error.what();
                    {
                        // The inner scope releases the mutex before the throw. The flag goes off
                        // here, so processSpeakerAudio returns no intervals instead of failing.
                        std::lock_guard lock(m_mutex);
                        m_speakersEnabled = false;
                        m_status = "Local speech model is ready; speaker labels are off: " + reason;
                    }
                    throw SpeakerModelUnavailable(reason);
                }
            }
            std::lock_guard lock(m_mutex);
            m_speakersEnabled = true;
            m_status = "The local speech and speaker models are ready.";
        } else {
            std::lock_guard lock(m_mutex);
            // Switches labelling off but keeps a loaded speaker model, so enabling it again needs
            // no second load.
            m_speakersEnabled = false;
            m_status = "The local speech model is ready.";
        }
    } catch (const SpeakerModelUnavailable&) {
        // Passed on untouched, because the handler below would replace the status already set for
        // this case with a general loading failure.
        throw;
    } catch (const std::exception& error) {
        setStatus(std::string("Could not load the local models: ") + error.what());
        throw;
    }
}

void LocalSpeechRuntime::beginRecordingNow(NemotronTranscriptionQuality quality,
                                           const std::vector<std::string>& vocabulary)
{
    m_recordingQuality = quality;
    m_recordingVocabulary.reset();
    // The bias is built from the loaded model's vocabulary and blank token, so without a model it
    // stays empty. It is shared by every phrase session of the recording.
    if (m_speechModel)
        m_recordingVocabulary = std::make_shared<const asr::NemotronVocabularyBias>(
            vocabulary, m_speechModel->vocabulary, m_speechModel->blankTokenID);
    // An open phrase is dropped without being finished, and the remembered texts go too, so phrase
    // IDs from the last recording cannot match in this one.
    closeTurn();
    m_completedTurnID.reset();
    m_completedTurnText.clear();
    m_abandonedTurnID.reset();
    m_abandonedTurnText.clear();
    m_turnStartSample = 0;

    bool speakers = false;
    {
        std::lock_guard lock(m_mutex);
        speakers = m_speakersEnabled;
        m_pendingSpeakerCount = 0;
    }
    // A fresh state starts the speaker time line at zero. It is empty when labels are off or no
    // speaker model is loaded.
    m_speakerState = (speakers && m_speakerModel) ? m_speakerModel->makeStreamingState() : nullptr;
    m_pendingSpeakerSamples.clear();
    m_speakerSamplesProcessed = 0;
    m_speakerInputFinished = false;
    m_undeliveredSpeakerIntervals.clear();
}

// Clears the session and the ID together, so the next update opens a new phrase. The start sample
// may stay, since it is set again whenever a phrase opens and is read only after that.
void LocalSpeechRuntime::closeTurn()
{
    m_speechSession.reset();
    m_turnID.reset();
    m_turnLanguage.reset();
    m_turnSampleCount = 0;
}

// Each update carries the whole phrase so far, not just new audio. Only the part beyond
// m_turnSampleCount goes to the session, and the result is the full trimmed text of the phrase.
// The input checks come before any change of state, so a rejected update leaves the open phrase as
// it was.
std::string LocalSpeechRuntime::transcribeNow(const LocalSpeechSegmenter::Update& update, const std::string& language,
                                              const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    if (!m_speechModel)
        throw RuntimeError(Kind::notLoaded);

    const auto count = static_cast<std::int64_t>(update.samples.size());
    // The range must describe exactly the samples supplied: 16000 to 16320 needs 320 of them. The
    // sign and order tests come first, so the subtraction cannot overflow.
    if (update.startSample < 0 || update.endSample < update.startSample ||
        update.endSample - update.startSample != count)
        throw RuntimeError(Kind::changedPhrase);

    const std::string code = normalizedLanguage(language);
    const auto& prompts = m_speechModel->promptDictionary;
    // A language in the locale table can still be absent from the loaded model's prompts.
    if (prompts.empty() || !prompts.contains(code))
        throw RuntimeError(Kind::unsupportedLanguage, language);

    if (count > kMaximumPhraseSamples)
        throw RuntimeError(Kind::phraseTooLong);

    // A repeated report of the last finished phrase gets its stored text, without opening a
    // session and decoding it again. Only the latest one is remembered.
    if (m_completedTurnID && update.id == *m_completedTurnID)
        return m_completedTurnText;

    if (!m_turnID || update.id != *m_turnID) {
        // A later report of a phrase that was given up for a newer one keeps the text it had then:
        // its session is gone, and nothing is wrong with the recording that a restart would mend.
        if (m_abandonedTurnID && update.id == *m_abandonedTurnID)
            return m_abandonedTurnText;
        // A phrase left open by a failed update is given up here, so one failure costs one caption
        // instead of every phrase until the next recording.
        if (m_speechSession) {
            // The ID and text must be copied before closeTurn, which clears both sources. Only the
            // most recently abandoned phrase is kept.
            m_abandonedTurnID = m_turnID;
            m_abandonedTurnText = parlune::text::trimmed(m_speechSession->emittedText());
            closeTurn();
        }
        const std::int64_t chunkMilliseconds =
            m_recordingQuality == NemotronTranscriptionQuality::moreAccurate ? 1120 : 320;
        // The session is made before the ID is recorded. If this throws, no phrase is open and the
        // next update starts over.
        m_speechSession = asr::makeStreamSession(m_speechModel, code, chunkMilliseconds, m_recordingVocabulary);
        m_turnID = update.id;
        m_turnLanguage = code;
        m_turnStartSample = update.startSample;
        m_turnSampleCount = 0;
    }

    // An open phrase may only grow: its language and start must stay the same and its length must
    // not shrink. A phrase opened just above passes trivially.
    if (*m_turnLanguage != code || update.startSample != m_turnStartSample || count < m_turnSampleCount)
        throw RuntimeError(Kind::changedPhrase);

    if (count > m_turnSampleCount) {
        // With 4800 samples already fed and 8000 in the update, the last 3200 are copied, cleaned
        // and appended.
        std::vector<float> fresh(update.samples.begin() + m_turnSampleCount, update.samples.end());
        for (float& v : fresh)
            v = cleanSample(v);
        m_speechSession->appendSamples(fresh);
        // Moved on only after the append returned, so samples from a failed append are not counted
        // as fed.
        m_turnSampleCount = count;
    }
    if (update.isFinal)
        m_speechSession->finish();

    // Read after finish, so the final text includes whatever finishing adds.
    std::string phraseText = parlune::text::trimmed(m_speechSession->emittedText());
    if (update.isFinal) {
        m_completedTurnID = update.id;
        m_completedTurnText = phraseText;
        closeTurn();
    }
    return phraseText;
}

// Queues the new samples, feeds the stream in chunks of at most kSpeakerChunkSamples and returns
// the intervals found on the way. A remainder shorter than a chunk waits for the next call unless
// finish is set. On failure, both the unfed samples and the intervals already found are kept for a
// later call.
std::vector<SpeakerInterval> LocalSpeechRuntime::processSpeakerAudioNow(const std::vector<float>& samples, bool finish,
                                                                        const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    {
        std::lock_guard lock(m_mutex);
        // With labels off the samples are dropped, not queued, and finish has no effect.
        if (!m_speakersEnabled)
            return {};
    }
    if (!m_speakerModel)
        throw RuntimeError(Kind::speakerModelNotLoaded);
    if (m_speakerInputFinished) {
        // After the end of the stream, an empty call collects what is still undelivered, while new
        // audio is refused.
        if (samples.empty())
            return std::exchange(m_undeliveredSpeakerIntervals, {});
        throw RuntimeError(Kind::speakerStreamFinished);
    }

    m_pendingSpeakerSamples.reserve(m_pendingSpeakerSamples.size() + samples.size());
    for (float v : samples)
        m_pendingSpeakerSamples.push_back(cleanSample(v));
    auto publishPending = [this] {
        std::lock_guard lock(m_mutex);
        m_pendingSpeakerCount = m_pendingSpeakerSamples.size();
    };
    publishPending();

    // Covers speakers enabled after the recording began, when beginRecording left no state.
    if (!m_speakerState)
        m_speakerState = m_speakerModel->makeStreamingState();

    // Intervals left by a failed call go first, which keeps the results in stream order.
    std::vector<SpeakerInterval> result = std::exchange(m_undeliveredSpeakerIntervals, {});
    const diarization::StreamingParameters parameters;
    // The stream's segments lie on the recording's time line (it began with the recording's first
    // sample); a step may end a little before the audio fed so far, since it waits for its right context.
    const auto collect = [this, &result](const diarization::FeedResult& fed) {
        const double fedSeconds = static_cast<double>(m_speakerSamplesProcessed) / kSampleRate;
        for (const auto& segment : fed.segments) {
            if (!std::isfinite(segment.start) || !std::isfinite(segment.end))
                continue; // max() below would turn a NaN start into 0
            const double a = std::max(0.0, static_cast<double>(segment.start));
            // Cut to the audio fed so far. With 2.0 seconds fed, a segment from 1.5 to 2.3 becomes
            // 1.5 to 2.0, and one from 2.0 to 2.3 is dropped as empty.
            const double b = std::min(static_cast<double>(segment.end), fedSeconds);
            if (a < b)
                result.push_back(SpeakerInterval{a, b, segment.speaker});
        }
    };
    try {
        for (;;) {
            const auto n = static_cast<std::int64_t>(m_pendingSpeakerSamples.size());
            // With two and a half chunks pending, two are fed and the half stays; with finish set,
            // the half is fed as a short last chunk.
            if (n == 0 || (n < kSpeakerChunkSamples && !finish))
                break;
            // Asked between chunks, so cancelling never leaves a chunk fed but still queued.
            cancellation.throwIfCancelled();
            if (!m_speakerState)
                throw RuntimeError(Kind::speakerModelNotLoaded);

            const std::int64_t c = std::min(n, kSpeakerChunkSamples);
            std::vector<float> chunk(m_pendingSpeakerSamples.begin(), m_pendingSpeakerSamples.begin() + c);
            diarization::FeedResult fed =
                m_speakerModel->feed(tensor::Array::fromFloats(chunk, {c}), m_speakerState, parameters).get();
            m_speakerState = std::move(fed.state);
            // The samples leave the queue only after feed succeeded; if it throws, the same chunk
            // is still there for the next call.
            m_pendingSpeakerSamples.erase(m_pendingSpeakerSamples.begin(), m_pendingSpeakerSamples.begin() + c);
            m_speakerSamplesProcessed += c;
            publishPending();
            // Must follow the update of m_speakerSamplesProcessed, which collect uses as the upper
            // limit. Otherwise the newest chunk's intervals would be cut off.
            collect(fed);
        }
        if (finish) {
            cancellation.throwIfCancelled();
            // The steps still waiting for their right context run with what there is.
            diarization::FeedResult fed = m_speakerModel->finish(m_speakerState, parameters).get();
            m_speakerState = std::move(fed.state);
            // Set only after the model finished, so a call that failed before this point can be
            // repeated with finish.
            m_speakerInputFinished = true;
            collect(fed);
        }
    } catch (...) {
        // The chunks that did complete have moved the stream on; their intervals wait for the next call.
        m_undeliveredSpeakerIntervals = std::move(result);
        publishPending();
        throw;
    }
    return result;
}

// Maps user input to a locale or "auto". "en_gb" becomes "en-gb" and matches "en-GB", while "EN"
// matches no full locale and goes through the table to "en-US". Anything else throws with the text
// as it was given.
std::string LocalSpeechRuntime::normalizedLanguage(const std::string& language)
{
    std::string value = text::trimmed(language);
    std::replace(value.begin(), value.end(), '_', '-');
    const std::string lower = asciiLower(value);
    if (lower == "auto")
        return "auto";
    for (const auto& locale : supportedLocales())
        if (asciiLower(locale) == lower)
            return locale;
    const auto& table = languageLocales();
    if (auto it = table.find(lower); it != table.end())
        return it->second;
    throw RuntimeError(Kind::unsupportedLanguage, language);
}

const std::map<std::string, std::string>& LocalSpeechRuntime::languageLocales()
{
    // Keys must be lower case, because the lookup uses lowered text. The values also feed
    // supportedLocales, and the keys feed sourceLanguageOptions, so a new entry appears in both
    // lists.
    static const std::map<std::string, std::string> table = {
        {"en", "en-US"}, {"es", "es-ES"}, {"fr", "fr-FR"}, {"it", "it-IT"}, {"pt", "pt-PT"}, {"nl", "nl-NL"},
        {"de", "de-DE"}, {"tr", "tr-TR"}, {"ru", "ru-RU"}, {"ar", "ar-AR"}, {"hi", "hi-IN"}, {"ja", "ja-JP"},
        {"ko", "ko-KR"}, {"vi", "vi-VN"}, {"uk", "uk-UA"}, {"pl", "pl-PL"}, {"sv", "sv-SE"}, {"cs", "cs-CZ"},
        {"nb", "nb-NO"}, {"da", "da-DK"}, {"bg", "bg-BG"}, {"fi", "fi-FI"}, {"hr", "hr-HR"}, {"sk", "sk-SK"},
        {"zh", "zh-CN"}, {"hu", "hu-HU"}, {"ro", "ro-RO"}, {"et", "et-EE"},
    };
    return table;
}

const std::vector<std::string>& LocalSpeechRuntime::supportedLocales()
{
    static const std::vector<std::string> locales = [] {
        std::vector<std::string> all;
        for (const auto& [code, locale] : languageLocales())
            all.push_back(locale);
        // Regional variants that no bare code maps to; they can be chosen only by their full name.
        for (const char* regional : {"en-GB", "es-US", "fr-CA", "pt-BR"})
            all.emplace_back(regional);
        std::sort(all.begin(), all.end());
        return all;
    }();
    return locales;
}

const std::vector<std::string>& LocalSpeechRuntime::sourceLanguageOptions()
{
    static const std::vector<std::string> options = [] {
        // "auto" is placed first, ahead of the sorted codes.
        std::vector<std::string> all{"auto"};
        for (const auto& [code, locale] : languageLocales())
            all.push_back(code); // the map keeps its keys in ascending order
        return all;
    }();
    return options;
}

} // namespace parlune::speech
