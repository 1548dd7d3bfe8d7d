// Caption translation by the on-device service or the local translation model: caption changes
// become jobs of the session's queue, and one worker translates them in queue order, writing each
// translation into its caption unless the caption, its text or the recording changed meanwhile.

#include "Parlune/session/AppViewModel.h"
#include "Parlune/session/ErrorText.h"

#include <set>

#include "Parlune/captions/ParagraphNormalizer.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/Languages.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "core/Text.h"

namespace parlune::session {

using captions::CaptionTranslationQueue;
using captions::TranscriptionItemPtr;

namespace {

// Drafts shorter than this wait for their final version.
constexpr std::size_t minimumDraftCharacters = 24;
// Below this, the language of a caption cannot be told reliably.
constexpr std::size_t minimumDetectionCharacters = 10;

std::size_t characters(const QString& value)
{
    return text::graphemeCount(value.toStdString());
}

} // namespace

// Returns no language when none can be told, which enqueueTranslation handles differently for
// drafts and finals. With "auto" stored, a text of 9 characters gives nullopt without asking the
// detector, while one of 10 is passed to it.
std::optional<QString> AppViewModel::translationSourceFor(const QString& text) const
{
    const std::string stored = storedSourceLanguage();
    if (stored == "auto") {
        if (characters(text) < minimumDetectionCharacters || !m_dependencies.translationManager)
            return std::nullopt;
        const auto& detect = m_dependencies.translationManager->services().detectLanguage;
        return detect ? detect(text) : std::nullopt;
    }
    if (usesOnDeviceSpeech()) {
        // The on-device route's language is a locale identifier.
        if (auto code = normalizedLanguageCode(stored))
            return QString::fromStdString(*code);
        return std::nullopt;
    }
    return QString::fromStdString(stored);
}

// Can be called for each change of a caption. A draft of 23 characters is left for later and one
// of 24 is queued. `force` treats the caption as final: it skips that length check and marks the
// job final.
void AppViewModel::enqueueTranslation(const TranscriptionItemPtr& item, bool force)
{
    const TranslationMethod method = settings().translationMethod();
    if (method != TranslationMethod::onDevice && method != TranslationMethod::localModel)
        return;
    const QString text = item->originalText();
    if (text.isEmpty())
        return;
    const bool draft = !force && !item->isFinal();
    if (draft && characters(text) < minimumDraftCharacters)
        return;

    const std::optional<QString> source = translationSourceFor(text);
    if (!source) {
        // A draft may still grow into text whose language can be told, so it stays silent. A final
        // caption gets no job from this call, so its pending mark is cleared here and the user is
        // asked to choose a language.
        if (draft)
            return;
        item->setIsTranslationUpdatePending(false);
        if (m_dependencies.translationManager)
            m_dependencies.translationManager->setLanguageStatus(
                QString::fromUtf8(speech::TranslationStatus::chooseSpokenLanguageShort));
        return;
    }

    CaptionTranslationQueue::Job job;
    // The session, caption id and text are a snapshot; captionFor compares them later to tell
    // whether the result still belongs to the caption.
    job.sessionID = m_sessionID;
    job.itemID = item->id();
    job.text = text;
    job.sourceLanguage = *source;
    job.targetLanguage =
        QString::fromStdString(settings().preferences().stringValue(keys::targetLanguage).value_or("en"));
    job.method = method;
    job.isFinal = item->isFinal() || force;
    m_current.translationQueue.enqueue(std::move(job));
    emit translationQueueChanged();

    if (m_translationWorker)
        return; // the running worker takes it
    // The handle is set before the worker is started because a QCoro task runs at once up to its
    // first suspension. If the queue held only outdated jobs, the worker would end inside the
    // call, and a handle set afterwards would block later workers.
    const std::uint64_t worker = ++m_nextTranslationWorker;
    m_translationWorker = worker;
    // A fresh token is needed because cancelTranslationWorker may have cancelled the last one,
    // which would stop the new worker at its first check.
    m_translationCancellation = CancellationToken{};
    processTranslationQueue(worker, m_translationCancellation); // clears its handle when it ends
}

// Finds the job's caption only while recording, id and text all still match. If "Good mor" was
// queued and the caption now reads "Good morning", the result is nullptr and the old job is
// dropped.
TranscriptionItemPtr AppViewModel::captionFor(const CaptionTranslationQueue::Job& job) const
{
    if (job.sessionID != m_sessionID)
        return nullptr;
    for (const TranscriptionItemPtr& item : m_current.captions)
        if (item->id() == job.itemID)
            return item->originalText() == job.text ? item : nullptr;
    return nullptr;
}

// `worker` is this run's identity. If worker 1 is waiting when the queue is reset and worker 2
// starts, worker 1 finds 2 in m_translationWorker on its return and leaves without touching the
// shared state.
QCoro::Task<> AppViewModel::processTranslationQueue(std::uint64_t worker, CancellationToken cancellation)
{
    QPointer<AppViewModel> self(this);
    // The record and manager are held here: the jobs outlive any change of the view model's fields.
    const auto translate = m_dependencies.recording.translate;
    const std::shared_ptr<speech::OnDeviceTranslationManager> manager = m_dependencies.translationManager;

    while (!cancellation.isCancelled()) {
        std::optional<CaptionTranslationQueue::Job> job = m_current.translationQueue.takeFirst();
        if (!job)
            break;
        emit translationQueueChanged();
        if (!captionFor(*job))
            continue; // gone, of another recording, or changed since it was queued

        const bool localModel = job->method == TranslationMethod::localModel;
        std::optional<QString> translation;
        std::optional<QString> failure;
        bool cancelled = false;
        // The job has already left the queue, so awaitTranslationWorker can count it only through
        // this field.
        m_translationInFlight = job;
        m_translationDownloadShown = false;
        try {
            if (localModel) {
                // Thrown inside the try, so a missing translator is reported like any other failed
                // job and the loop goes on to the next one.
                if (!translate)
                    throw Error("The local translation model is not available in this build.");
                auto translating = translate(job->text.toStdString(), job->sourceLanguage.toStdString(),
                                             job->targetLanguage.toStdString(), cancellation);
                const std::optional<std::string> result = co_await translating;
                // No result becomes an empty string, so `translation` stays unset only after a
                // cancellation or failure.
                translation = QString::fromStdString(result.value_or(std::string()));
            } else if (manager) {
                auto translating =
                    manager->translate(job->text, job->sourceLanguage, job->targetLanguage, cancellation);
                const std::optional<QString> answer = co_await translating;
                translation = answer.value_or(QString());
            } else {
                translation = QString();
            }
        } catch (const CancelledError&) {
            cancelled = true;
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
        // The view model may have been destroyed during the wait, so this check comes before any
        // member is read, including the handle below.
        if (!self)
            co_return;
        if (m_translationWorker != worker)
            co_return; // this worker was reset; its successor owns the queue and the handle
        m_translationInFlight.reset();
        // The download display is cleared whatever the outcome, but the ready status is set only
        // after a translation came back.
        if (m_translationDownloadShown) {
            m_translationDownloadShown = false;
            setLocalModelDownloadProgress(std::nullopt);
            if (translation)
                setLocalModelStatus(localModelsReadyStatus);
        }
        if (cancelled || cancellation.isCancelled())
            break;

        // Looked up again rather than kept from before the wait, since the caption may have
        // changed or gone meanwhile. A failure is still shown when the caption is gone.
        const TranscriptionItemPtr item = captionFor(*job);
        if (failure) {
            if (item)
                item->setIsTranslationUpdatePending(false);
            setLocalModelError(QStringLiteral("Translation unavailable: ") + *failure);
            continue;
        }
        if (!item)
            continue;
        // `translation` holds a value here: each path through the try that does not throw sets it,
        // and the cancelled and failed cases have left above.
        item->setTranslatedText(QString::fromStdString(normalizedParagraphs(translation->toStdString())));
        item->setIsTranslationUpdatePending(false);
        publishCaption(item);
    }
    // Nothing suspends between finding the queue empty and clearing the handle, so a job added
    // later on this thread sees no worker and starts a new one.
    if (self && m_translationWorker == worker)
        clearTranslationTask();
}

void AppViewModel::clearTranslationTask()
{
    m_translationWorker.reset();
    m_translationInFlight.reset();
}

// Clears the handle without waiting for the worker to return, so a successor can start at once.
// Queued jobs stay; resetTranslationQueue drops them as well.
void AppViewModel::cancelTranslationWorker()
{
    m_translationCancellation.cancel();
    clearTranslationTask();
}

// Waits until no worker holds the handle and returns how many captions were left untranslated. The
// result is 0 if the worker ended in time or the view model is gone.
QCoro::Task<int> AppViewModel::awaitTranslationWorker(double seconds)
{
    QPointer<AppViewModel> self(this);
    // Capturing `this` works because waitUntil checks after each sleep that the view model still
    // exists before it calls the function again.
    auto finished = [this] { return !m_translationWorker.has_value(); };
    auto waiting = waitUntil(finished, seconds);
    const bool done = co_await waiting;
    if (!self || done)
        co_return 0;

    // The backlog did not clear in time: the captions keep their recognised text and are saved as
    // they are; a translation still under way is dropped when it returns.
    std::set<QUuid> untranslated;
    // Jobs whose caption has changed or gone are not counted. The set counts a caption once even
    // if it is both in flight and queued again with the same text.
    if (m_translationInFlight && captionFor(*m_translationInFlight))
        untranslated.insert(m_translationInFlight->itemID);
    for (const CaptionTranslationQueue::Job& job : m_current.translationQueue.jobs)
        if (captionFor(job))
            untranslated.insert(job.itemID);
    for (const TranscriptionItemPtr& item : m_current.captions)
        if (untranslated.count(item->id()))
            item->setIsTranslationUpdatePending(false);
    // Must come after the counting, because it clears both the job in flight and the queue.
    resetTranslationQueue();
    co_return static_cast<int>(untranslated.size());
}

void AppViewModel::resetTranslationQueue()
{
    cancelTranslationWorker();
    m_current.translationQueue.jobs.clear();
    emit translationQueueChanged();
}

// Appends to the current status line, so it has to run after finishStopping, which replaces that
// line. A count of 0 adds nothing, and 2 adds "(2 captions saved untranslated: …)".
void AppViewModel::noteUntranslatedCaptions(int count)
{
    if (count <= 0)
        return;
    const QString note =
        count == 1 ? QStringLiteral(" (1 caption saved untranslated: translation did not finish)")
                   : QStringLiteral(" (%1 captions saved untranslated: translation did not finish)").arg(count);
    setStatusMessage(m_statusMessage + note);
}

} // namespace parlune::session
