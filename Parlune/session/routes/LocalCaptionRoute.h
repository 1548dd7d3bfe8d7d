#pragma once

// The local recognizer's road from phrase updates to captions: each phrase's latest update of a
// pass is decoded once, turned into the phrase's caption and published; the same audio feeds the
// speaker model, whose intervals label the captions by their time ranges. One route per
// recording, on the main thread: a decode still under way when the route is dropped ends without
// touching it.

#include <QObject>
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
    // Decodes with `recording.transcribe` and, when `labelsSpeakers`, labels speakers with
    // `recording.diarize`; both observe `cancellation`, the recording's.
    LocalCaptionRoute(RouteHost& host, RecordingServices recording, bool labelsSpeakers,
                      CancellationToken cancellation = {});

    // Nothing to open: the recognizer was reset for the recording before.
    QCoro::Task<> start() override { co_return; }
    // One polling pass: the audio through the host's segmenter, each phrase's update decoded, then
    // the speaker model when the route labels speakers.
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
    QCoro::Task<> processLocalUpdate(speech::LocalSpeechSegmenter::Update update);
    void reportLocalDecodeFailure(const std::string& description);
    void reportSpeakerLabelFailure(const std::string& description);

    RouteHost& m_host;
    RecordingServices m_recording;
    bool m_labelsSpeakers;
    CancellationToken m_cancellation;
    std::map<QUuid, std::pair<double, double>> m_captionTimes;
    std::vector<SpeakerInterval> m_speakerIntervals;
    bool m_publishedCaption = false;
    // Every task re-checks it after each await: null once the route is gone.
    QObject m_lifetime;
};

} // namespace parlune::session
