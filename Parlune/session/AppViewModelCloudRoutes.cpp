// The cloud routes of a recording: live transcription with its turn refinement, and realtime
// translation. The clients call back on the main thread from their sockets; every callback is
// posted again as its own main-thread task that holds the view model weakly, so a handler never
// runs inside the client's message handling and never outlives the session object.

#include "Parlune/session/CloudCaptionRoutes.h"

#include <QMetaObject>
#include <QPointer>

#include <cstdio>
#include <utility>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/OpenAIRealtimeTranslationManager.h"
#include "Parlune/speech/OpenAITranscriptionManager.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "core/Console.h"
#include "core/Text.h"

namespace parlune::session {

using captions::TranscriptionItem;
using captions::TranscriptionItemPtr;

namespace {

// Samples per second passed with live feeds, the last samples and refinement turns alike. It
// describes the audio and converts nothing here: 16000 samples are one second.
constexpr int inputSampleRate = 16000;

const QString openAIStatus = QStringLiteral("Recording... (OpenAI)");
const QString caughtUpStatus = QStringLiteral("Recording... (OpenAI caught up)");
// Set by the realtime route's start() and compared in updateRealtimeFeedStatus(), so both places
// must use this same constant.
const QString realtimeConnectedStatus = QStringLiteral("OpenAI Realtime connected");

QString trimmedText(const QString& value)
{
    return QString::fromStdString(text::trimmed(value.toStdString()));
}

// Counts graphemes instead of the UTF-16 units of QString::size(): an emoji outside the basic
// plane counts 1 where size() gives 2. The length limits below are measured this way.
std::size_t characterCount(const QString& value)
{
    return text::graphemeCount(value.toStdString());
}

// Reads the setting on every call, so a changed target language applies from the next use. With
// nothing stored the target is "en".
QString storedTargetLanguage(AppSettings& store)
{
    return QString::fromStdString(store.userDefaults().stringValue(keys::targetLanguage).value_or("en"));
}

void writeDroppedLine(const char* prefix, double droppedSeconds, double backlogSeconds)
{
    // A longer text is cut off by snprintf at 159 characters and stays terminated.
    char line[160];
    std::snprintf(line, sizeof line, "%sDropped %.1fs stale audio from %.1fs backlog", prefix, droppedSeconds,
                  backlogSeconds);
    console::write(line);
}

// Runs `handler` later, as its own main-thread task, unless the session is gone by then.
template <typename Handler>
void post(const QPointer<AppViewModel>& session, Handler handler)
{
    // invokeMethod needs a live context object, so a session that is already gone ends the matter
    // here.
    if (!session)
        return;
    // The connection is queued even when the caller is on the main thread, so the handler runs
    // after the current call stack has returned to the event loop. Posts from one thread run in
    // the order they were made, which the deltas rely on because each one is appended to the text
    // so far.
    QMetaObject::invokeMethod(
        session.data(),
        [session, handler = std::move(handler)]() mutable {
            if (session)
                handler(*session);
        },
        Qt::QueuedConnection);
}

} // namespace

// ---- The view model's side

void AppViewModel::installCloudRoutes()
{
    SessionRoutes& routes = m_dependencies.routes;
    // A slot that is already filled is left alone. The route member then stays as it was, and no
    // callbacks are installed on the client from here.
    if (m_dependencies.openAIRealtimeTranslationManager && !routes.cloudRealtimeTranslation) {
        // The constructor installs callbacks that reach the route through this member. The member
        // is still unset at that moment, which works because each callback is queued and runs
        // after the assignment.
        m_cloudRealtimeRoute =
            std::make_shared<CloudRealtimeTranslationRoute>(*this, m_dependencies.openAIRealtimeTranslationManager);
        routes.cloudRealtimeTranslation = m_cloudRealtimeRoute;
    }
    if (m_dependencies.openAITranscriptionManager && !routes.cloudTranscription) {
        // The refinement manager may be null: runRefinement() tests for it and treats its absence
        // as a failed refinement.
        m_cloudTranscriptionRoute = std::make_shared<CloudTranscriptionRoute>(
            *this, m_dependencies.openAITranscriptionManager, m_dependencies.openAIRefinementManager);
        routes.cloudTranscription = m_cloudTranscriptionRoute;
    }
}

// Edits a copy of the list and hands it to the setter instead of erasing in place. The overlay is
// told separately by id. Item ids kept in the routes' maps are not cleaned up here, so lookups
// must cope with an id whose caption is gone.
void AppViewModel::removeCaption(const QUuid& id)
{
    std::vector<TranscriptionItemPtr> kept = m_transcriptions;
    std::erase_if(kept, [&id](const TranscriptionItemPtr& item) { return item->id() == id; });
    setTranscriptions(std::move(kept));
    m_overlayViewModel->remove(id);
}

// Closes the open realtime caption from the view model's side; without a realtime route it does
// nothing.
void AppViewModel::finalizeRealtimeTranslationItem()
{
    if (m_cloudRealtimeRoute)
        m_cloudRealtimeRoute->finalizeRealtimeTranslationItem();
}

// Picks a user-facing text by looking for key words in the lowercased message, so the words listed
// here must be lowercase too. The first match wins: "Rate limit reached, check your billing"
// contains "billing" and gives the quota text, not the rate limit text.
QString AppViewModel::openAIErrorMessage(const QString& text)
{
    const QString lower = text.toLower();
    auto containsAny = [&lower](std::initializer_list<const char*> words) {
        for (const char* word : words) {
            if (lower.contains(QLatin1String(word)))
                return true;
        }
        return false;
    };
    if (containsAny({"quota", "billing"}))
        return QStringLiteral("OpenAI quota exceeded — add credits / check billing at "
                              "https://platform.openai.com/settings/organization/billing, then restart recording");
    if (containsAny({"invalid_api_key", "incorrect api key", "invalid api key", "unauthorized"}))
        return QStringLiteral("OpenAI rejected the API key — check it in Settings → OpenAI");
    if (containsAny({"rate limit", "rate_limit"}))
        return QStringLiteral("OpenAI rate limit reached — wait a moment, then restart recording");
    // CloudTranscriptionRoute::reportFailure() searches for this prefix to reword it, so the two
    // strings must change together.
    return QStringLiteral("OpenAI Realtime error: ") + text;
}

// ---- Live transcription

CloudTranscriptionRoute::CloudTranscriptionRoute(
    AppViewModel& session, std::shared_ptr<speech::OpenAITranscriptionManager> client,
    std::shared_ptr<speech::OpenAITranscriptionRefinementManager> refinement)
    : m_session(session), m_client(std::move(client)), m_refinement(std::move(refinement))
{
    installCallbacks();
}

// The client is shared and can outlive the route, so its callbacks are taken off here.
CloudTranscriptionRoute::~CloudTranscriptionRoute()
{
    m_client->onTranscriptDelta = nullptr;
    m_client->onTranscriptCompleted = nullptr;
    m_client->onTurnAudioReady = nullptr;
    m_client->onSpeechStarted = nullptr;
    m_client->onConnectionError = nullptr;
    // A running worker holds its own share of this flag and learns from it that its result is no
    // longer wanted.
    if (m_refinementTask)
        *m_refinementTask = true;
}

// The lambdas capture the weak session pointer, not the route, and find the route through the view
// model when they run. The arguments are copied into the posted task because the client's
// references end with the callback.
void CloudTranscriptionRoute::installCallbacks()
{
    QPointer<AppViewModel> session(&m_session);
    m_client->onTranscriptDelta = [session](const QString& itemID, const QString& delta) {
        post(session, [itemID, delta](AppViewModel& vm) {
            vm.m_cloudTranscriptionRoute->handleTranscriptionDelta(itemID, delta);
        });
    };
    m_client->onTranscriptCompleted = [session](const QString& itemID, const QString& transcript,
                                                const std::optional<QString>& language) {
        post(session, [itemID, transcript, language](AppViewModel& vm) {
            vm.m_cloudTranscriptionRoute->handleTranscriptionCompleted(itemID, transcript, language);
        });
    };
    m_client->onTurnAudioReady = [session](const QString& itemID, const std::vector<float>& samples) {
        post(session, [itemID, samples](AppViewModel& vm) mutable {
            vm.m_cloudTranscriptionRoute->handleTurnAudioReady(itemID, std::move(samples));
        });
    };
    m_client->onSpeechStarted = [session] {
        post(session, [](AppViewModel& vm) { vm.m_cloudTranscriptionRoute->handleSpeechStarted(); });
    };
    m_client->onConnectionError = [session](const QString& message) {
        post(session, [message](AppViewModel& vm) { vm.m_cloudTranscriptionRoute->handleConnectionError(message); });
    };
}

// Reads the key, connects and then shows the status. The session can be destroyed during either
// wait, so after each one the weak pointer is tested before any member is touched.
QCoro::Task<> CloudTranscriptionRoute::start()
{
    QPointer<AppViewModel> self(&m_session);
    AppSettings& store = m_session.settings();
    const std::string spoken = m_session.storedSourceLanguage();
    QStringList languages;
    // "auto" leaves the list empty, which passes no language; a stored "de" passes the single
    // entry "de".
    if (spoken != "auto")
        languages.append(QString::fromStdString(spoken));
    auto reading = store.openAIAPIKey();
    const QString apiKey = co_await reading;
    if (!self)
        co_return;
    // The delay and the engine are read after the key has arrived, so a change made during that
    // wait still counts.
    const QString delay = QString::fromUtf8(rawValue(store.openAITranscriptionDelay()));
    const bool hybrid = store.transcriptionEngine() == TranscriptionEngine::cloudHybrid;
    // The local share keeps the client alive through the connection even if the route goes away
    // meanwhile.
    std::shared_ptr<speech::OpenAITranscriptionManager> client = m_client;
    auto connecting = client->connect(apiKey, languages, delay, store.openAIRealtimeSafetyIdentifier(), hybrid);
    co_await connecting;
    if (!self)
        co_return;
    m_session.setStatusMessage(hybrid ? QStringLiteral("OpenAI Live + refinement connected")
                                      : QStringLiteral("OpenAI Live connected"));
}

// Latches the failure until resetState(): later feeds return early and later connection errors are
// ignored, so the first message stays on screen.
void CloudTranscriptionRoute::reportFailure(const QString& text)
{
    m_connectionFailed = true;
    // The fallback "OpenAI Realtime error: timeout" becomes "OpenAI transcription error: timeout".
    // The quota, key and rate limit texts lack that prefix and pass unchanged.
    m_session.setStatusMessage(AppViewModel::openAIErrorMessage(text).replace(
        QStringLiteral("OpenAI Realtime error:"), QStringLiteral("OpenAI transcription error:")));
}

QCoro::Task<> CloudTranscriptionRoute::feed(std::vector<float> samples, double backlogSeconds, double droppedSeconds)
{
    // Samples that arrive without a connection or after a failure are discarded without a message.
    if (!m_client->isConnected() || m_connectionFailed)
        co_return;
    if (droppedSeconds > 0)
        writeDroppedLine("[OpenAITranscription] ", droppedSeconds, backlogSeconds);
    try {
        m_client->sendAudio(samples, inputSampleRate);
    } catch (const std::exception& error) {
        if (!m_connectionFailed)
            reportFailure(QString::fromUtf8(error.what()));
        co_return;
    }
    // Each accepted feed sets the status again and so replaces texts such as "OpenAI live" that
    // callbacks set in between.
    if (!m_connectionFailed)
        m_session.setStatusMessage(droppedSeconds > 0 ? caughtUpStatus : openAIStatus);
}

// Ends a recording in three steps: send the remaining audio, let the client finish within its
// grace period, then wait for refinements. The order matters because a turn that ends during the
// grace period can still queue a refinement job.
QCoro::Task<> CloudTranscriptionRoute::finish(std::vector<float> lastSamples)
{
    QPointer<AppViewModel> self(&m_session);
    std::shared_ptr<speech::OpenAITranscriptionManager> client = m_client;
    // Without a connection the client is still told to disconnect, and the wait for refinements is
    // skipped.
    if (!client->isConnected()) {
        client->disconnect();
        co_return;
    }
    if (!lastSamples.empty() && !m_connectionFailed) {
        try {
            client->sendAudio(lastSamples, inputSampleRate);
        } catch (const std::exception&) {
            // The commit and the grace period follow all the same.
        }
    }
    // Completions that arrive in this period are still accepted while the session is stopping,
    // whereas deltas are ignored once recording is off.
    auto finishing = client->finish(finishGraceSeconds);
    co_await finishing;
    if (!self)
        co_return;
    auto waiting = waitForRefinementJobs(refinementWaitSeconds);
    co_await waiting;
}

// Closes the connection but leaves captions, queued jobs and the failure latch alone; clearing the
// route's own state is resetState()'s work.
void CloudTranscriptionRoute::cancel()
{
    m_client->disconnect();
}

void CloudTranscriptionRoute::resetState()
{
    m_itemIDs.clear();
    m_pendingResults.clear();
    m_pendingJobs.clear();
    m_expectedItemIDs.clear();
    // The flag must be set before the pointer is dropped. A worker that returns later finds its
    // flag true and the member no longer its own, so it neither changes a caption nor starts
    // another job.
    if (m_refinementTask)
        *m_refinementTask = true;
    m_refinementTask.reset();
    m_connectionFailed = false;
}

// Looks up in two steps, from the server's id to the caption's id and from there to the list. The
// result is null for an unknown turn and also for a turn whose caption has been removed, since the
// map entry stays behind.
TranscriptionItemPtr CloudTranscriptionRoute::existingItem(const QString& serverItemID) const
{
    const auto mapped = m_itemIDs.find(serverItemID);
    if (mapped == m_itemIDs.end())
        return nullptr;
    for (const auto& item : m_session.m_transcriptions) {
        if (item->id() == mapped->second)
            return item;
    }
    return nullptr;
}

// Returns the turn's caption or opens an empty one. If the mapped caption was removed, a new one
// is made and the old map entry is overwritten.
TranscriptionItemPtr CloudTranscriptionRoute::openAITranscriptionItem(const QString& serverItemID)
{
    if (TranscriptionItemPtr existing = existingItem(serverItemID))
        return existing;
    const std::string spoken = m_session.storedSourceLanguage();
    // With "auto" the label is "OpenAI" until a completion, a refinement or local detection
    // supplies a language.
    const QString language = spoken == "auto" ? QStringLiteral("OpenAI") : QString::fromStdString(spoken);
    TranscriptionItemPtr item = TranscriptionItem::make(QUuid::createUuid(), QDateTime::currentDateTime(), QString(),
                                                        QString(), language, false);
    m_itemIDs[serverItemID] = item->id();
    // The session list and the overlay are given the same item, so the caption must be appended to
    // both.
    m_session.appendTranscription(item);
    m_session.m_overlayViewModel->append(item);
    return item;
}

// Appends to what the turn has so far: "Hel" and then "lo" show "Hello". An empty delta is ignored
// before the lookup, so it opens no caption.
void CloudTranscriptionRoute::handleTranscriptionDelta(const QString& serverItemID, const QString& delta)
{
    if (!m_session.m_isRecording || delta.isEmpty())
        return;
    TranscriptionItemPtr caption = openAITranscriptionItem(serverItemID);
    caption->setOriginalText(caption->originalText() + delta);
    // Any earlier translation no longer matches the longer source text.
    caption->setTranslatedText(QString());
    caption->setIsFinal(false);
    m_session.setCurrentSubtitle(caption->originalText());
    m_session.setDetectedLanguage(caption->languageDetected());
    m_session.setStatusMessage(QStringLiteral("Recording... (OpenAI live)"));
}

// Settles a turn in one of three ways: apply a refinement that came back early, leave the caption
// open for one still expected, or finalize it directly. The parameters are values because the
// coroutine can suspend and go on after the posted task with its captures is gone.
QCoro::Task<> CloudTranscriptionRoute::handleTranscriptionCompleted(QString serverItemID, QString transcript,
                                                                    std::optional<QString> languageCode)
{
    // Completions also count while the recording is stopping, since the last turn usually ends
    // then.
    if (!m_session.m_isRecording && !m_session.m_isStoppingRecording)
        co_return;
    TranscriptionItemPtr caption = openAITranscriptionItem(serverItemID);
    const QString trimmed = trimmedText(transcript);
    // An empty transcript keeps the text gathered from the deltas.
    if (!trimmed.isEmpty())
        caption->setOriginalText(trimmed);
    if (languageCode && !languageCode->isEmpty())
        caption->setLanguageDetected(*languageCode);

    // The refined text overtook this completion and was stored for lack of a caption. The caption
    // was opened above, so the result can be applied now.
    if (auto pending = m_pendingResults.find(serverItemID); pending != m_pendingResults.end()) {
        speech::OpenAITranscriptionResult result = std::move(pending->second);
        // The entry is erased before the wait, so no iterator is held across a suspension and the
        // result is applied once.
        m_pendingResults.erase(pending);
        auto applying = applyOpenAIRefinement(std::move(result), serverItemID);
        co_await applying;
        co_return;
    }
    // A hybrid turn that is not expected was too short to refine, or its refinement has already
    // ended; it goes on to be finalized directly.
    if (m_session.settings().transcriptionEngine() == TranscriptionEngine::cloudHybrid &&
        m_expectedItemIDs.contains(serverItemID)) {
        caption->setIsFinal(false);
        m_session.setStatusMessage(QStringLiteral("Recording... (OpenAI refining)"));
        co_return;
    }
    auto finalizing = finalizeOpenAITranscriptionItem(caption);
    co_await finalizing;
}

// Marks the caption final in every case, but updates subtitle, language and status just while the
// session is recording or stopping.
void CloudTranscriptionRoute::showFinalCaption(const TranscriptionItemPtr& caption, const QString& status)
{
    caption->setIsFinal(true);
    // A translation that returned after the recording ended leaves the windows as the stop left them.
    if (!m_session.m_isRecording && !m_session.m_isStoppingRecording)
        return;
    m_session.setCurrentSubtitle(caption->displayText());
    m_session.setDetectedLanguage(caption->languageDetected());
    m_session.setStatusMessage(status);
}

// Trims the text, translates it and marks the caption final. A turn that holds nothing but white
// space is removed from the list and the overlay instead.
QCoro::Task<> CloudTranscriptionRoute::finalizeOpenAITranscriptionItem(TranscriptionItemPtr caption)
{
    QPointer<AppViewModel> self(&m_session);
    caption->setOriginalText(trimmedText(caption->originalText()));
    if (caption->originalText().isEmpty()) {
        m_session.removeCaption(caption->id());
        co_return;
    }
    caption->setTranslatedText(QString());
    auto translating = translateOpenAIItem(caption);
    co_await translating;
    if (!self)
        co_return;
    showFinalCaption(caption, openAIStatus);
}

// Translates according to the chosen method. With the on-device method it waits for the text; with
// the local model it returns as soon as the caption is queued, so the caller marks the caption
// final before that translation arrives.
QCoro::Task<> CloudTranscriptionRoute::translateOpenAIItem(TranscriptionItemPtr caption)
{
    QPointer<AppViewModel> self(&m_session);
    AppSettings& store = m_session.settings();
    switch (store.translationMethod()) {
    case TranslationMethod::localModel: m_session.enqueueTranslation(caption, true); co_return;
    case TranslationMethod::off:
    // The realtime translation method adds nothing on this route, just like "off".
    case TranslationMethod::openAIRealtime: co_return;
    case TranslationMethod::onDevice: break;
    }
    std::shared_ptr<speech::OnDeviceTranslationManager> manager = m_session.m_dependencies.translationManager;
    if (!manager)
        co_return;
    // A fixed source language overrides the one the service reported. With "auto", detection is
    // tried from 10 characters on: "Hi there" has 8 and is translated without a source, "Good
    // morning" has 12 and is examined first.
    const std::string spoken = m_session.storedSourceLanguage();
    std::optional<QString> source;
    if (spoken != "auto") {
        source = QString::fromStdString(spoken);
        caption->setLanguageDetected(*source);
    } else if (characterCount(caption->originalText()) >= 10 && manager->services().detectLanguage) {
        if (std::optional<QString> code = manager->services().detectLanguage(caption->originalText())) {
            source = *code;
            caption->setLanguageDetected(*code);
        }
    }
    try {
        auto translating = manager->translate(caption->originalText(), source, storedTargetLanguage(store));
        std::optional<QString> translated = co_await translating;
        if (!self)
            co_return;
        // Without a value the translation stays empty, as the callers cleared it before.
        if (translated)
            caption->setTranslatedText(*translated);
    } catch (const std::exception& error) {
        // The manager reports its failures in its own status; the caption stays untranslated.
        console::write(std::string("[OpenAITranscription] Translation failed: ") + error.what());
    }
}

// Queues the audio of a finished turn for a second transcription, in hybrid mode alone. Turns
// below the minimum length are not refined; their caption is finalized with the live text.
void CloudTranscriptionRoute::handleTurnAudioReady(const QString& serverItemID, std::vector<float> samples)
{
    if (m_session.settings().transcriptionEngine() != TranscriptionEngine::cloudHybrid)
        return;
    if (samples.size() >= minimumRefinementSamples) {
        // The id is registered before the job starts. A completion that arrives while the job
        // waits or runs then leaves the caption open instead of finalizing the live text.
        m_expectedItemIDs.insert(serverItemID);
        m_pendingJobs.push_back(RefinementJob{serverItemID, std::move(samples)});
        startNextOpenAIRefinement();
        return;
    }
    // With no caption yet there is nothing to finalize; the turn's completion opens one and, as no
    // refinement is expected, finalizes it itself.
    TranscriptionItemPtr caption = existingItem(serverItemID);
    if (!caption)
        return;
    QPointer<AppViewModel> session(&m_session);
    // Held weakly, so a caption dropped before the task runs is skipped.
    std::weak_ptr<TranscriptionItem> weakCaption = caption;
    post(session, [weakCaption](AppViewModel& vm) {
        if (TranscriptionItemPtr item = weakCaption.lock())
            vm.m_cloudTranscriptionRoute->finalizeOpenAITranscriptionItem(item);
    });
}

// Runs one job at a time in the order of arrival. A set m_refinementTask means a worker is busy,
// and that worker calls this again when it is done.
void CloudTranscriptionRoute::startNextOpenAIRefinement()
{
    if (m_refinementTask || m_pendingJobs.empty())
        return;
    RefinementJob job = std::move(m_pendingJobs.front());
    m_pendingJobs.pop_front();
    m_session.assign(m_session.m_isCaptionCorrectionProcessing, true,
                     &AppViewModel::isCaptionCorrectionProcessingChanged);
    auto cancelled = std::make_shared<bool>(false);
    // The member must be set before the call because a QCoro task starts at once and may end
    // without suspending. With no refinement manager, for example, the worker fails, clears this
    // member and starts the next job, all inside the call below.
    m_refinementTask = cancelled;
    runRefinement(std::move(job), std::move(cancelled)); // clears the worker and starts the next job itself
}

// Works in two halves: the first gathers either a result or a failure text, the second applies it
// if the session still exists and the flag is not set. The flag doubles as the worker's identity,
// because its address is compared with the member at the end.
QCoro::Task<> CloudTranscriptionRoute::runRefinement(RefinementJob job, std::shared_ptr<bool> cancelled)
{
    QPointer<AppViewModel> self(&m_session);
    AppSettings& store = m_session.settings();
    const QString serverItemID = job.serverItemID;
    std::optional<speech::OpenAITranscriptionResult> result;
    std::optional<std::string> failure;
    try {
        std::shared_ptr<speech::OpenAITranscriptionRefinementManager> client = m_refinement;
        // Throwing sends this case down the same path as a failed request, so the expected id is
        // cleared and the queue moves on.
        if (!client)
            throw Error("Turn refinement is not available in this build.");
        const std::string spoken = m_session.storedSourceLanguage();
        QStringList languages;
        if (spoken != "auto")
            languages.append(QString::fromStdString(spoken));
        const QString safetyIdentifier = store.openAIRealtimeSafetyIdentifier();
        auto reading = store.openAIAPIKey();
        const QString apiKey = co_await reading;
        auto transcribing = client->transcribe(std::move(job.samples), inputSampleRate, apiKey,
                                               QStringLiteral("gpt-transcribe"), languages, safetyIdentifier);
        result = co_await transcribing;
    } catch (const std::exception& error) {
        // Just noted here, since the session must be tested before the failure may touch the
        // route.
        failure = error.what();
    }
    if (!self)
        co_return;
    try {
        if (!*cancelled && result) {
            auto applying = applyOpenAIRefinement(std::move(*result), serverItemID);
            co_await applying;
            if (!self)
                co_return;
        } else if (!*cancelled) {
            handleOpenAIRefinementFailure(serverItemID, failure.value_or("no result"));
        }
    } catch (const std::exception& error) {
        // Caught so that an exception while applying one turn does not keep the queue from moving
        // on.
        console::write(std::string("[OpenAITranscription] Refinement could not be applied: ") + error.what());
    }
    // A cancelled worker has been replaced or reset already; only the current one moves the queue.
    if (m_refinementTask != cancelled)
        co_return;
    // Cleared before the next start, which returns at once while a worker is set. The processing
    // flag drops here and is raised again if another job is waiting.
    m_refinementTask.reset();
    m_session.assign(m_session.m_isCaptionCorrectionProcessing, false,
                     &AppViewModel::isCaptionCorrectionProcessingChanged);
    startNextOpenAIRefinement();
}

// Replaces the live text with the refined one, translates it anew and marks the caption final. The
// turn stops being expected first, so a completion that arrives from now on does not wait for it.
QCoro::Task<> CloudTranscriptionRoute::applyOpenAIRefinement(speech::OpenAITranscriptionResult result,
                                                             QString serverItemID)
{
    QPointer<AppViewModel> self(&m_session);
    m_expectedItemIDs.erase(serverItemID);
    TranscriptionItemPtr caption = existingItem(serverItemID);
    if (!caption) {
        m_pendingResults[serverItemID] = std::move(result); // the turn's completion applies it
        co_return;
    }
    // An empty refined text keeps the live transcript.
    if (!result.text.isEmpty())
        caption->setOriginalText(result.text);
    if (result.language && !result.language->isEmpty())
        caption->setLanguageDetected(*result.language);
    caption->setTranslatedText(QString());
    auto translating = translateOpenAIItem(caption);
    co_await translating;
    if (!self)
        co_return;
    showFinalCaption(caption, QStringLiteral("Recording... (OpenAI refined)"));
}

// The live text becomes final without a translation from here. If the turn has no caption yet,
// clearing the expected id lets its later completion finalize and translate it as an unrefined
// turn.
void CloudTranscriptionRoute::handleOpenAIRefinementFailure(const QString& serverItemID, const std::string& description)
{
    m_expectedItemIDs.erase(serverItemID);
    console::write("[OpenAITranscription] Refinement failed: " + description);
    if (TranscriptionItemPtr caption = existingItem(serverItemID))
        caption->setIsFinal(true);
}

void CloudTranscriptionRoute::handleSpeechStarted()
{
    if (m_session.m_isRecording)
        m_session.setStatusMessage(QStringLiteral("Recording... (OpenAI listening)"));
}

void CloudTranscriptionRoute::handleConnectionError(const QString& message)
{
    if (!m_connectionFailed)
        reportFailure(message);
}

// Polls until no worker runs and no job is queued, or until the deadline on the session's clock. A
// timeout of zero or less skips the loop and cancels at once.
QCoro::Task<> CloudTranscriptionRoute::waitForRefinementJobs(double timeoutSeconds)
{
    QPointer<AppViewModel> self(&m_session);
    std::shared_ptr<SessionClock> clock = m_session.m_clock;
    const double deadline = clock->now() + timeoutSeconds;
    while (clock->now() < deadline) {
        if (!m_refinementTask && m_pendingJobs.empty())
            co_return;
        auto sleeping = clock->sleep(refinementWaitStep, &m_session);
        co_await sleeping;
        if (!self)
            co_return;
    }
    // Reached by running out of time; whatever is still open is closed with the text it has.
    cancelOpenAIRefinements();
}

void CloudTranscriptionRoute::cancelOpenAIRefinements()
{
    // The request itself is not interrupted. Its worker sees the flag when it returns and drops
    // the result.
    if (m_refinementTask)
        *m_refinementTask = true;
    m_refinementTask.reset();
    m_pendingJobs.clear();
    m_expectedItemIDs.clear();
    m_session.assign(m_session.m_isCaptionCorrectionProcessing, false,
                     &AppViewModel::isCaptionCorrectionProcessingChanged);
    // Every caption is marked final, not just the refined ones, so none is left waiting for a
    // worker that no longer counts.
    for (const auto& item : m_session.m_transcriptions)
        item->setIsFinal(true);
}

// ---- Realtime translation

CloudRealtimeTranslationRoute::CloudRealtimeTranslationRoute(
    AppViewModel& session, std::shared_ptr<speech::OpenAIRealtimeTranslationManager> client)
    : m_session(session), m_client(std::move(client))
{
    installCallbacks();
}

CloudRealtimeTranslationRoute::~CloudRealtimeTranslationRoute()
{
    m_client->onOutputTranscriptDelta = nullptr;
    m_client->onInputTranscriptDelta = nullptr;
    m_client->onOutputTranscriptCompleted = nullptr;
    m_client->onConnectionError = nullptr;
    // Keeps a sleeping finalize timer from acting when it wakes.
    if (m_finalizeTask)
        *m_finalizeTask = true;
}

// These callbacks carry no turn id, unlike those of live transcription. All deltas therefore go to
// the one open caption in m_currentItemID, and a completion closes whichever caption is open.
void CloudRealtimeTranslationRoute::installCallbacks()
{
    QPointer<AppViewModel> session(&m_session);
    m_client->onOutputTranscriptDelta = [session](const QString& delta) {
        post(session, [delta](AppViewModel& vm) { vm.m_cloudRealtimeRoute->handleRealtimeOutputDelta(delta); });
    };
    m_client->onInputTranscriptDelta = [session](const QString& delta) {
        post(session, [delta](AppViewModel& vm) { vm.m_cloudRealtimeRoute->handleRealtimeInputDelta(delta); });
    };
    m_client->onOutputTranscriptCompleted = [session] {
        post(session, [](AppViewModel& vm) { vm.m_cloudRealtimeRoute->finalizeRealtimeTranslationItem(); });
    };
    m_client->onConnectionError = [session](const QString& message) {
        post(session, [message](AppViewModel& vm) { vm.m_cloudRealtimeRoute->handleRealtimeConnectionError(message); });
    };
}

QCoro::Task<> CloudRealtimeTranslationRoute::start()
{
    QPointer<AppViewModel> self(&m_session);
    AppSettings& store = m_session.settings();
    auto reading = store.openAIAPIKey();
    const QString apiKey = co_await reading;
    if (!self)
        co_return;
    std::shared_ptr<speech::OpenAIRealtimeTranslationManager> client = m_client;
    auto connecting = client->connect(apiKey, store.openAIRealtimeModel(), storedTargetLanguage(store),
                                      store.openAIRealtimeSafetyIdentifier());
    co_await connecting;
    if (!self)
        co_return;
    m_session.setStatusMessage(realtimeConnectedStatus);
}

// A drop is announced at once. Otherwise just the two neutral texts, plain recording and
// "connected", give way to the OpenAI status.
void CloudRealtimeTranslationRoute::updateRealtimeFeedStatus(double droppedSeconds)
{
    if (m_connectionFailed)
        return;
    if (droppedSeconds > 0) {
        m_session.setStatusMessage(caughtUpStatus);
        return;
    }
    // The route's own caption texts ("translating", "hearing source") stay.
    const QString& status = m_session.m_statusMessage;
    if (status == AppViewModel::recordingStatus || status == realtimeConnectedStatus)
        m_session.setStatusMessage(openAIStatus);
}

QCoro::Task<> CloudRealtimeTranslationRoute::feed(std::vector<float> samples, double backlogSeconds,
                                                  double droppedSeconds)
{
    if (!m_client->isConnected() || m_connectionFailed)
        co_return;
    if (droppedSeconds > 0)
        writeDroppedLine("[OpenAIRealtime] ", droppedSeconds, backlogSeconds);
    try {
        m_client->sendAudio(samples, inputSampleRate);
    } catch (const std::exception& error) {
        // The first failure sets the latch and the message; feeds then stop until resetState().
        if (!m_connectionFailed) {
            m_connectionFailed = true;
            m_session.setStatusMessage(AppViewModel::openAIErrorMessage(QString::fromUtf8(error.what())));
        }
        co_return;
    }
    updateRealtimeFeedStatus(droppedSeconds);
}

// Sends the remaining audio and lets the client close within its time limit. The open caption is
// not finalized here; that takes a call to finalizeRealtimeTranslationItem().
QCoro::Task<> CloudRealtimeTranslationRoute::finish(std::vector<float> lastSamples)
{
    std::shared_ptr<speech::OpenAIRealtimeTranslationManager> client = m_client;
    if (!client->isConnected()) {
        client->disconnect();
        co_return;
    }
    if (!lastSamples.empty() && !m_connectionFailed) {
        try {
            client->sendAudio(lastSamples, inputSampleRate);
        } catch (const std::exception&) {
            // The close follows all the same.
        }
    }
    auto closing = client->close(closeTimeoutSeconds);
    co_await closing;
}

void CloudRealtimeTranslationRoute::cancel()
{
    m_client->disconnect();
}

// Forgets the open caption without finalizing it. The timer is cancelled as well, or one left from
// the last recording could close a caption of the next.
void CloudRealtimeTranslationRoute::resetState()
{
    m_currentItemID.reset();
    m_inputBuffer.clear();
    m_connectionFailed = false;
    cancelFinalizeTimer();
}

// Stored "de" and "en" give "DE -> EN"; an automatic source gives "AUTO -> EN".
QString CloudRealtimeTranslationRoute::realtimeTranslationLanguageLabel() const
{
    return QString::fromStdString(m_session.storedSourceLanguage()).toUpper() + QStringLiteral(" -> ") +
           storedTargetLanguage(m_session.settings()).toUpper();
}

// Decides by length first: below sentenceCharacters the caption stays open even after a full stop,
// and from maximumCharacters on it closes even in mid-sentence. Between the two it closes at the
// end of a sentence.
bool CloudRealtimeTranslationRoute::shouldFinalizeRealtimeTranslation(const QString& value)
{
    // Accepts closing quotes and brackets after the mark: a text ending in stop." matches, while
    // one ending in 3.5 does not, because a digit follows the point. It is built once and reused.
    static const text::Regex sentenceEnd(R"re([.!?]["')\]]*$)re");
    const std::string trimmed = text::trimmed(value.toStdString());
    const std::size_t count = text::graphemeCount(trimmed);
    if (count < sentenceCharacters)
        return false;
    if (count >= maximumCharacters)
        return true;
    return sentenceEnd.contains(trimmed);
}

// Returns the open caption, or opens one if there is none or if it has been removed from the list.
// A new caption starts with the source text already in the buffer.
TranscriptionItemPtr CloudRealtimeTranslationRoute::currentRealtimeTranslationItem()
{
    if (m_currentItemID) {
        for (const auto& item : m_session.m_transcriptions) {
            if (item->id() == *m_currentItemID)
                return item;
        }
    }
    TranscriptionItemPtr item =
        TranscriptionItem::make(QUuid::createUuid(), QDateTime::currentDateTime(), m_inputBuffer, QString(),
                                realtimeTranslationLanguageLabel(), false);
    m_currentItemID = item->id();
    m_session.appendTranscription(item);
    m_session.m_overlayViewModel->append(item);
    return item;
}

// Adds translated text and then either closes the caption or restarts the timer, so a translation
// that stops without punctuation is still closed after a pause.
void CloudRealtimeTranslationRoute::handleRealtimeOutputDelta(const QString& delta)
{
    if (!m_session.m_isRecording)
        return;
    TranscriptionItemPtr caption = currentRealtimeTranslationItem();
    caption->setTranslatedText(caption->translatedText() + delta);
    if (!m_inputBuffer.isEmpty())
        caption->setOriginalText(m_inputBuffer);
    const QString label = realtimeTranslationLanguageLabel();
    caption->setLanguageDetected(label);
    caption->setIsFinal(false);
    m_session.setCurrentSubtitle(caption->displayText());
    m_session.setDetectedLanguage(label);
    m_session.setStatusMessage(QStringLiteral("Recording... (OpenAI translating)"));
    if (shouldFinalizeRealtimeTranslation(caption->translatedText()))
        finalizeRealtimeTranslationItem();
    else
        scheduleRealtimeTranslationFinalize();
}

// Collects the source text and rewrites the caption's original with the whole buffer. It does not
// touch the timer, which follows the translation alone.
void CloudRealtimeTranslationRoute::handleRealtimeInputDelta(const QString& delta)
{
    if (!m_session.m_isRecording)
        return;
    m_inputBuffer += delta;
    TranscriptionItemPtr caption = currentRealtimeTranslationItem();
    caption->setOriginalText(m_inputBuffer);
    const QString label = realtimeTranslationLanguageLabel();
    caption->setLanguageDetected(label);
    caption->setIsFinal(false);
    // Once a translation is showing, the subtitle and status belong to it, and the output side
    // decides when to close.
    if (!caption->translatedText().isEmpty())
        return;
    m_session.setCurrentSubtitle(caption->originalText());
    m_session.setDetectedLanguage(label);
    m_session.setStatusMessage(QStringLiteral("Recording... (OpenAI hearing source)"));
    // Without any translation the caption would otherwise grow for as long as the service sends no
    // output; past the length at which a translation would close it, the source text closes it.
    if (characterCount(trimmedText(m_inputBuffer)) >= maximumCharacters)
        finalizeRealtimeTranslationItem();
}

// Each output delta replaces the timer, so the caption closes after finalizeDelaySeconds without a
// new one.
void CloudRealtimeTranslationRoute::scheduleRealtimeTranslationFinalize()
{
    cancelFinalizeTimer();
    auto cancelled = std::make_shared<bool>(false);
    m_finalizeTask = cancelled;
    runFinalizeTimer(std::move(cancelled)); // ends by itself; a cancelled one does nothing
}

QCoro::Task<> CloudRealtimeTranslationRoute::runFinalizeTimer(std::shared_ptr<bool> cancelled)
{
    QPointer<AppViewModel> self(&m_session);
    std::shared_ptr<SessionClock> clock = m_session.m_clock;
    try {
        auto sleeping = clock->sleep(finalizeDelaySeconds, &m_session);
        co_await sleeping;
    } catch (const std::exception&) {
        // A failed sleep closes the caption as the timer would.
    }
    // Cancelling does not wake the sleep, so a replaced timer still arrives here and must be
    // stopped by its own flag. Without this test an old timer would close a caption that is still
    // growing.
    if (!self || *cancelled)
        co_return;
    finalizeRealtimeTranslationItem();
}

void CloudRealtimeTranslationRoute::cancelFinalizeTimer()
{
    if (m_finalizeTask)
        *m_finalizeTask = true;
    m_finalizeTask.reset();
}

// Closes the open caption; reached from the timer, the service's completion, the length and
// sentence checks, and the view model. A second call finds no open id and merely clears the
// buffer, so overlapping triggers do no harm.
void CloudRealtimeTranslationRoute::finalizeRealtimeTranslationItem()
{
    // Stops a timer still running for this caption, which could otherwise close the next one too
    // early.
    cancelFinalizeTimer();
    TranscriptionItemPtr caption;
    if (m_currentItemID) {
        for (const auto& item : m_session.m_transcriptions) {
            if (item->id() == *m_currentItemID) {
                caption = item;
                break;
            }
        }
    }
    if (caption) {
        caption->setOriginalText(trimmedText(caption->originalText()));
        caption->setTranslatedText(trimmedText(caption->translatedText()));
        // A caption left with nothing to display after trimming is removed instead of being kept
        // as an empty line.
        if (!caption->displayText().isEmpty()) {
            caption->setIsFinal(true);
            m_session.setCurrentSubtitle(caption->displayText());
        } else {
            m_session.removeCaption(caption->id());
        }
    }
    // With the id and the buffer cleared, the next delta of either kind opens a fresh caption that
    // does not repeat this one's source text.
    m_currentItemID.reset();
    m_inputBuffer.clear();
}

// Shows the first connection error; later ones are ignored while the latch is set, also when
// feed() set it.
void CloudRealtimeTranslationRoute::handleRealtimeConnectionError(const QString& message)
{
    if (m_connectionFailed)
        return;
    m_connectionFailed = true;
    m_session.setStatusMessage(AppViewModel::openAIErrorMessage(message));
}

} // namespace parlune::session
