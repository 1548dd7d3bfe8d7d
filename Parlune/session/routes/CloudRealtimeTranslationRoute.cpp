// Realtime translation over the cloud service. The client calls back on the main thread from its
// socket; every callback is posted again as its own main-thread task that runs only while the route
// lives.

#include "Parlune/session/routes/CloudRealtimeTranslationRoute.h"
#include "Parlune/session/ErrorText.h"

#include <QPointer>

#include <utility>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/session/routes/CloudRouteSupport.h"
#include "Parlune/session/routes/RouteHost.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/speech/OpenAIRealtimeTranslationManager.h"
#include "core/Console.h"
#include "core/Text.h"

namespace parlune::session {

using captions::TranscriptionItem;
using captions::TranscriptionItemPtr;
using namespace cloud;

namespace {

// start() shows this text and updateRealtimeFeedStatus() compares against it to know that it may
// be replaced, so both must use the same constant.
const QString realtimeConnectedStatus = QStringLiteral("OpenAI Realtime connected");

} // namespace

CloudRealtimeTranslationRoute::CloudRealtimeTranslationRoute(
    RouteHost& host, std::shared_ptr<speech::OpenAIRealtimeTranslationManager> client)
    : m_host(host), m_client(std::move(client))
{
    // Done at construction, before start() can connect, so that nothing the client reports while
    // connecting is lost.
    installCallbacks();
}

CloudRealtimeTranslationRoute::~CloudRealtimeTranslationRoute()
{
    // The client is shared and may outlive the route, while its callbacks hold a plain `this`.
    // Clearing them stops new calls; those already posted are held back by m_lifetime.
    m_client->onOutputTranscriptDelta = nullptr;
    m_client->onInputTranscriptDelta = nullptr;
    m_client->onOutputTranscriptCompleted = nullptr;
    m_client->onConnectionError = nullptr;
    if (m_finalizeTask)
        *m_finalizeTask = true;
}

void CloudRealtimeTranslationRoute::installCallbacks()
{
    // The delta is captured by value because the posted task runs after the client's call has
    // returned, when the reference may no longer be valid.
    m_client->onOutputTranscriptDelta = [this](const QString& delta) {
        post(m_lifetime, [this, delta]() { handleRealtimeOutputDelta(delta); });
    };
    m_client->onInputTranscriptDelta = [this](const QString& delta) {
        post(m_lifetime, [this, delta]() { handleRealtimeInputDelta(delta); });
    };
    m_client->onOutputTranscriptCompleted = [this] {
        post(m_lifetime, [this]() { finalizeRealtimeTranslationItem(); });
    };
    m_client->onConnectionError = [this](const QString& message) {
        post(m_lifetime, [this, message]() { handleRealtimeConnectionError(message); });
    };
}

QCoro::Task<> CloudRealtimeTranslationRoute::start()
{
    // Becomes null when the route is destroyed, which can happen during either await below.
    // Members, the host included, may be used after an await only once this has been checked.
    QPointer<QObject> self(&m_lifetime);
    AppSettings& store = m_host.settings();
    auto reading = store.openAIAPIKey();
    const QString apiKey = co_await reading;
    if (!self)
        co_return;
    // A local owner keeps the client alive until connecting ends, even if the route goes first. An
    // exception from the connection is not caught here and reaches the caller of start().
    std::shared_ptr<speech::OpenAIRealtimeTranslationManager> client = m_client;
    auto connecting = client->connect(apiKey, store.openAIRealtimeModel(), storedTargetLanguage(store),
                                      store.openAIRealtimeSafetyIdentifier());
    co_await connecting;
    if (!self)
        co_return;
    m_host.setStatusMessage(realtimeConnectedStatus);
}

void CloudRealtimeTranslationRoute::updateRealtimeFeedStatus(double droppedSeconds)
{
    // The error text has to stay visible, so a failed route writes no further feed status.
    if (m_connectionFailed)
        return;
    // Lost audio is reported over whatever status is showing, caption texts included.
    if (droppedSeconds > 0) {
        m_host.setStatusMessage(cloud::caughtUpStatus());
        return;
    }
    // The route's own caption texts ("translating", "hearing source") stay.
    const QString status = m_host.statusMessage();
    if (status == plainRecordingStatus() || status == realtimeConnectedStatus)
        m_host.setStatusMessage(cloud::recordingStatus());
}

QCoro::Task<> CloudRealtimeTranslationRoute::feed(std::vector<float> samples, double backlogSeconds,
                                                  double droppedSeconds)
{
    // Audio that comes before the connection is open or after a failure is discarded, not kept for
    // a later pass.
    if (!m_client->isConnected() || m_connectionFailed)
        co_return;
    if (droppedSeconds > 0)
        writeDroppedLine(console::kOpenAIRealtime, droppedSeconds, backlogSeconds);
    // A failed send becomes a status text and the failure flag instead of an exception, so the
    // caller sees a normal return. The flag makes later passes return at the top and silences a
    // connection error posted for the same failure.
    try {
        m_client->sendAudio(samples, inputSampleRate);
    } catch (const std::exception& error) {
        if (!m_connectionFailed) {
            m_connectionFailed = true;
            m_host.setStatusMessage(openAIErrorMessage(errorText(error)));
        }
        co_return;
    }
    updateRealtimeFeedStatus(droppedSeconds);
}

QCoro::Task<> CloudRealtimeTranslationRoute::finish(std::vector<float> lastSamples)
{
    // The coroutine works on its own reference to the client and touches no member after the
    // await, so it needs no lifetime check there.
    std::shared_ptr<speech::OpenAIRealtimeTranslationManager> client = m_client;
    if (!client->isConnected()) {
        client->disconnect();
        co_return;
    }
    // After a failure the last samples are skipped, but the connection is still closed below.
    if (!lastSamples.empty() && !m_connectionFailed) {
        try {
            client->sendAudio(lastSamples, inputSampleRate);
        } catch (const std::exception&) {
            // The close follows all the same.
        }
    }
    // The client gets the time limit for closing. The open caption is not closed here; that takes
    // a call to finalizeRealtimeTranslationItem().
    auto closing = client->close(closeTimeoutSeconds);
    co_await closing;
}

void CloudRealtimeTranslationRoute::cancel()
{
    m_client->disconnect();
}

QString CloudRealtimeTranslationRoute::realtimeTranslationLanguageLabel() const
{
    return QString::fromStdString(m_host.storedSourceLanguage()).toUpper() + QStringLiteral(" -> ") +
           storedTargetLanguage(m_host.settings()).toUpper();
}

bool CloudRealtimeTranslationRoute::shouldFinalizeRealtimeTranslation(const QString& value)
{
    // Matches a full stop, exclamation or question mark at the very end, optionally followed by
    // closing quotes or brackets, as in `done.")`.
    static const text::Regex sentenceEnd(R"re([.!?]["')\]]*$)re");
    // Trimming first keeps a trailing space from hiding the sentence end. Lengths count graphemes,
    // not bytes, so an accented letter counts once. With the limits 180 and 320, a text of 179
    // ending in a full stop stays open, one of 200 closes only at a sentence end, and one of 320
    // closes whatever its ending.
    const std::string trimmed = text::trimmed(value.toStdString());
    const std::size_t count = text::graphemeCount(trimmed);
    if (count < sentenceCharacters)
        return false;
    if (count >= maximumCharacters)
        return true;
    return sentenceEnd.contains(trimmed);
}

TranscriptionItemPtr CloudRealtimeTranslationRoute::currentRealtimeTranslationItem()
{
    // The caption is looked up by ID in the host's list each time. If it has been removed there, a
    // new one is opened below, starting with the source text collected so far.
    if (m_currentItemID) {
        for (const auto& item : m_host.captions()) {
            if (item->id() == *m_currentItemID)
                return item;
        }
    }
    TranscriptionItemPtr item =
        TranscriptionItem::make(QUuid::createUuid(), QDateTime::currentDateTime(), m_inputBuffer, QString(),
                                realtimeTranslationLanguageLabel(), false);
    m_currentItemID = item->id();
    m_host.appendCaption(item);
    return item;
}

void CloudRealtimeTranslationRoute::handleRealtimeOutputDelta(const QString& delta)
{
    // A posted delta can run after the recording has stopped; it must not open or change a caption
    // then.
    if (!m_host.isRecording())
        return;
    TranscriptionItemPtr caption = currentRealtimeTranslationItem();
    caption->setTranslatedText(caption->translatedText() + delta);
    if (!m_inputBuffer.isEmpty())
        caption->setOriginalText(m_inputBuffer);
    const QString label = realtimeTranslationLanguageLabel();
    caption->setLanguageDetected(label);
    caption->setIsFinal(false);
    m_host.setCurrentSubtitle(caption->displayText());
    m_host.setDetectedLanguage(label);
    m_host.setStatusMessage(QStringLiteral("Recording... (OpenAI translating)"));
    // Closing clears the current ID, so the next delta opens a new caption. Otherwise each output
    // delta restarts the closing timer.
    if (shouldFinalizeRealtimeTranslation(caption->translatedText()))
        finalizeRealtimeTranslationItem();
    else
        scheduleRealtimeTranslationFinalize();
}

void CloudRealtimeTranslationRoute::handleRealtimeInputDelta(const QString& delta)
{
    if (!m_host.isRecording())
        return;
    m_inputBuffer += delta;
    TranscriptionItemPtr caption = currentRealtimeTranslationItem();
    caption->setOriginalText(m_inputBuffer);
    const QString label = realtimeTranslationLanguageLabel();
    caption->setLanguageDetected(label);
    caption->setIsFinal(false);
    // Once a translation has begun, source text only updates the caption's original; the subtitle
    // and status stay with the translation. Source deltas do not restart the closing timer.
    if (!caption->translatedText().isEmpty())
        return;
    m_host.setCurrentSubtitle(caption->originalText());
    m_host.setDetectedLanguage(label);
    m_host.setStatusMessage(QStringLiteral("Recording... (OpenAI hearing source)"));
    // Without any translation the caption would otherwise grow for as long as the service sends no
    // output; past the length at which a translation would close it, the source text closes it.
    if (characterCount(trimmedText(m_inputBuffer)) >= maximumCharacters)
        finalizeRealtimeTranslationItem();
}

void CloudRealtimeTranslationRoute::scheduleRealtimeTranslationFinalize()
{
    // Deltas at 0 s and 1.0 s close the caption at 2.4 s, not at 1.4 s. Each timer gets a flag of
    // its own, since resetting a shared one would revive the timer just cancelled.
    cancelFinalizeTimer();
    auto cancelled = std::make_shared<bool>(false);
    m_finalizeTask = cancelled;
    runFinalizeTimer(std::move(cancelled)); // ends by itself; a cancelled one does nothing
}

QCoro::Task<> CloudRealtimeTranslationRoute::runFinalizeTimer(std::shared_ptr<bool> cancelled)
{
    QPointer<QObject> self(&m_lifetime);
    std::shared_ptr<SessionClock> clock = m_host.clock();
    try {
        // Passing m_lifetime as the owner ends the sleep soon after the route is destroyed.
        auto sleeping = clock->sleep(finalizeDelaySeconds, &m_lifetime);
        co_await sleeping;
    } catch (const std::exception&) {
        // A failed sleep closes the caption as the timer would.
    }
    // Cancelling does not wake a sleeping timer: it sleeps its time out and ends here. The flag is
    // owned jointly with this coroutine, so it can be read even when the route is gone.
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

void CloudRealtimeTranslationRoute::finalizeRealtimeTranslationItem()
{
    // A timer left pending could close the next caption too early. When the timer itself made this
    // call, its flag has already been checked, so setting it does no harm.
    cancelFinalizeTimer();
    TranscriptionItemPtr caption;
    if (m_currentItemID) {
        for (const auto& item : m_host.captions()) {
            if (item->id() == *m_currentItemID) {
                caption = item;
                break;
            }
        }
    }
    if (caption) {
        caption->setOriginalText(trimmedText(caption->originalText()));
        caption->setTranslatedText(trimmedText(caption->translatedText()));
        // Checked after trimming, so a caption holding only spaces counts as empty and is removed
        // instead of being made final.
        if (!caption->displayText().isEmpty()) {
            caption->setIsFinal(true);
            m_host.setCurrentSubtitle(caption->displayText());
        } else {
            m_host.removeCaptions({caption->id()});
        }
    }
    // Both are cleared even when no caption was found, so the next caption does not inherit old
    // source text. A second call with nothing open changes no caption.
    m_currentItemID.reset();
    m_inputBuffer.clear();
}

void CloudRealtimeTranslationRoute::handleRealtimeConnectionError(const QString& message)
{
    // The flag is shared with feed(), so whichever failure comes first sets the text and later
    // ones are ignored.
    if (m_connectionFailed)
        return;
    m_connectionFailed = true;
    m_host.setStatusMessage(openAIErrorMessage(message));
}

} // namespace parlune::session
