/*
 * Advances the diarization memory by one chunk and keeps it within its limits. streamingUpdate
 * cuts the network's activities into cache, FIFO and chunk parts, queues the chunk in the FIFO,
 * and moves the oldest frames to the cache on overflow. Frames leaving the FIFO first feed the
 * running silence mean, since compression fills its silence slots from that mean. A cache grown
 * past its length is scored per speaker by compressionScores and rebuilt by compressSpeakerCache.
 * Frames and their predictions live in parallel rows, so each must be appended and dropped
 * together with the other.
 */
#include "platform/speaker_diarization/SpeakerCache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace parlune::diarization {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// Indices of the k largest values (ties to the lower index); −inf values are taken last.
std::vector<std::int64_t> topIndices(const std::vector<float>& values, std::int64_t k)
{
    std::vector<std::int64_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    // A k beyond the number of values is clamped, so callers may get fewer indices than they asked
    // for; k must not be negative.
    k = std::min<std::int64_t>(k, static_cast<std::int64_t>(order.size()));
    // Only the first k places are ordered, by falling value and not by index. partial_sort is not
    // stable, so the index comparison is what makes ties repeatable.
    std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](std::int64_t a, std::int64_t b) {
        return values[a] > values[b] || (values[a] == values[b] && a < b);
    });
    order.resize(static_cast<std::size_t>(k));
    return order;
}

} // namespace

void updateSilenceProfile(SpeakerCacheState& state, const Rows& embeddings, const Rows& preds,
                          const SpeakerCacheSettings& settings)
{
    const std::int64_t d = embeddings.width;
    // On first use the mean is empty and becomes zeros, which carry no weight while silenceFrames
    // is 0.
    if (state.meanSilence.size() != static_cast<std::size_t>(d))
        state.meanSilence.assign(static_cast<std::size_t>(d), 0.0f);
    std::vector<float> sum(static_cast<std::size_t>(d), 0.0f);
    std::int64_t count = 0;
    for (std::int64_t t = 0; t < preds.count(); ++t) {
        const float* p = preds.row(t);
        if (std::accumulate(p, p + preds.width, 0.0f) >= settings.silenceThreshold)
            continue;
        ++count;
        const float* e = embeddings.row(t);
        for (std::int64_t c = 0; c < d; ++c)
            sum[c] += e[c];
    }
    // Without this return a stream with no silence yet would divide zero by zero and fill the mean
    // with NaN.
    if (count == 0)
        return;
    // Weights the old mean by its frame count: 3 earlier frames with mean 2 and one new frame of 6
    // give (2·3 + 6) / 4 = 3. silenceFrames may grow only after the loop, which needs the old
    // count.
    const auto total = static_cast<float>(state.silenceFrames + count);
    for (std::int64_t c = 0; c < d; ++c)
        state.meanSilence[c] = (state.meanSilence[c] * static_cast<float>(state.silenceFrames) + sum[c]) / total;
    state.silenceFrames += count;
}

std::vector<float> compressionScores(const Rows& preds, const SpeakerCacheSettings& s)
{
    const std::int64_t n = preds.count(), S = preds.width;
    // Frames each speaker may hold beside its silence slots: a length of 188, 4 speakers and 3
    // silence frames give 188 / 4 − 3 = 44. The three counts below are fractions of this, rounded
    // down.
    const std::int64_t perSpeaker = s.cacheLength / S - s.silenceFramesPerSpeaker;
    const auto strong = static_cast<std::int64_t>(std::floor(static_cast<double>(perSpeaker) * s.strongBoostRate));
    const auto weak = static_cast<std::int64_t>(std::floor(static_cast<double>(perSpeaker) * s.weakBoostRate));
    const auto minPositive =
        static_cast<std::int64_t>(std::floor(static_cast<double>(perSpeaker) * s.minPositiveScoresRate));
    // Floor for the logarithms' arguments; it must be positive so that probabilities of exactly 0
    // or 1 give finite scores.
    const float thr = s.predScoreThreshold;
    const auto log05 = static_cast<float>(std::log(0.5));

    std::vector<float> scores(static_cast<std::size_t>(n * S));
    for (std::int64_t t = 0; t < n; ++t) {
        const float* p = preds.row(t);
        // Sums log(1 − p) over all speakers, k included; subtracting k's own term below leaves log
        // p[k] plus the others' silence. Probabilities 0.9 and 0.1 score the first speaker about
        // −0.11 − 0.11 + 0.69 = 0.48, while 0.9 and 0.8 give about −1.02, so overlap turns the
        // score negative.
        float others = 0;
        for (std::int64_t k = 0; k < S; ++k)
            others += std::log(std::max(1.0f - p[k], thr));
        for (std::int64_t k = 0; k < S; ++k) {
            const float v = std::log(std::max(p[k], thr)) - std::log(std::max(1.0f - p[k], thr)) + others - log05;
            scores[t * S + k] = p[k] > 0.5f ? v : kNegInf;
        }
    }
    // A speaker with enough clean frames keeps none where its score is not positive (overlap).
    for (std::int64_t k = 0; k < S; ++k) {
        std::int64_t positive = 0;
        for (std::int64_t t = 0; t < n; ++t)
            positive += scores[t * S + k] > 0 ? 1 : 0;
        // A speaker with too few positive frames keeps its overlapped ones, or it might have
        // almost nothing to represent it.
        if (positive < minPositive)
            continue;
        for (std::int64_t t = 0; t < n; ++t)
            if (!(scores[t * S + k] > 0))
                scores[t * S + k] = kNegInf;
    }
    // Rows from cacheLength on are the ones appended since the cache last fitted, hence the
    // newest.
    if (s.cacheLength < n)
        for (std::int64_t t = s.cacheLength; t < n; ++t)
            for (std::int64_t k = 0; k < S; ++k)
                scores[t * S + k] += s.scoresBoostLatest;
    auto boost = [&](std::int64_t count, float amount) {
        for (std::int64_t k = 0; k < S; ++k) {
            // Ranks a copy of the speaker's column, so the boosts added below cannot disturb the
            // ranking they come from.
            std::vector<float> column(static_cast<std::size_t>(n));
            for (std::int64_t t = 0; t < n; ++t)
                column[t] = scores[t * S + k];
            for (const std::int64_t t : topIndices(column, count))
                scores[t * S + k] += amount; // −inf stays −inf
        }
    };
    // log05 is negative, so both amounts are positive: about 1.39, then 0.69. The second call
    // ranks the already boosted scores, and a frame picked by both gains about 2.08.
    boost(strong, -2.0f * log05);
    boost(weak, -log05);
    return scores;
}

CompressedCache compressSpeakerCache(const Rows& embeddings, const Rows& preds, const std::vector<float>& meanSilence,
                                     const SpeakerCacheSettings& s)
{
    const std::int64_t n = preds.count(), S = preds.width, d = embeddings.width;
    if (embeddings.count() != n)
        throw std::invalid_argument("the speaker cache's frames and predictions differ in number");
    const std::vector<float> scores = compressionScores(preds, s);
    // Speaker-major, each speaker's frames followed by its silence slots (scored +inf).
    const std::int64_t block = n + s.silenceFramesPerSpeaker;
    // The +inf fill makes silence slots win over every frame. With n = 200 and 3 slots a block is
    // 203 long: frame 5 of speaker 2 sits at 2·203 + 5 = 411, and 411 % 203 gives back 5, while
    // remainders 200 to 202 mean silence.
    std::vector<float> flat(static_cast<std::size_t>(S * block), kPosInf);
    for (std::int64_t k = 0; k < S; ++k)
        for (std::int64_t t = 0; t < n; ++t)
            flat[k * block + t] = scores[t * S + k];
    // Speakers compete for one shared budget, and a frame may be chosen for several of them,
    // appearing once in each one's group.
    std::vector<std::int64_t> chosen = topIndices(flat, s.cacheLength);
    // The largest integer sorts after every real index, so slots without a usable frame gather at
    // the end.
    const std::int64_t placeholder = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t& i : chosen)
        if (flat[i] == kNegInf)
            i = placeholder;
    std::sort(chosen.begin(), chosen.end());

    CompressedCache out;
    out.embeddings = Rows(d);
    out.preds = Rows(S);
    const std::vector<float> silence =
        meanSilence.size() == static_cast<std::size_t>(d) ? meanSilence : std::vector<float>(d, 0.0f);
    const std::vector<float> zeros(static_cast<std::size_t>(S), 0.0f);
    for (std::int64_t i = 0; i < s.cacheLength; ++i) {
        const std::int64_t index = i < static_cast<std::int64_t>(chosen.size()) ? chosen[i] : placeholder;
        const std::int64_t frame = index == placeholder ? -1 : index % block;
        // Zero predictions score −inf for every speaker, so a silence row is never picked as a
        // speaker's frame at the next compression.
        if (frame < 0 || frame >= n) {
            out.embeddings.append(silence.data());
            out.preds.append(zeros.data());
            out.frames.push_back(-1);
        } else {
            out.embeddings.append(embeddings.row(frame));
            out.preds.append(preds.row(frame));
            out.frames.push_back(frame);
        }
    }
    return out;
}

Rows streamingUpdate(SpeakerCacheState& state, const Rows& chunk, const Rows& activities, const SpeakerCacheSettings& s)
{
    // Counts are taken before anything is appended, because the activities' rows follow the state
    // the network was run on.
    const std::int64_t S = state.cache.count(), F = state.fifo.count(), C = chunk.count();
    const std::int64_t speakers = activities.width;
    if (activities.count() != S + F + C)
        throw std::invalid_argument("the activities do not cover the speaker cache, the FIFO and the chunk");
    // A default-built Rows has width 0 and would append nothing from the chunk, so the width must
    // be set first.
    if (state.fifo.width == 0)
        state.fifo = Rows(chunk.width);
    if (state.cache.width == 0)
        state.cache = Rows(chunk.width);
    Rows chunkPreds(speakers);
    chunkPreds.append(activities, S + F, S + F + C);
    // Replaces the FIFO's predictions with this pass's, so waiting frames are rescored at each
    // step until they leave.
    state.fifoPreds = Rows(speakers);
    state.fifoPreds.append(activities, S, S + F);
    state.fifo.append(chunk, 0, C);
    state.fifoPreds.append(chunkPreds, 0, C);

    if (F + C > s.fifoLength) {
        // Removes at least the excess, or a whole update period if larger. With a FIFO length of
        // 188, F = 188, C = 32 and a period of 100, the excess is 32 but 100 frames go, leaving
        // 120 and room for later chunks. The next line caps this at what the FIFO holds.
        std::int64_t pop = std::max(s.updatePeriod, C - s.fifoLength + F);
        pop = std::min(pop, F + C);
        Rows popped(chunk.width), poppedPreds(speakers);
        popped.append(state.fifo, 0, pop);
        poppedPreds.append(state.fifoPreds, 0, pop);
        updateSilenceProfile(state, popped, poppedPreds, s);
        state.fifo.dropFront(pop);
        state.fifoPreds.dropFront(pop);

        state.cache.append(popped, 0, pop);
        // Once compressed, the cache keeps the predictions stored with its frames; later
        // activities for those rows are not used.
        if (state.cacheHasPreds)
            state.cachePreds.append(poppedPreds, 0, pop);
        if (state.cache.count() > s.cacheLength) {
            if (!state.cacheHasPreds) {
                // The first compression scores the frames already cached by this step's activities.
                state.cachePreds = Rows(speakers);
                // Rows 0 to S match the frames cached before this step and the popped rows follow,
                // the same order as state.cache.
                state.cachePreds.append(activities, 0, S);
                state.cachePreds.append(poppedPreds, 0, pop);
                state.cacheHasPreds = true;
            }
            CompressedCache compressed = compressSpeakerCache(state.cache, state.cachePreds, state.meanSilence, s);
            state.cache = std::move(compressed.embeddings);
            state.cachePreds = std::move(compressed.preds);
        }
    }
    return chunkPreds;
}

} // namespace parlune::diarization
