#pragma once

// The local recognizer's road from phrase updates to captions: each phrase's latest update of a
// pass is decoded once, turned into the phrase's caption and published; the same audio feeds the
// speaker model, whose intervals label the captions by their time ranges. On the main thread.

#include <QUuid>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/captions/SpeakerInterval.h"
#include "Parlune/session/RecordingServices.h"
#include "Parlune/session/SessionServices.h"
#include "Parlune/speech/LocalSpeechSegmenter.h"

namespace parlune::session {

class RouteHost;

class LocalCaptionRoute final : public SessionRoute {
public:
    // Decodes with `recording.transcribe` and labels speakers with `recording.diarize`.
    LocalCaptionRoute(RouteHost& host, RecordingServices recording);

    // Forgets the previous recording's ranges and intervals.
    QCoro::Task<> start() override;
    // One polling pass: the audio through the host's segmenter, each phrase's update decoded, then
    // the speaker model when the host labels speakers.
    QCoro::Task<> feed(std::vector<float> samples, double backlogSeconds, double droppedSeconds) override;
    // The stop's flush: the last audio, the phrase still open, the speaker model's remainder.
    QCoro::Task<> finish(std::vector<float> lastSamples) override;
    // Decodes still running end with the recording's cancellation; nothing is sent anywhere.
    void cancel() override {}

    // The phrase updates of one pass, reduced to each phrase's last update, in order of first
    // appearance, decoded one after another. With `finalsOnly` drafts are not decoded (the
    // recognizer is behind real time).
    QCoro::Task<> handleSegmenterUpdates(std::vector<speech::LocalSpeechSegmenter::Update> updates,
                                         bool finalsOnly = false);
    QCoro::Task<> updateSpeakerLabels(std::vector<float> samples, bool finish);

    void publishLocalCaption(const speech::LocalSpeechSegmenter::Update& update, const QString& text);
    void applySpeakerLabels(const std::vector<SpeakerInterval>& intervals);

    const std::map<QUuid, std::pair<double, double>>& captionTimes() const { return m_captionTimes; }
    const std::vector<SpeakerInterval>& speakerIntervals() const { return m_speakerIntervals; }

    // Ranges whose end is this far behind the newest interval are no longer relabelled.
    static constexpr double pruneSeconds = 30;

private:
    QCoro::Task<> processLocalUpdate(speech::LocalSpeechSegmenter::Update update, QUuid session);
    void reportLocalDecodeFailure(const std::string& description);
    void reportSpeakerLabelFailure(const std::string& description);

    RouteHost& m_host;
    RecordingServices m_recording;
    std::map<QUuid, std::pair<double, double>> m_captionTimes;
    std::vector<SpeakerInterval> m_speakerIntervals;
};

} // namespace parlune::session
