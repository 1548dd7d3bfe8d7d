#pragma once

// The local recognizer's road from phrase updates to captions: each phrase's latest update of a
// pass is decoded once, turned into the phrase's caption and published; the same audio feeds the
// speaker model, whose intervals label the captions by their time ranges. Part of AppViewModel's
// session, on the main thread.

#include <QUuid>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/speech/LocalSpeechSegmenter.h"
#include "Parlune/captions/SpeakerInterval.h"

namespace parlune::session {

class AppViewModel;

class LocalCaptionRoute {
public:
    explicit LocalCaptionRoute(AppViewModel& session) : m_session(session) {}

    // Forgets the previous recording's ranges and intervals.
    void reset();

    // The phrase updates of one pass, reduced to each phrase's last update, in order of first
    // appearance, decoded one after another. With `finalsOnly` drafts are not decoded (the
    // recognizer is behind real time).
    QCoro::Task<> handleSegmenterUpdates(std::vector<speech::LocalSpeechSegmenter::Update> updates,
                                         bool finalsOnly = false);
    QCoro::Task<> updateSpeakerLabels(std::vector<float> samples, bool finish);
    // The stop's flush: the last buffered audio, the phrase still open, the speaker model's remainder.
    QCoro::Task<> finalFlush();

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

    AppViewModel& m_session;
    std::map<QUuid, std::pair<double, double>> m_captionTimes;
    std::vector<SpeakerInterval> m_speakerIntervals;
};

} // namespace parlune::session
