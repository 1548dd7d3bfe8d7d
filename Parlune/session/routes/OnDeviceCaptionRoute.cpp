// The on-device route: the recognition's start and cancel, the audio of every pass, the task that
// turns timed results into captions, the failure report and the stop's flush.

#include "Parlune/session/routes/OnDeviceCaptionRoute.h"
#include "Parlune/session/ErrorText.h"

#include <QCoroSignal>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/captions/ParagraphNormalizer.h"
#include "Parlune/session/routes/RouteHost.h"
#include "Parlune/settings/Languages.h"
#include "core/Cancellation.h"
#include "core/Console.h"

namespace parlune::session {

using captions::TranscriptionItem;
using captions::TranscriptionItemPtr;

// handleError appends the failure text directly to this prefix, so the trailing space has to stay.
QString OnDeviceCaptionRoute::statusPrefix()
{
    return QStringLiteral("On-device transcription: ");
}

QString OnDeviceCaptionRoute::endedUnexpectedly()
{
    return QStringLiteral("On-device speech ended unexpectedly. Start a new recording to retry.");
}

QString OnDeviceCaptionRoute::behindStatus()
{
    return QStringLiteral("Recording... (recognizer behind real time: oldest audio skipped)");
}

OnDeviceCaptionRoute::OnDeviceCaptionRoute(RouteHost& host, speech::OnDeviceSpeechServices services)
    : m_host(host), m_services(std::move(services))
{
}

// The consumer shares ownership of the task, so the task outlives the route. The flag goes up
// before the stream is cancelled: when the consumer wakes it sees the flag or the expired weak
// pointer and leaves its loop without calling into the route.
OnDeviceCaptionRoute::~OnDeviceCaptionRoute()
{
    if (m_resultsTask) {
        m_resultsTask->cancelled = true;
        m_resultsTask->stream->cancel();
    }
}

QCoro::Task<> OnDeviceCaptionRoute::start()
{
    // A route that failed before can report again: handleError ignores everything while this flag
    // is set.
    m_sessionFailed = false;
    m_captionRanges.clear();
    const QUuid session = QUuid::createUuid();
    // The identifier is stored before the await. A cancelSession or a second start during the wait
    // changes it, and that is how the check below notices that this start was overtaken.
    m_sessionID = session;
    std::weak_ptr<OnDeviceCaptionRoute> weak = weak_from_this();
    auto starting = m_services.start(m_host.sourceLanguage().toStdString());
    speech::OnDeviceSpeechResultStream stream = co_await starting;
    auto self = weak.lock();
    if (!self || self->m_sessionID != session) {
        // Nobody has begun to read this stream and nobody will, so it is ended here instead of
        // being handed to a task.
        stream.cancel(); // cancelled while it started
        co_return;
    }
    // The consumer of a recording whose stop gave up waiting reads a stream nobody will end: it
    // stops now, instead of waiting for as long as the application runs.
    if (m_resultsTask) {
        m_resultsTask->cancelled = true;
        m_resultsTask->stream->cancel();
    }
    // The task is shared between the route, which can cancel it, and the consumer, which reads
    // from it. Either may let go first.
    auto task = std::make_shared<OnDeviceResultsTask>();
    task->stream = std::make_shared<speech::OnDeviceSpeechResultStream>(std::move(stream));
    m_resultsTask = task;
    consumeResults(weak, task, session); // ends by itself; cancelSession awaits it
}

QCoro::Task<> OnDeviceCaptionRoute::consumeResults(std::weak_ptr<OnDeviceCaptionRoute> route,
                                                   std::shared_ptr<OnDeviceResultsTask> task, QUuid session)
{
    // These four values record how the loop ended. The decision about reporting falls after it,
    // once the route and its session have been checked again.
    bool endedNormally = false;
    bool stale = false;
    std::optional<QString> failure;
    bool cancellation = false;
    try {
        for (;;) {
            auto next = task->stream->next();
            std::optional<speech::OnDeviceSpeechResult> result = co_await next;
            // The strong reference lives for one turn of the loop and is gone before the next
            // wait, so a consumer waiting for a result doesn't keep the route alive.
            auto self = route.lock();
            if (task->cancelled || !self)
                break;
            if (self->m_sessionID != session) {
                stale = true; // the stream belongs to an abandoned recognition
                break;
            }
            // An empty result marks the end of the stream.
            if (!result) {
                endedNormally = true;
                break;
            }
            self->handleResult(*result);
        }
    } catch (const CancelledError& error) {
        // A cancellation is remembered apart from other failures because it is expected while the
        // recording stops. At any other time it is reported like the rest.
        cancellation = true;
        failure = errorText(error);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    auto self = route.lock();
    if (!stale && !task->cancelled && self && self->m_sessionID == session) {
        // During a stop the stream is meant to end, so a normal end or a cancellation is silent
        // then. Outside a stop a normal end is an error too, since the recording would go on
        // without captions.
        const bool stopping = self->m_host.isStoppingRecording();
        if (endedNormally && !stopping)
            self->handleError(endedUnexpectedly());
        else if (failure && !(cancellation && stopping))
            self->handleError(*failure);
    }
    // Set on every way out of the loop and before the signal, so a waiter that arrives after the
    // signal finds the flag and returns.
    task->done = true;
    emit task->ended();
}

QCoro::Task<> OnDeviceCaptionRoute::waitForEnd(std::shared_ptr<OnDeviceResultsTask> task)
{
    // The signal is emitted once. Waiting for it after the task is done would never resume, hence
    // the check first.
    if (task->done)
        co_return;
    auto ending = qCoro(task.get(), &OnDeviceResultsTask::ended);
    co_await ending;
}

QCoro::Task<> OnDeviceCaptionRoute::cancelSession()
{
    std::weak_ptr<OnDeviceCaptionRoute> weak = weak_from_this();
    // Cleared before the first await, so results that arrive while the recognizer is being
    // cancelled already count as stale.
    m_sessionID.reset();
    // Taken out of the member, so a start during the awaits below can store its own task while
    // this call goes on waiting for the old one.
    std::shared_ptr<OnDeviceResultsTask> task = std::exchange(m_resultsTask, nullptr);
    if (task) {
        task->cancelled = true;
        task->stream->cancel();
    }
    try {
        auto cancelling = m_services.cancel();
        co_await cancelling;
    } catch (const std::exception&) {
        // Cancelling is best effort; the recognition is abandoned either way.
    }
    if (task) {
        auto ending = waitForEnd(task);
        co_await ending;
    }
    // A start that came in meanwhile owns the ranges now.
    if (auto self = weak.lock(); self && !self->m_sessionID)
        self->m_captionRanges.clear();
}

void OnDeviceCaptionRoute::cancel()
{
    cancelSession(); // runs to its end by itself
}

QCoro::Task<> OnDeviceCaptionRoute::feed(std::vector<float> samples, double, double)
{
    if (!m_sessionID || samples.empty())
        co_return;
    std::weak_ptr<OnDeviceCaptionRoute> weak = weak_from_this();
    // Copied, because the member may be reset or replaced while the append is awaited.
    const QUuid session = *m_sessionID;
    std::optional<QString> failure;
    speech::AppendedAudio appended;
    try {
        auto appending = m_services.appendAudio(std::move(samples));
        appended = co_await appending;
    } catch (const std::exception& error) {
        // Kept until the session check below, so a failed append of an abandoned recognition is
        // not reported against the current one.
        failure = errorText(error);
    }
    auto self = weak.lock();
    if (!self || self->m_sessionID != session)
        co_return;
    if (failure)
        self->handleError(*failure);
    else
        self->reportBacklog(appended);
}

void OnDeviceCaptionRoute::reportBacklog(const speech::AppendedAudio& appended)
{
    // Entering and leaving the state use different tests. Any skipped audio enters it; with
    // nothing skipped, a backlog of 3.0 s still leaves it on and 2.0 s ends it. This keeps the
    // status from flickering while the recognizer is barely keeping up.
    if (appended.skippedSeconds > 0) {
        char line[128];
        std::snprintf(line, sizeof line, "%sOn-device recognizer behind real time: skipped %.1fs of audio",
                      console::kTranscription, appended.skippedSeconds);
        console::write(line);
        m_host.setRecognizerBehind(true, behindStatus());
    } else if (m_host.isRecognizerBehind() && appended.backlogSeconds <= caughtUpSeconds) {
        m_host.setRecognizerBehind(false, QString());
    }
}

QCoro::Task<> OnDeviceCaptionRoute::finish(std::vector<float> lastSamples)
{
    std::weak_ptr<OnDeviceCaptionRoute> weak = weak_from_this();
    const std::optional<QUuid> session = m_sessionID;
    std::optional<QString> failure;
    try {
        // The last audio has to be appended before the recognizer is told to finish, or the final
        // words would be missing from its results.
        if (!lastSamples.empty()) {
            auto appending = m_services.appendAudio(std::move(lastSamples));
            co_await appending;
        }
        auto finishing = m_services.finish();
        co_await finishing;
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    auto self = weak.lock();
    // A flush that outlived the stop's bound leaves a later recording alone.
    if (!self || self->m_sessionID != session)
        co_return;
    if (failure) {
        RouteHost& vm = self->m_host;
        // An error already stored is kept, because the first failure explains the later ones.
        if (!vm.onDeviceSpeechError())
            vm.setOnDeviceSpeechError(failure);
        vm.recordSetupEvent("recording_failed");
    } else if (std::shared_ptr<OnDeviceResultsTask> task = self->m_resultsTask) {
        // Waits for the consumer to read the stream to its end. Calling cancelSession earlier
        // would clear the identifier and turn the last results stale.
        auto delivered = waitForEnd(task);
        co_await delivered;
        self = weak.lock();
        if (!self || self->m_sessionID != session)
            co_return;
    }
    auto cancelling = self->cancelSession();
    co_await cancelling;
}

// Matches a result to captions by time range alone. A final caption in the way discards it, a
// draft with the same start is updated in place, other overlapping drafts are removed, and without
// a match a new caption is made.
void OnDeviceCaptionRoute::handleResult(const speech::OnDeviceSpeechResult& result)
{
    RouteHost& vm = m_host;
    // Results are still taken while stopping, since the flush in finish delivers the last ones
    // then.
    if (!vm.isRecording() && !vm.isStoppingRecording())
        return;
    const double s = result.startTime;
    const double e = result.endTime;
    if (!std::isfinite(s) || !std::isfinite(e) || s < 0 || s > e)
        return;
    const QString trimmed = QString::fromStdString(result.text).trimmed();
    if (trimmed.isEmpty())
        return;

    auto startsTogether = [s](const std::pair<double, double>& range) { return std::abs(range.first - s) < epsilon; };
    // Ranges that merely touch do not overlap: for 0–2 s and a result of 2–4 s, 2 plus epsilon is
    // not below 2. A result of 1.9–4 s does overlap the first.
    auto overlaps = [s, e](const std::pair<double, double>& range) {
        return range.first < e - epsilon && s + epsilon < range.second;
    };
    // Null for a caption this route holds no range for. The searches below pass over such
    // captions.
    auto rangeOf = [this](const TranscriptionItemPtr& item) -> const std::pair<double, double>* {
        auto found = m_captionRanges.find(item->id());
        return found == m_captionRanges.end() ? nullptr : &found->second;
    };

    // Final captions win: a later result never changes one.
    for (const TranscriptionItemPtr& item : vm.captions()) {
        const auto* range = rangeOf(item);
        if (item->isFinal() && range && (startsTogether(*range) || overlaps(*range)))
            return;
    }
    // A draft of 1.0–1.5 s followed by a result of 1.0–2.0 s keeps its caption and identifier. A
    // result of 1.2–2.0 s would remove that draft and open a new caption.
    TranscriptionItemPtr target;
    for (const TranscriptionItemPtr& item : vm.captions()) {
        const auto* range = rangeOf(item);
        if (!item->isFinal() && range && startsTogether(*range)) {
            target = item;
            break;
        }
    }
    // Drafts that a newer stretch of speech overlaps are superseded by it.
    std::vector<QUuid> superseded;
    // Identifiers are collected first and removed afterwards, because removing would change the
    // list this loop walks.
    for (const TranscriptionItemPtr& item : vm.captions()) {
        const auto* range = rangeOf(item);
        if (item != target && !item->isFinal() && range && (startsTogether(*range) || overlaps(*range)))
            superseded.push_back(item->id());
    }
    if (!superseded.empty()) {
        vm.removeCaptions(superseded);
        for (const QUuid& id : superseded)
            m_captionRanges.erase(id);
    }

    const bool created = !target;
    if (created) {
        // The caption's time is the capture's start plus the result's offset: 1.25 s becomes 1250
        // ms. Without a known start the current time stands in.
        const QDateTime start = vm.sessionStartDate().value_or(QDateTime::currentDateTime());
        target = TranscriptionItem::make(QUuid::createUuid(), start.addMSecs(std::llround(s * 1000)), QString(),
                                         QString(), QStringLiteral("unknown"), false);
    }
    const QString normalised = QString::fromStdString(normalizedParagraphs(trimmed.toStdString()));
    // Compared before the new text is written. A new caption starts with empty text, so words in
    // its first result count as a change.
    const bool changed = target->originalText() != normalised;
    if (changed)
        target->beginTranslationUpdate();
    target->setOriginalText(normalised);
    const QString selected = vm.sourceLanguage();
    const std::optional<std::string> code = normalizedLanguageCode(selected.toStdString());
    target->setLanguageDetected(code ? QString::fromStdString(*code) : selected);
    target->setIsFinal(result.isFinal);
    // Stored even when the text is the same, so the range follows a draft whose end moves on.
    m_captionRanges[target->id()] = {s, e};
    if (created)
        vm.insertCaption(target);
    vm.publishCaption(target);
    // A final result is queued for translation even with unchanged text, whereas a draft that
    // repeats its text is not.
    if (result.isFinal || changed)
        vm.enqueueTranslation(target);
}

void OnDeviceCaptionRoute::handleError(const QString& message)
{
    RouteHost& vm = m_host;
    if (m_sessionFailed)
        return;
    // Set before stopRecording is called, so a further failure reported during that stop returns
    // at once and the first message stays.
    m_sessionFailed = true;
    vm.setOnDeviceSpeechError(message);
    vm.setStatusMessage(statusPrefix() + message);
    vm.recordSetupEvent("recording_failed");
    // While a stop is already under way the failure is shown and recorded, but no second stop is
    // asked for.
    if (vm.isRecording() && !vm.isStoppingRecording())
        vm.stopRecording();
}

} // namespace parlune::session
