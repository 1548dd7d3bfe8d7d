// Live transcription over the cloud service, with its turn refinement. The client calls back on
// the main thread from its socket; every callback is posted again as its own main-thread task that
// runs only while the route lives, so a handler never runs inside the client's message handling and
// never outlives the recording.

#include "Parlune/session/routes/CloudTranscriptionRoute.h"
#include "Parlune/session/ErrorText.h"

#include <QPointer>

#include <utility>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/session/routes/CloudRouteSupport.h"
#include "Parlune/session/routes/RouteHost.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "Parlune/speech/OpenAITranscriptionManager.h"
#include "core/Console.h"

namespace parlune::session {

using captions::TranscriptionItem;
using captions::TranscriptionItemPtr;
using namespace cloud;

// Turns server events into captions and coordinates them with a queue of second transcriptions.
// The first delta or completion for an item creates its caption and records the identifier pair.
// The completion then finalizes the caption, leaves it as a draft while a refinement is expected,
// or applies a refinement that came back first. Jobs run one at a time, and each worker starts the
// next. The coroutines that go on using the route after an await check a QPointer to m_lifetime
// first, because the route can be destroyed while they are suspended.
CloudTranscriptionRoute::CloudTranscriptionRoute(
    RouteHost& host, std::shared_ptr<speech::OpenAITranscriptionManager> client,
    std::shared_ptr<speech::OpenAITranscriptionRefinementManager> refinement)
    : m_host(host), m_client(std::move(client)), m_refinement(std::move(refinement))
{
    installCallbacks();
}

CloudTranscriptionRoute::~CloudTranscriptionRoute()
{
    // The callbacks capture this, and the client is shared, so it can outlive the route. They are
    // emptied before the members go, so that a later client event cannot reach a destroyed route.
    m_client->onTranscriptDelta = nullptr;
    m_client->onTranscriptCompleted = nullptr;
    m_client->onTurnAudioReady = nullptr;
    m_client->onSpeechStarted = nullptr;
    m_client->onConnectionError = nullptr;
    if (m_refinementTask)
        *m_refinementTask = true;
}

void CloudTranscriptionRoute::installCallbacks()
{
    m_client->onTranscriptDelta = [this](const QString& itemID, const QString& delta) {
        // The arguments are captured by value because the references the client passes may be gone
        // by the time the posted task runs.
        post(m_lifetime, [this, itemID, delta]() { handleTranscriptionDelta(itemID, delta); });
    };
    m_client->onTranscriptCompleted = [this](const QString& itemID, const QString& transcript,
                                             const std::optional<QString>& language) {
        // The returned task is dropped on purpose: a QCoro task starts at once and keeps running
        // without its handle, so nobody waits for the completion to be handled.
        post(m_lifetime,
             [this, itemID, transcript, language]() { handleTranscriptionCompleted(itemID, transcript, language); });
    };
    m_client->onTurnAudioReady = [this](const QString& itemID, const std::vector<float>& samples) {
        post(m_lifetime, [this, itemID, samples]() mutable { handleTurnAudioReady(itemID, std::move(samples)); });
    };
    m_client->onSpeechStarted = [this] { post(m_lifetime, [this]() { handleSpeechStarted(); }); };
    m_client->onConnectionError = [this](const QString& message) {
        post(m_lifetime, [this, message]() { handleConnectionError(message); });
    };
}

QCoro::Task<> CloudTranscriptionRoute::start()
{
    QPointer<QObject> self(&m_lifetime);
    AppSettings& store = m_host.settings();
    const std::string spoken = m_host.storedSourceLanguage();
    QStringList languages;
    // With "auto" the list stays empty, so no language is named to the service.
    if (spoken != "auto")
        languages.append(QString::fromStdString(spoken));
    auto reading = store.openAIAPIKey();
    const QString apiKey = co_await reading;
    if (!self)
        co_return;
    const QString delay = QString::fromUtf8(rawValue(store.openAITranscriptionDelay()));
    const bool hybrid = store.transcriptionEngine() == TranscriptionEngine::cloudHybrid;
    // The local pointer keeps the client alive through the connect even if the route, and m_client
    // with it, is destroyed meanwhile.
    std::shared_ptr<speech::OpenAITranscriptionManager> client = m_client;
    auto connecting = client->connect(apiKey, languages, delay, store.openAIRealtimeSafetyIdentifier(), hybrid);
    co_await connecting;
    if (!self)
        co_return;
    m_host.setStatusMessage(hybrid ? QStringLiteral("OpenAI Live + refinement connected")
                                   : QStringLiteral("OpenAI Live connected"));
}

void CloudTranscriptionRoute::reportFailure(const QString& text)
{
    // The flag stays set for the life of the route. From here feed returns at its first check and
    // handleConnectionError reports nothing more.
    m_connectionFailed = true;
    // Only the fallback text carries this prefix: "socket closed" becomes "OpenAI transcription
    // error: socket closed", while the quota, key and rate limit messages pass unchanged.
    m_host.setStatusMessage(openAIErrorMessage(text).replace(QStringLiteral("OpenAI Realtime error:"),
                                                             QStringLiteral("OpenAI transcription error:")));
}

QCoro::Task<> CloudTranscriptionRoute::feed(std::vector<float> samples, double backlogSeconds, double droppedSeconds)
{
    // Audio that arrives without a connection or after a failure is discarded, not kept for later.
    // The body has no co_await, so the whole pass is done when the call returns.
    if (!m_client->isConnected() || m_connectionFailed)
        co_return;
    if (droppedSeconds > 0)
        writeDroppedLine(console::kOpenAITranscription, droppedSeconds, backlogSeconds);
    try {
        m_client->sendAudio(samples, inputSampleRate);
    } catch (const std::exception& error) {
        if (!m_connectionFailed)
            reportFailure(errorText(error));
        co_return;
    }
    // The caught-up text lasts until another status replaces it; the next pass that dropped
    // nothing puts the plain recording text back.
    if (!m_connectionFailed)
        m_host.setStatusMessage(droppedSeconds > 0 ? cloud::caughtUpStatus() : cloud::recordingStatus());
}

QCoro::Task<> CloudTranscriptionRoute::finish(std::vector<float> lastSamples)
{
    QPointer<QObject> self(&m_lifetime);
    std::shared_ptr<speech::OpenAITranscriptionManager> client = m_client;
    if (!client->isConnected()) {
        // Without a connection there is nothing to commit, so the grace period and the wait for
        // refinements are both skipped.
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
    // The commit comes before the wait for refinements, because turn audio delivered during the
    // grace period can still add jobs. Waiting first could find an empty queue and return too
    // early.
    auto finishing = client->finish(finishGraceSeconds);
    co_await finishing;
    if (!self)
        co_return;
    auto waiting = waitForRefinementJobs(refinementWaitSeconds);
    co_await waiting;
}

void CloudTranscriptionRoute::cancel()
{
    // Only the connection is closed here. The job queue and a running refinement are left alone;
    // the destructor raises the worker's flag.
    m_client->disconnect();
}

// Looks up in two steps, server identifier to caption identifier and then a linear search of the
// host's captions. The map entry stays when a caption is removed from the host, so an entry alone
// does not prove that the caption still exists; null covers both cases.
TranscriptionItemPtr CloudTranscriptionRoute::existingItem(const QString& serverItemID) const
{
    const auto mapped = m_itemIDs.find(serverItemID);
    if (mapped == m_itemIDs.end())
        return nullptr;
    for (const auto& item : m_host.captions()) {
        if (item->id() == mapped->second)
            return item;
    }
    return nullptr;
}

TranscriptionItemPtr CloudTranscriptionRoute::openAITranscriptionItem(const QString& serverItemID)
{
    if (TranscriptionItemPtr existing = existingItem(serverItemID))
        return existing;
    const std::string spoken = m_host.storedSourceLanguage();
    // With "auto" the service name stands in as the label until a completion, a refinement or
    // language detection supplies a language.
    const QString language = spoken == "auto" ? QStringLiteral("OpenAI") : QString::fromStdString(spoken);
    TranscriptionItemPtr item = TranscriptionItem::make(QUuid::createUuid(), QDateTime::currentDateTime(), QString(),
                                                        QString(), language, false);
    // This overwrites the stale entry of a caption that has been removed from the host, so later
    // events for the item find the new one.
    m_itemIDs[serverItemID] = item->id();
    m_host.appendCaption(item);
    return item;
}

void CloudTranscriptionRoute::handleTranscriptionDelta(const QString& serverItemID, const QString& delta)
{
    // Deltas count only while recording, whereas completions are also taken during the stop: a
    // completion brings the whole transcript, so the text does not depend on late deltas.
    if (!m_host.isRecording() || delta.isEmpty())
        return;
    TranscriptionItemPtr caption = openAITranscriptionItem(serverItemID);
    // Deltas are fragments to append, so "Hel" followed by "lo" gives "Hello". The translation is
    // cleared next because it belonged to the shorter text.
    caption->setOriginalText(caption->originalText() + delta);
    caption->setTranslatedText(QString());
    caption->setIsFinal(false);
    m_host.setCurrentSubtitle(caption->originalText());
    m_host.setDetectedLanguage(caption->languageDetected());
    m_host.setStatusMessage(QStringLiteral("Recording... (OpenAI live)"));
}

// The parameters are taken by value because the coroutine can suspend, and references into the
// posted closure would not last beyond it.
QCoro::Task<> CloudTranscriptionRoute::handleTranscriptionCompleted(QString serverItemID, QString transcript,
                                                                    std::optional<QString> languageCode)
{
    if (!m_host.isRecording() && !m_host.isStoppingRecording())
        co_return;
    TranscriptionItemPtr caption = openAITranscriptionItem(serverItemID);
    const QString trimmed = trimmedText(transcript);
    // An empty transcript leaves the text gathered from the deltas in place.
    if (!trimmed.isEmpty())
        caption->setOriginalText(trimmed);
    if (languageCode && !languageCode->isEmpty())
        caption->setLanguageDetected(*languageCode);

    if (auto pending = m_pendingResults.find(serverItemID); pending != m_pendingResults.end()) {
        // The result is moved out and its entry erased before the await, since the map can change
        // while this task is suspended and the iterator could then be invalid.
        speech::OpenAITranscriptionResult result = std::move(pending->second);
        m_pendingResults.erase(pending);
        auto applying = applyOpenAIRefinement(std::move(result), serverItemID);
        co_await applying;
        co_return;
    }
    if (m_host.settings().transcriptionEngine() == TranscriptionEngine::cloudHybrid &&
        m_expectedItemIDs.contains(serverItemID)) {
        // The item's refinement is still queued or running, so the caption stays a draft with the
        // live words, and applyOpenAIRefinement or the failure handler finalizes it. An item that
        // is not expected, such as a turn that was too short, goes on to be finalized with its
        // live text.
        caption->setIsFinal(false);
        m_host.setStatusMessage(QStringLiteral("Recording... (OpenAI refining)"));
        co_return;
    }
    auto finalizing = finalizeOpenAITranscriptionItem(caption);
    co_await finalizing;
}

void CloudTranscriptionRoute::showFinalCaption(const TranscriptionItemPtr& caption, const QString& status)
{
    caption->setIsFinal(true);
    // A translation that returned after the recording ended leaves the windows as the stop left them.
    if (!m_host.isRecording() && !m_host.isStoppingRecording())
        return;
    m_host.setCurrentSubtitle(caption->displayText());
    m_host.setDetectedLanguage(caption->languageDetected());
    m_host.setStatusMessage(status);
}

// Trims the text, translates it and only then marks the caption final. The caption is held by a
// shared pointer of the task's own, so it survives removal from the host during the translation.
QCoro::Task<> CloudTranscriptionRoute::finalizeOpenAITranscriptionItem(TranscriptionItemPtr caption)
{
    QPointer<QObject> self(&m_lifetime);
    caption->setOriginalText(trimmedText(caption->originalText()));
    if (caption->originalText().isEmpty()) {
        // A turn with nothing but whitespace leaves no caption behind.
        m_host.removeCaptions({caption->id()});
        co_return;
    }
    caption->setTranslatedText(QString());
    auto translating = translateOpenAIItem(caption);
    co_await translating;
    if (!self)
        co_return;
    showFinalCaption(caption, cloud::recordingStatus());
}

QCoro::Task<> CloudTranscriptionRoute::translateOpenAIItem(TranscriptionItemPtr caption)
{
    AppSettings& store = m_host.settings();
    switch (store.translationMethod()) {
    // The local model's work is handed to the host's queue and not awaited, so the caller goes on
    // to mark the caption final without waiting for it.
    case TranslationMethod::localModel: m_host.enqueueTranslation(caption, true); co_return;
    case TranslationMethod::off:
    case TranslationMethod::openAIRealtime: co_return;
    case TranslationMethod::onDevice: break;
    }
    // A pointer of the task's own keeps the manager alive across the await, whatever happens to
    // the route.
    std::shared_ptr<speech::OnDeviceTranslationManager> manager = m_host.translationManager();
    if (!manager)
        co_return;
    const std::string spoken = m_host.storedSourceLanguage();
    std::optional<QString> source;
    // A stored language wins and replaces whatever label the service gave. With "auto", detection
    // needs at least 10 characters as the user sees them: a text of 9 is translated with no source
    // language and keeps its label.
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
        // The caption is this task's own: a translation that returns after the recording ended
        // still reaches it, without touching the route.
        if (translated)
            caption->setTranslatedText(*translated);
    } catch (const std::exception& error) {
        // The manager reports its failures in its own status; the caption stays untranslated.
        console::write(std::string(console::kOpenAITranscription) + "Translation failed: " + error.what());
    }
}

void CloudTranscriptionRoute::handleTurnAudioReady(const QString& serverItemID, std::vector<float> samples)
{
    if (m_host.settings().transcriptionEngine() != TranscriptionEngine::cloudHybrid)
        return;
    // The limit is 5600 samples at 16000 per second, which is 0.35 s; a turn of 5599 samples keeps
    // its live text.
    if (samples.size() >= minimumRefinementSamples) {
        // The identifier goes in before the job starts, because a job can fail before its first
        // suspension and the failure handler erases the identifier. Inserted afterwards, it would
        // stay behind and the completion would wait for a refinement that has already ended.
        m_expectedItemIDs.insert(serverItemID);
        m_pendingJobs.push_back(RefinementJob{serverItemID, std::move(samples)});
        startNextOpenAIRefinement();
        return;
    }
    // If the short turn has no caption yet, nothing is lost: its identifier is not expected, so
    // the completion will finalize it directly.
    TranscriptionItemPtr caption = existingItem(serverItemID);
    if (!caption)
        return;
    // The posted task holds the caption weakly, so it does nothing if the caption has been
    // released before it runs.
    std::weak_ptr<TranscriptionItem> weakCaption = caption;
    post(m_lifetime, [this, weakCaption]() {
        if (TranscriptionItemPtr item = weakCaption.lock())
            finalizeOpenAITranscriptionItem(item);
    });
}

void CloudTranscriptionRoute::startNextOpenAIRefinement()
{
    // A non-null flag means that a worker is busy; it calls this method again when it ends, so a
    // queued job needs no other trigger.
    if (m_refinementTask || m_pendingJobs.empty())
        return;
    RefinementJob job = std::move(m_pendingJobs.front());
    m_pendingJobs.pop_front();
    m_host.setCaptionCorrectionProcessing(true);
    auto cancelled = std::make_shared<bool>(false);
    // The flag is stored before the worker starts, because the coroutine runs at once up to its
    // first suspension. If it failed there with the member still unset, its closing comparison
    // would not match and the queue would stop moving.
    m_refinementTask = cancelled;
    runRefinement(std::move(job), std::move(cancelled)); // clears the worker and starts the next job itself
}

QCoro::Task<> CloudTranscriptionRoute::runRefinement(RefinementJob job, std::shared_ptr<bool> cancelled)
{
    QPointer<QObject> self(&m_lifetime);
    AppSettings& store = m_host.settings();
    const QString serverItemID = job.serverItemID;
    // The outcome is kept outside the try block so that success and failure both pass the lifetime
    // check before a member is touched.
    std::optional<speech::OpenAITranscriptionResult> result;
    std::optional<std::string> failure;
    try {
        std::shared_ptr<speech::OpenAITranscriptionRefinementManager> client = m_refinement;
        // A missing client takes the same path as a failed request, so the caption is still
        // finalized and the queue still moves on.
        if (!client)
            throw Error("Turn refinement is not available in this build.");
        const std::string spoken = m_host.storedSourceLanguage();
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
        failure = error.what();
    }
    if (!self)
        co_return;
    try {
        // A result that arrives after cancellation is dropped; cancelOpenAIRefinements has already
        // made the captions final by then.
        if (!*cancelled && result) {
            auto applying = applyOpenAIRefinement(std::move(*result), serverItemID);
            co_await applying;
            if (!self)
                co_return;
        } else if (!*cancelled) {
            handleOpenAIRefinementFailure(serverItemID, failure.value_or("no result"));
        }
    } catch (const std::exception& error) {
        console::write(std::string(console::kOpenAITranscription) + "Refinement could not be applied: " + error.what());
    }
    // A cancelled worker has been replaced or reset already; only the current one moves the queue.
    if (m_refinementTask != cancelled)
        co_return;
    // The comparison above is between pointers, not flag values, so a worker cannot clear the flag
    // of a newer one. The reset must precede startNextOpenAIRefinement, which returns immediately
    // while a flag is set.
    m_refinementTask.reset();
    m_host.setCaptionCorrectionProcessing(false);
    startNextOpenAIRefinement();
}

QCoro::Task<> CloudTranscriptionRoute::applyOpenAIRefinement(speech::OpenAITranscriptionResult result,
                                                             QString serverItemID)
{
    QPointer<QObject> self(&m_lifetime);
    // The identifier leaves the expected set before the first suspension, so a completion that
    // arrives during the translation does not wait for a refinement that is already here.
    m_expectedItemIDs.erase(serverItemID);
    TranscriptionItemPtr caption = existingItem(serverItemID);
    if (!caption) {
        m_pendingResults[serverItemID] = std::move(result); // the turn's completion applies it
        co_return;
    }
    if (!result.text.trimmed().isEmpty()) // a refinement with no words keeps the live ones
        caption->setOriginalText(result.text);
    if (result.language && !result.language->isEmpty())
        caption->setLanguageDetected(*result.language);
    // The old translation belonged to the live words, so it is cleared before the new text is
    // translated.
    caption->setTranslatedText(QString());
    auto translating = translateOpenAIItem(caption);
    co_await translating;
    if (!self)
        co_return;
    showFinalCaption(caption, QStringLiteral("Recording... (OpenAI refined)"));
}

void CloudTranscriptionRoute::handleOpenAIRefinementFailure(const QString& serverItemID, const std::string& description)
{
    // With the identifier gone, a completion still to come finalizes the item from its live text.
    // That covers the case where no caption exists yet and only the log line is written below.
    m_expectedItemIDs.erase(serverItemID);
    console::write(std::string(console::kOpenAITranscription) + "Refinement failed: " + description);
    if (TranscriptionItemPtr caption = existingItem(serverItemID))
        caption->setIsFinal(true);
}

void CloudTranscriptionRoute::handleSpeechStarted()
{
    if (m_host.isRecording())
        m_host.setStatusMessage(QStringLiteral("Recording... (OpenAI listening)"));
}

void CloudTranscriptionRoute::handleConnectionError(const QString& message)
{
    if (!m_connectionFailed)
        reportFailure(message);
}

QCoro::Task<> CloudTranscriptionRoute::waitForRefinementJobs(double timeoutSeconds)
{
    QPointer<QObject> self(&m_lifetime);
    std::shared_ptr<SessionClock> clock = m_host.clock();
    const double deadline = clock->now() + timeoutSeconds;
    // The queue is checked before each sleep, so idle work returns without any delay and 10 s
    // allows about 100 steps of 0.1 s. Jobs that end during the last step still lead to the cancel
    // below, which then has nothing to drop.
    while (clock->now() < deadline) {
        if (!m_refinementTask && m_pendingJobs.empty())
            co_return;
        auto sleeping = clock->sleep(refinementWaitStep, &m_lifetime);
        co_await sleeping;
        if (!self)
            co_return;
    }
    cancelOpenAIRefinements();
}

void CloudTranscriptionRoute::cancelOpenAIRefinements()
{
    // The worker shares this flag, so it still reads true after the member is reset. On resuming
    // it discards its result, and its pointer no longer matches, so it leaves the queue alone.
    if (m_refinementTask)
        *m_refinementTask = true;
    m_refinementTask.reset();
    m_pendingJobs.clear();
    m_expectedItemIDs.clear();
    // The cancelled worker returns before its own cleanup, so the processing indicator has to be
    // cleared here.
    m_host.setCaptionCorrectionProcessing(false);
    for (const auto& item : m_host.captions())
        item->setIsFinal(true);
}

} // namespace parlune::session
