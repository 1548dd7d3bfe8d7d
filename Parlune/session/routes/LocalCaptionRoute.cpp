// The local route: phrase updates decoded into captions, and speaker labels from the speaker model.

#include "Parlune/session/routes/LocalCaptionRoute.h"

#include <QPointer>

#include <QTextBoundaryFinder>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/captions/ParagraphNormalizer.h"
#include "Parlune/session/routes/RouteHost.h"
#include "Parlune/settings/AppSettings.h"
#include "core/Error.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"

namespace parlune::session {

using captions::TranscriptionItem;
using captions::TranscriptionItemPtr;
using Update = speech::LocalSpeechSegmenter::Update;

namespace {

// Cuts incoming audio into phrases, transcribes them one after another and matches speaker
// intervals to the resulting captions. The host's segmenter yields updates whose identifier is
// also the caption's, so later updates of a phrase rewrite the same caption. Each published
// caption leaves its time span in m_captionTimes, in seconds from the segmenter's sample
// positions, and the speaker pass compares its intervals with those spans. Decoding therefore runs
// before labelling in both feed and finish, so that the newest captions can be labelled in the
// same pass.
constexpr double sampleRate = 16000;

// Formats to six significant digits and keeps whole numbers recognizable as decimals: 2 becomes
// "2.0", while 1.5 and 1e-05 stay as they are.
std::string decimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    std::string result = text;
    if (result.find_first_of(".e") == std::string::npos)
        result += ".0";
    return result;
}

// Counts characters as the user sees them, so a letter with a combining accent counts once. The
// finder starts at position 0 and each step ends one character; an empty text gives 0.
int graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace

LocalCaptionRoute::LocalCaptionRoute(RouteHost& host, RecordingServices recording, bool labelsSpeakers,
                                     CancellationToken cancellation)
    : m_host(host), m_recording(std::move(recording)), m_labelsSpeakers(labelsSpeakers),
      m_cancellation(std::move(cancellation))
{
}

QCoro::Task<> LocalCaptionRoute::feed(std::vector<float> samples, double, double)
{
    QPointer<QObject> self(&m_lifetime);
    // The samples are not moved here because the speaker pass below needs the same audio.
    std::vector<Update> updates = m_host.localSpeechSegmenter().append(samples);
    m_host.segmenterChanged();
    // When the recognizer is behind, drafts are skipped and only final updates are decoded, which
    // lets it catch up.
    auto handling = handleSegmenterUpdates(std::move(updates), m_host.isRecognizerBehind());
    co_await handling;
    // A pass the stop gave up waiting for ends here: its audio belongs to a finished recording.
    if (!self || !m_host.isRecording())
        co_return;
    if (m_labelsSpeakers) {
        auto labelling = updateSpeakerLabels(std::move(samples), false);
        co_await labelling;
    }
}

QCoro::Task<> LocalCaptionRoute::handleSegmenterUpdates(std::vector<Update> updates, bool finalsOnly)
{
    // Only each phrase's newest update is decoded: a draft and its final in one pass cost one decode.
    std::vector<Update> latest;
    // A later update replaces the earlier one in its place, so the order of first appearance
    // holds: A draft, B draft, A final becomes A final, B draft.
    for (Update& update : updates) {
        auto known = std::find_if(latest.begin(), latest.end(), [&](const Update& u) { return u.id == update.id; });
        if (known != latest.end())
            *known = std::move(update);
        else
            latest.push_back(std::move(update));
    }
    QPointer<QObject> self(&m_lifetime);
    for (Update& update : latest) {
        // The check is repeated for every phrase because the route may have gone during the
        // previous decode.
        if (!self)
            co_return;
        if (finalsOnly && !update.isFinal)
            continue;
        auto processing = processLocalUpdate(std::move(update));
        co_await processing;
    }
}

QCoro::Task<> LocalCaptionRoute::processLocalUpdate(Update update)
{
    QPointer<QObject> self(&m_lifetime);
    RouteHost& vm = m_host;
    vm.logStartupTiming("first_speech_update",
                        "audio_end=" + decimal(static_cast<double>(update.endSample) / sampleRate) +
                            "s final=" + (update.isFinal ? "true" : "false"));
    const std::shared_ptr<SessionClock> clock = vm.clock();
    const double t0 = clock->now();
    std::string text;
    std::optional<std::string> failure;
    try {
        if (!m_recording.transcribe)
            throw Error("The local speech model is not available.");
        auto decoding = m_recording.transcribe(update, vm.storedSourceLanguage(), m_cancellation);
        text = co_await decoding;
    } catch (const std::exception& error) {
        // The failure is only noted here and reported after the check below, so a late error from
        // a finished recording does not overwrite the current status.
        failure = error.what();
    }
    // A decode that outlived its recording, or the stop's wait for it (which then cancels the
    // recording's late work), is dropped.
    if (!self || m_cancellation.isCancelled())
        co_return;
    if (failure) {
        reportLocalDecodeFailure(*failure);
        co_return;
    }
    const QString trimmed = QString::fromStdString(text).trimmed();
    const double decode = clock->now() - t0;
    vm.logStartupTiming("first_decode_completed",
                        "decode=" + decimal(decode) + "s empty=" + (trimmed.isEmpty() ? "true" : "false"));
    if (!trimmed.isEmpty())
        vm.logStartupTiming("first_text_decoded",
                            "decode=" + decimal(decode) + "s final=" + (update.isFinal ? "true" : "false"));
    publishLocalCaption(update, trimmed);
}

void LocalCaptionRoute::publishLocalCaption(const Update& update, const QString& text)
{
    RouteHost& vm = m_host;
    // The recording may have ended while the phrase was being decoded, and its text is then
    // dropped.
    if (!vm.isRecording())
        return;
    const std::vector<TranscriptionItemPtr>& captions = vm.captions();
    auto found = std::find_if(captions.begin(), captions.end(),
                              [&](const TranscriptionItemPtr& item) { return item->id() == update.id; });
    // The shared pointer is copied out of the list, so it does not depend on the list's storage
    // when a caption is appended later.
    TranscriptionItemPtr item = found != captions.end() ? *found : nullptr;
    if (text.isEmpty()) {
        // An empty draft never creates or blanks a caption; an empty final closes the one there is.
        if (item && update.isFinal) {
            item->setIsFinal(true);
            vm.enqueueTranslation(item);
            vm.publishCaption(item);
        }
        return;
    }

    // The stored language wins over detection. With "auto", a text under 10 characters is not sent
    // to detection, and a missing result is stored as "auto" below.
    std::optional<QString> language;
    const std::string stored = vm.storedSourceLanguage();
    if (stored != "auto") {
        language = QString::fromStdString(stored);
    } else if (std::shared_ptr<speech::OnDeviceTranslationManager> manager = vm.translationManager();
               manager && graphemeCount(text) >= 10) {
        const auto& detect = manager->services().detectLanguage;
        if (detect)
            language = detect(text);
    }

    const bool created = !item;
    if (created) {
        const QDateTime start = vm.sessionStartDate().value_or(QDateTime::currentDateTime());
        // The caption's time is the session start plus the phrase's offset: a start sample of
        // 24000 is 1.5 s, so 1500 ms are added. Without a session start the current time is the
        // base.
        const auto offset = static_cast<qint64>(static_cast<double>(update.startSample) / sampleRate * 1000);
        item = TranscriptionItem::make(update.id, start.addMSecs(offset), QString(), QString(),
                                       QStringLiteral("unknown"), false);
    }
    const QString normalised = QString::fromStdString(normalizedParagraphs(text.toStdString()));
    // The comparison uses the normalized text, the form in which the caption stores it; comparing
    // the raw decode could report a change where only the layout differs.
    const bool changed = item->originalText() != normalised;
    // This has to come before setOriginalText, while the caption still holds the old text, and it
    // is skipped when a decode repeats the same words.
    if (changed)
        item->beginTranslationUpdate();
    item->setOriginalText(normalised);
    item->setLanguageDetected(language.value_or(QStringLiteral("auto")));
    item->setIsFinal(update.isFinal);
    // Each update replaces the span, so it follows the phrase as it grows: samples 32000 to 72000
    // give 2.0 to 4.5 s.
    m_captionTimes[item->id()] = {static_cast<double>(update.startSample) / sampleRate,
                                  static_cast<double>(update.endSample) / sampleRate};
    // A new caption joins the list only after its text, language and state are set, so the host
    // never receives an empty one.
    if (created)
        vm.appendCaption(item);
    vm.publishCaption(item);
    vm.logStartupTiming("first_caption_published", "");
    m_publishedCaption = true;
    // A final update is queued even when its text equals the last draft, whereas an unchanged
    // draft is not translated again.
    if (changed || update.isFinal)
        vm.enqueueTranslation(item);
}

QCoro::Task<> LocalCaptionRoute::updateSpeakerLabels(std::vector<float> samples, bool finish)
{
    RouteHost& vm = m_host;
    // The setting is read on every pass, so switching it off during a recording stops further
    // labelling from the next pass.
    if (!vm.settings().speakerDiarizationEnabled() || !m_recording.diarize)
        co_return;
    QPointer<QObject> self(&m_lifetime);
    const std::shared_ptr<SessionClock> clock = vm.clock();
    const double t0 = clock->now();
    std::vector<SpeakerInterval> intervals;
    std::optional<std::string> failure;
    try {
        auto diarizing = m_recording.diarize(std::move(samples), finish, m_cancellation);
        intervals = co_await diarizing;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!self)
        co_return;
    if (failure) {
        reportSpeakerLabelFailure(*failure);
        co_return;
    }
    // A slow speaker pass is worth a log entry only until the first caption is published, since it
    // can delay that caption.
    const double decode = clock->now() - t0;
    if (decode >= 0.5 && !m_publishedCaption)
        vm.logStartupTiming("slow_speaker_decode_before_caption", "decode=" + decimal(decode) + "s");
    if (!intervals.empty())
        applySpeakerLabels(intervals);
}

void LocalCaptionRoute::applySpeakerLabels(const std::vector<SpeakerInterval>& intervals)
{
    // Intervals are collected across passes because a caption's span can reach over audio from
    // several of them.
    m_speakerIntervals.insert(m_speakerIntervals.end(), intervals.begin(), intervals.end());
    for (const TranscriptionItemPtr& item : m_host.captions()) {
        // A caption without a recorded span, for example one pruned below in an earlier pass,
        // keeps the label it has.
        auto range = m_captionTimes.find(item->id());
        if (range == m_captionTimes.end())
            continue;
        const SpeakerInterval::Outcome outcome =
            SpeakerInterval::dominantSpeaker(m_speakerIntervals, range->second.first, range->second.second);
        // Speaker numbers start at 0 and are shown from 1. Any other outcome leaves the label
        // empty, which also takes back a label given on an earlier pass.
        std::optional<QString> label;
        if (const auto* speaker = std::get_if<std::int64_t>(&outcome))
            label = QStringLiteral("Speaker %1").arg(*speaker + 1);
        else if (std::holds_alternative<SpeakerInterval::SeveralSpeakers>(outcome))
            label = QStringLiteral("Multiple speakers");
        item->setSpeakerLabel(label);
    }

    // Captions far behind the newest interval keep their label; old intervals go once no kept
    // caption can reach them.
    double newest = -std::numeric_limits<double>::infinity();
    // The caller passes at least one interval, so the result is finite and the cutoff usable.
    for (const SpeakerInterval& interval : intervals)
        newest = std::max(newest, interval.end);
    const double cutoff = newest - pruneSeconds;
    std::erase_if(m_captionTimes, [&](const auto& entry) { return entry.second.second < cutoff; });
    // The floor drops to the earliest start among the kept captions. With a cutoff of 40 s, a
    // caption from 30 to 39 is forgotten and one from 35 to 45 stays, so the floor is 35: an
    // interval ending at 36 is kept and one ending at 34 goes.
    double floor = cutoff;
    for (const auto& [id, range] : m_captionTimes)
        floor = std::min(floor, range.first);
    std::erase_if(m_speakerIntervals, [&](const SpeakerInterval& interval) { return interval.end < floor; });
}

QCoro::Task<> LocalCaptionRoute::finish(std::vector<float> samples)
{
    RouteHost& vm = m_host;
    QPointer<QObject> self(&m_lifetime);
    // The last samples go in before the segmenter is closed, so that they belong to the closing
    // phrases.
    std::vector<Update> updates = vm.localSpeechSegmenter().append(samples);
    std::vector<Update> closing = vm.localSpeechSegmenter().finish();
    vm.segmenterChanged();
    // The closing updates go last because the newest update of a phrase wins in
    // handleSegmenterUpdates; in front, a final could be replaced by an older draft.
    updates.insert(updates.end(), std::make_move_iterator(closing.begin()), std::make_move_iterator(closing.end()));
    auto handling = handleSegmenterUpdates(std::move(updates));
    co_await handling;
    if (!self || !vm.isRecording())
        co_return;
    // The flag tells the speaker model that this is the last audio, so the call is made even when
    // no samples are left.
    auto labelling = updateSpeakerLabels(std::move(samples), true);
    co_await labelling;
}

void LocalCaptionRoute::reportLocalDecodeFailure(const std::string& description)
{
    const QString text = QString::fromStdString(description);
    m_host.setLocalModelError(text);
    m_host.setStatusMessage(QStringLiteral("Local transcription: ") + text);
}

void LocalCaptionRoute::reportSpeakerLabelFailure(const std::string& description)
{
    // Only the model error is set; the status message stays, because transcription goes on without
    // labels.
    m_host.setLocalModelError(QStringLiteral("Speaker labels unavailable: ") + QString::fromStdString(description));
}

} // namespace parlune::session
