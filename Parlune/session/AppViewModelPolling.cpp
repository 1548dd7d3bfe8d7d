// The polling loop: at a fixed period the captured audio goes to the session's route, and the
// status line says when the computer has gone quiet.

#include "Parlune/session/AppViewModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Parlune/session/routes/LocalCaptionRoute.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "core/Console.h"

namespace parlune::session {

namespace {

// Samples per second, used to turn sample counts into seconds and back: 48000 samples are 3
// seconds.
constexpr double sampleRate = 16000;

// The shortest decimal form that reads back, with at least one fractional digit (3.0, 0.75).
std::string secondsText(double value)
{
    // Precision grows until the text parses back to the same value. For 0.75 one digit gives 0.8,
    // which differs, and two give 0.75. Starting at one digit is what makes 3 appear as 3.0.
    char text[32];
    for (int precision = 1; precision < 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*f", precision, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return text;
}

const char* modeWord(TranscriptionMode mode)
{
    switch (mode) {
    case TranscriptionMode::live: return "Live";
    case TranscriptionMode::accurate: return "Accurate";
    case TranscriptionMode::realtimeTranslation: return "Translate";
    }
    // Reached for a value that matches none of the enumerators, which the switch alone would leave
    // without a result.
    return "Live";
}

} // namespace

double AppViewModel::chunkSeconds(TranscriptionMode mode) const
{
    // The length matters to the cloud routes, which ask for a chunk of this size; the other routes
    // take whatever has been buffered. OpenAI transcription is tested first, so its setting
    // applies whatever the mode is.
    AppSettings& store = settings();
    if (usesOpenAITranscription())
        return store.openAITranscriptionChunkSeconds();
    if (mode != TranscriptionMode::realtimeTranslation)
        return 3.0;
    if (store.translationMethod() == TranslationMethod::openAIRealtime)
        return store.openAIRealtimeChunkSeconds();
    return 2.5;
}

double AppViewModel::pollInterval(TranscriptionMode mode) const
{
    AppSettings& store = settings();
    // Keeps the loop between one and four passes a second: a chunk of 2.5 s is polled every 1.0 s,
    // one of 0.5 s every 0.5 s, and one of 0.1 s every 0.25 s.
    auto clamp = [](double seconds) { return std::max(std::min(seconds, 1.0), 0.25); };
    if (usesOpenAITranscription())
        return clamp(store.openAITranscriptionChunkSeconds());
    if (mode != TranscriptionMode::realtimeTranslation)
        return 0.25;
    if (store.translationMethod() != TranslationMethod::openAIRealtime)
        return 0.25;
    return clamp(store.openAIRealtimeChunkSeconds());
}

QCoro::Task<> AppViewModel::runTranscriptionLoop(QUuid session)
{
    QPointer<AppViewModel> self(this);
    // Shared, not read through the view model, so the end of the loop can be signalled even after
    // the view model is gone.
    std::shared_ptr<bool> running = m_loopRunning;
    std::shared_ptr<SessionClock> clock = m_clock;
    AppSettings& store = settings();
    const TranscriptionMode mode = store.transcriptionMode();
    // Chunk and interval are fixed for the life of the loop, whereas runPollingPass reads the mode
    // and the translation method anew in each pass.
    const double chunk = chunkSeconds(mode);
    const double interval = pollInterval(mode);
    console::write(std::string(console::kTranscription) + "Mode: " + modeWord(mode) + ", chunk: " + secondsText(chunk) +
                   "s, window: " + secondsText(store.captionCorrectionWindowSeconds()) + "s");

    // A loop the stop stopped waiting for (its bound passed) must not touch a later session.
    auto current = [&] { return self && m_sessionID == session && !m_isStoppingRecording && m_isRecording; };
    while (current()) {
        // Sleeping comes first, so audio has an interval to collect before the first pass. The
        // session is tested again after each await, since a stop or a new session may have begun
        // meanwhile.
        auto sleeping = clock->sleep(interval, this);
        co_await sleeping;
        if (!current())
            break;
        if (m_dependencies.recording.captureFailure && m_dependencies.recording.captureFailure()) {
            // What was captured before the end is still buffered: the pass after this one takes it.
            auto recovering = recoverCapture(session);
            co_await recovering;
            if (!current())
                break;
        }
        try {
            auto pass = runPollingPass(chunk);
            co_await pass;
        } catch (const std::exception& error) {
            // Route errors are reported by the routes; anything else must not end the recording.
            console::write(std::string(console::kTranscription) + "Polling pass failed: " + error.what());
        }
    }
    *running = false;
}

QCoro::Task<> AppViewModel::recoverCapture(QUuid session)
{
    QPointer<AppViewModel> self(this);
    std::shared_ptr<SessionClock> clock = m_clock;
    const ReconnectLimits limits = m_reconnectLimits;
    auto current = [&] { return self && m_sessionID == session && !m_isStoppingRecording && m_isRecording; };
    // The failure is read before capture is resumed; the text is replaced by that of the latest
    // failed attempt and logged if recovery is given up.
    std::string lastError = m_dependencies.recording.captureFailure().value_or(std::string());
    console::write(std::string(console::kTranscription) + "System audio ended: " + lastError +
                   " Reconnecting to the sound server");
    setStatusMessage(reconnectingStatus);

    const double lostAt = clock->now();
    double delay = std::max(limits.firstDelaySeconds, 0.0);
    while (clock->now() - lostAt < limits.giveUpSeconds) {
        // The pause is cut to the time left. With a limit of 60 s, 55 s gone and a delay of 8 s,
        // it sleeps 5 s and still makes one last attempt.
        auto sleeping =
            clock->sleep(std::min(delay, std::max(0.0, lostAt + limits.giveUpSeconds - clock->now())), this);
        co_await sleeping;
        if (!current())
            co_return;
        try {
            // Thrown inside the try, so a missing resume function is handled like a failed attempt
            // and the recording ends when the time limit is reached.
            if (!m_dependencies.recording.resumeCapture)
                throw Error("System audio capture cannot be started again.");
            auto resuming = m_dependencies.recording.resumeCapture();
            co_await resuming;
            if (!current())
                co_return; // the stop takes the new stream down
            // Rounded to tenths for the log: 7.26 s is written as 7.3s.
            console::write(std::string(console::kTranscription) + "Reconnected to the sound server after " +
                           secondsText(std::round((clock->now() - lostAt) * 10) / 10) + "s");
            // Replaces just the reconnecting text, so a message set by something else during the
            // recovery stays visible.
            if (m_statusMessage == reconnectingStatus)
                setStatusMessage(runningStatus());
            co_return;
        } catch (const std::exception& error) {
            lastError = error.what();
        }
        if (!current())
            co_return;
        // The delay doubles up to the longest one: 1, 2, 4, 8, 8 for limits of 1 and 8 seconds.
        // The inner maximum keeps it from falling below the first delay if the longest is set
        // smaller.
        delay = std::min(delay * 2, std::max(limits.longestDelaySeconds, limits.firstDelaySeconds));
    }
    if (!current())
        co_return;
    console::write(std::string(console::kTranscription) + "The sound server did not come back: " + lastError);
    // Stored before stopRecording is called, so the reason is already in place when the stop
    // begins.
    m_current.endedBecause = QStringLiteral("Stopped: the sound server did not come back within ") +
                             QString::number(limits.giveUpSeconds) + QStringLiteral(" s.");
    stopRecording();
}

void AppViewModel::applySilenceStatus()
{
    const bool silent = m_dependencies.recording.isSilent && m_dependencies.recording.isSilent();
    if (silent) {
        // Just the recording texts give way to the listening one, including those with a remark in
        // brackets; an error or other message is not overwritten by silence.
        if (m_statusMessage == recordingStatus || m_statusMessage.startsWith(QStringLiteral("Recording... (")))
            setStatusMessage(listeningStatus);
    } else if (m_isRecording && m_statusMessage == listeningStatus) {
        setStatusMessage(recordingStatus);
    }
}

void AppViewModel::setRecognizerBehind(bool behind, const QString& status)
{
    if (behind)
        m_behindStatus = status;
    // The stored state changes at the transition. The longer prefix limits the reset to the
    // recognizer remark, so other bracketed recording texts stay.
    if (behind != m_recognizerBehind) {
        m_recognizerBehind = behind;
        if (!behind && m_statusMessage.startsWith(QStringLiteral("Recording... (recognizer")))
            setStatusMessage(recordingStatus);
    }
    // Runs in each pass while behind, not just at the transition, so the remark returns after
    // applySilenceStatus has put back the plain recording text. Listening and unrelated messages
    // are left alone.
    if (behind && !m_isStoppingRecording && m_statusMessage != listeningStatus &&
        (m_statusMessage == recordingStatus || m_statusMessage.startsWith(QStringLiteral("Recording... ("))))
        setStatusMessage(status);
}

QCoro::Task<> AppViewModel::runPollingPass(double chunk)
{
    // Comes before setRecognizerBehind below, which may then add its remark to the plain text
    // restored here.
    applySilenceStatus();
    session::RecordingServices& recording = m_dependencies.recording;

    // The cloud routes take a bounded fresh chunk and drop stale backlog.
    const bool cloudTranscription = usesOpenAITranscription();
    // Transcription in the cloud takes precedence, so at most one of the two flags is true and a
    // pass feeds a single cloud route.
    const bool cloudTranslation = !cloudTranscription &&
                                  settings().transcriptionMode() == TranscriptionMode::realtimeTranslation &&
                                  settings().translationMethod() == TranslationMethod::openAIRealtime;
    // The routes are the recording's: a pass never holds one, so a route dropped while it feeds
    // finds itself gone when its feed resumes.
    if (cloudTranscription || cloudTranslation) {
        SessionRoute* route = cloudTranscription ? m_current.routes.cloudTranscription.get()
                                                 : m_current.routes.cloudRealtimeTranslation.get();
        // Checked before draining, so no audio is taken out of the buffer without a route to
        // receive it.
        if (!recording.drainFreshAudio || !route)
            co_return;
        // The second argument is never below 2 seconds: a chunk of 0.5 passes 2.0, one of 2.5
        // passes 2.5.
        std::optional<capture::FreshAudioChunk> fresh = recording.drainFreshAudio(chunk, std::max(chunk, 2.0), 3.0);
        if (!fresh)
            co_return;
        auto feeding = route->feed(std::move(fresh->samples), fresh->bufferedSeconds, fresh->droppedSeconds);
        co_await feeding;
        co_return;
    }

    std::vector<float> samples = recording.drainAudio ? recording.drainAudio() : std::vector<float>{};
    const bool local = activeTranscriptionEngine() != TranscriptionEngine::onDevice ||
                       m_translationMethod == TranslationMethod::openAIRealtime;
    if (!local) {
        SessionRoute* route = m_current.routes.onDeviceSpeech.get();
        // This route is called just when there are samples; the local route at the end is also fed
        // empty passes.
        if (!samples.empty() && route) {
            auto feeding = route->feed(std::move(samples), 0, 0);
            co_await feeding;
        }
        co_return;
    }

    if (!samples.empty())
        logStartupTiming("first_audio_polled", "samples=" + std::to_string(samples.size()));

    // A recognizer slower than real time leaves more audio in the buffer at every pass. Past the
    // first bound only finished phrases are decoded; past the second the oldest audio is skipped,
    // so captions lag by at most that much.
    const double drained = static_cast<double>(samples.size()) / sampleRate;
    // Measured before anything is skipped, so the state reflects how far the recognizer really
    // lags and not what is left after trimming.
    const bool behind = drained > m_lagLimits.behindSeconds;
    const auto keep = static_cast<std::size_t>(m_lagLimits.maximumBacklogSeconds * sampleRate);
    if (samples.size() > keep) {
        // The front of the vector is the oldest audio. With a bound of 10 s, 160000 samples are
        // kept; of 200000 drained, the first 40000 go and 2.5s is logged.
        const std::size_t skipped = samples.size() - keep;
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(skipped));
        console::write(std::string(console::kTranscription) + "Recognizer behind real time: skipped " +
                       secondsText(static_cast<double>(skipped) / sampleRate) + "s of audio");
    }
    // Called with false as well, which is how the remark disappears once the recognizer has caught
    // up.
    setRecognizerBehind(behind, QStringLiteral("Recording... (recognizer behind real time: drafts paused)"));

    if (!m_current.routes.local)
        co_return;
    // The route is told the whole drained length, even when samples were skipped: in the example
    // above it gets 10 s of audio and the figure 12.5.
    auto feeding = m_current.routes.local->feed(std::move(samples), drained, 0);
    co_await feeding;
}

} // namespace parlune::session
