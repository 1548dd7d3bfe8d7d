#pragma once

// Cuts continuous 16 kHz audio into phrases by energy for the local speech engine. A phrase opens
// at the first frame whose RMS reaches the threshold, takes a short pre-roll of the audio before
// it, is reported as a draft each time it has grown by `draftSamples`, and closes with a final
// report after `silenceSamples` of quiet audio or at `maximumSamples`. Positions count samples
// on the segmenter's own clock, from its creation. A plain value; one owner thread.

#include <QUuid>

#include <cstdint>
#include <span>
#include <vector>

namespace parlune::speech {

class LocalSpeechSegmenter {
public:
    struct Update {
        QUuid id;                   // the phrase, the same for all its reports
        std::vector<float> samples; // every sample of the phrase so far, pre-roll included
        bool isFinal = false;
        std::int64_t startSample = 0; // clock position of samples[0]
        std::int64_t endSample = 0;   // clock position just past the last sample
    };

    // Limits the caller respects: frameSamples and maximumSamples ≥ 1, silenceSamples ≥ 0,
    // 0 ≤ preRollSamples ≤ maximumSamples.
    LocalSpeechSegmenter(std::int64_t frameSamples, std::int64_t draftSamples, std::int64_t maximumSamples,
                         std::int64_t silenceSamples, std::int64_t preRollSamples, double speechThreshold);

    // The parameters the session uses before any recording, and at each recording start for a
    // correction window of `correctionWindowSeconds`.
    static LocalSpeechSegmenter initial();
    static LocalSpeechSegmenter forRecording(double correctionWindowSeconds);

    // Processes every whole frame now available; at most one update per phrase, the latest.
    std::vector<Update> append(std::span<const float> samples);
    // Processes the pending remainder as a frame of its own, closes the open phrase, empties the pre-roll.
    std::vector<Update> finish();

    std::int64_t frameSamples() const { return m_frameSamples; }
    std::int64_t draftSamples() const { return m_draftSamples; }
    std::int64_t maximumSamples() const { return m_maximumSamples; }
    std::int64_t silenceSamples() const { return m_silenceSamples; }
    std::int64_t preRollSamples() const { return m_preRollSamples; }
    double speechThreshold() const { return m_speechThreshold; }

    const std::vector<float>& pendingSamples() const { return m_pendingSamples; }
    std::int64_t processedSamples() const { return m_processedSamples; }
    const std::vector<float>& preRoll() const { return m_preRoll; }
    bool hasOpenPhrase() const { return !m_turnID.isNull(); }

private:
    void processFrame(std::span<const float> frame, std::vector<Update>& updates);
    void report(bool isFinal, std::vector<Update>& updates) const;
    void closePhrase();

    std::int64_t m_frameSamples;
    std::int64_t m_draftSamples;
    std::int64_t m_maximumSamples;
    std::int64_t m_silenceSamples;
    std::int64_t m_preRollSamples;
    double m_speechThreshold;

    std::vector<float> m_pendingSamples;
    std::int64_t m_processedSamples = 0;
    std::vector<float> m_preRoll;
    QUuid m_turnID;
    std::vector<float> m_turnSamples;
    std::int64_t m_turnStart = 0;
    std::int64_t m_silentSamples = 0;
    std::int64_t m_lastDraftSamples = 0;
};

} // namespace parlune::speech
