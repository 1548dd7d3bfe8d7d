/*
 * Turns a stream of samples into phrase reports with a state machine that runs frame by frame.
 * append buffers input and passes on whole frames, while finish passes on the short remainder and
 * then closes what is still open. A null m_turnID means quiet, where samples only refresh the
 * pre-roll; otherwise they collect in m_turnSamples. report must come before closePhrase, which
 * wipes the id and samples that the report copies.
 */
#include "Parlune/speech/LocalSpeechSegmenter.h"

#include <algorithm>
#include <cmath>

namespace parlune::speech {

LocalSpeechSegmenter::LocalSpeechSegmenter(std::int64_t frameSamples, std::int64_t draftSamples,
                                           std::int64_t maximumSamples, std::int64_t silenceSamples,
                                           std::int64_t preRollSamples, double speechThreshold)
    : m_frameSamples(frameSamples), m_draftSamples(draftSamples), m_maximumSamples(maximumSamples),
      m_silenceSamples(silenceSamples), m_preRollSamples(preRollSamples), m_speechThreshold(speechThreshold)
{
}

LocalSpeechSegmenter LocalSpeechSegmenter::initial()
{
    return {320, 40000, 240000, 9600, 3200, 0.003};
}

LocalSpeechSegmenter LocalSpeechSegmenter::forRecording(double correctionWindowSeconds)
{
    // The floor of one frame holds even for a zero window. The pre-roll then stays at least 320
    // below the maximum, so a new phrase has room for a frame: 0.1 s gives a maximum of 1600 and a
    // pre-roll of 1280, 10 s gives 160000 and 3200.
    const auto maximum = std::max<std::int64_t>(320, static_cast<std::int64_t>(correctionWindowSeconds * 16000));
    return {320, 5120, maximum, 9600, std::min<std::int64_t>(maximum, 3520) - 320, 0.003};
}

std::vector<LocalSpeechSegmenter::Update> LocalSpeechSegmenter::append(std::span<const float> samples)
{
    m_pendingSamples.reserve(m_pendingSamples.size() + samples.size());
    // A single NaN would make the frame's energy NaN, and the whole frame would then count as
    // quiet.
    for (float value : samples)
        m_pendingSamples.push_back(std::isfinite(value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f);

    std::vector<Update> updates;
    const auto available = static_cast<std::int64_t>(m_pendingSamples.size());
    std::int64_t offset = 0;
    while (available - offset >= m_frameSamples) {
        processFrame(std::span<const float>(m_pendingSamples)
                         .subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(m_frameSamples)),
                     updates);
        offset += m_frameSamples;
    }
    // Erased only after the loop, because the frames are views into this buffer. Of 500 pending
    // samples, 320 are processed and 180 wait.
    m_pendingSamples.erase(m_pendingSamples.begin(), m_pendingSamples.begin() + offset);
    return updates;
}

std::vector<LocalSpeechSegmenter::Update> LocalSpeechSegmenter::finish()
{
    std::vector<Update> updates;
    std::vector<float> remainder;
    remainder.swap(m_pendingSamples);
    // An empty frame would divide by zero in processFrame.
    if (!remainder.empty())
        processFrame(remainder, updates);
    if (hasOpenPhrase()) {
        report(true, updates);
        closePhrase();
    }
    m_preRoll.clear();
    return updates;
}

void LocalSpeechSegmenter::processFrame(std::span<const float> frame, std::vector<Update>& updates)
{
    const auto length = static_cast<std::int64_t>(frame.size());
    double sum = 0;
    for (float value : frame)
        sum += static_cast<double>(value) * static_cast<double>(value);
    const double meanSquare = sum / static_cast<double>(length);
    const bool isSpeech = meanSquare >= m_speechThreshold * m_speechThreshold;

    std::int64_t w = 0;
    // One frame can end a phrase and begin the next, so it is consumed in steps.
    while (w < length) {
        if (!hasOpenPhrase()) {
            if (!isSpeech) {
                m_preRoll.insert(m_preRoll.end(), frame.begin() + w, frame.end());
                const auto excess = static_cast<std::int64_t>(m_preRoll.size()) - m_preRollSamples;
                if (excess > 0)
                    m_preRoll.erase(m_preRoll.begin(), m_preRoll.begin() + excess);
                m_processedSamples += length - w;
                return;
            }
            m_turnID = QUuid::createUuid();
            // Pre-roll samples are already counted in the clock, so the start lies behind it: at
            // 6400 with 3200 held, the phrase starts at 3200.
            m_turnStart = m_processedSamples - static_cast<std::int64_t>(m_preRoll.size());
            m_turnSamples = std::move(m_preRoll);
            m_preRoll.clear();
            m_silentSamples = 0;
            m_lastDraftSamples = 0;
        }

        const auto turnLength = static_cast<std::int64_t>(m_turnSamples.size());
        // The step stops exactly at a limit. With a maximum of 240000 and 239900 held, a loud
        // frame gives 100 samples to this phrase and 220 to a new one.
        std::int64_t step = std::min(m_maximumSamples - turnLength, length - w);
        if (!isSpeech)
            step = std::min(step, m_silenceSamples - m_silentSamples);
        step = std::max<std::int64_t>(step, 0);
        m_turnSamples.insert(m_turnSamples.end(), frame.begin() + w, frame.begin() + w + step);
        m_processedSamples += step;
        m_silentSamples = isSpeech ? 0 : m_silentSamples + step;

        const auto grown = static_cast<std::int64_t>(m_turnSamples.size());
        if (m_silentSamples >= m_silenceSamples) {
            report(true, updates);
            // The quiet tail becomes the next pre-roll, so the next phrase can start before this
            // one's end. A phrase cut at the maximum leaves no tail, and the next starts where it
            // ended.
            const auto keep = std::min({m_silentSamples, m_preRollSamples, grown});
            std::vector<float> tail(m_turnSamples.end() - keep, m_turnSamples.end());
            closePhrase();
            m_preRoll = std::move(tail);
        } else if (grown >= m_maximumSamples) {
            report(true, updates);
            closePhrase();
        } else if (grown - m_lastDraftSamples >= m_draftSamples) {
            report(false, updates);
            m_lastDraftSamples = grown;
        }
        w += step;
        // A zero step only happens with silenceSamples 0 on a quiet frame, which closed the phrase
        // above; the rest of the frame then goes to the pre-roll on the next pass.
    }
}

void LocalSpeechSegmenter::report(bool isFinal, std::vector<Update>& updates) const
{
    if (!hasOpenPhrase())
        return;
    Update update{m_turnID, m_turnSamples, isFinal, m_turnStart, m_processedSamples};
    // Phrases never interleave, so comparing with the last update is enough for a final report to
    // replace its own draft.
    if (!updates.empty() && updates.back().id == update.id)
        updates.back() = std::move(update);
    else
        updates.push_back(std::move(update));
}

void LocalSpeechSegmenter::closePhrase()
{
    m_turnID = QUuid();
    m_turnSamples.clear();
    m_silentSamples = 0;
    m_lastDraftSamples = 0;
}

} // namespace parlune::speech
