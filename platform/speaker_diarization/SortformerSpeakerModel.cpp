/*
 * Turns a stream of samples into speaker activities and timed segments. The feed and finish that
 * return futures check their arguments, build settings, call the synchronous step or finish, and
 * pass the activities to segments. Both synchronous calls copy the state they are given and let
 * run advance the copy, so the object itself keeps nothing about a stream. The caller must
 * therefore hand the state from each result to the next call, and finish comes last.
 */
#include "platform/speaker_diarization/SortformerSpeakerModel.h"

#include <algorithm>
#include <stdexcept>

namespace parlune::diarization {

SortformerSpeakerModel::SortformerSpeakerModel(std::shared_ptr<const SortformerModel> model) : m_model(std::move(model))
{
}

std::shared_ptr<const StreamingState> SortformerSpeakerModel::makeStreamingState() const
{
    return std::make_shared<SortformerStreamState>();
}

// Buffers the new samples in the copied state and lets run take as many steps as they complete,
// perhaps none. Since the caller's state object is const, it keeps its counters if a step throws.
// An empty chunk returns before the ended check, so it is accepted even on a finished stream.
ChunkResult SortformerSpeakerModel::step(const std::vector<float>& samples, const SortformerStreamState& state,
                                         const SpeakerCacheSettings& settings) const
{
    auto next = std::make_shared<SortformerStreamState>(state);
    // The result shares the state object that run changes below. Giving the rows their speaker
    // width now lets segments read an empty result too.
    ChunkResult result{next, Rows(m_model->config.cache.speakers)};
    if (samples.empty())
        return result;
    if (state.ended)
        throw std::invalid_argument("the speaker stream has finished");
    next->recent.insert(next->recent.end(), samples.begin(), samples.end());
    next->samples += static_cast<std::int64_t>(samples.size());
    run(*next, settings, false, result.activities);
    return result;
}

ChunkResult SortformerSpeakerModel::finish(const SortformerStreamState& state,
                                           const SpeakerCacheSettings& settings) const
{
    auto next = std::make_shared<SortformerStreamState>(state);
    ChunkResult result{next, Rows(m_model->config.cache.speakers)};
    if (state.ended)
        return result;
    // The stream is marked ended only after the last steps succeed. The samples can then be
    // dropped, since no step will read them again.
    run(*next, settings, true, result.activities);
    next->ended = true;
    next->recent.clear();
    return result;
}

// Each turn of the loop cuts one step's feature frames from the samples, runs the network behind
// the remembered rows, updates that memory and moves the stream on by the rows it produced.
// Positions count from the start of the stream, in samples, feature frames (one per hop) or output
// frames (factor feature frames each).
void SortformerSpeakerModel::run(SortformerStreamState& state, const SpeakerCacheSettings& settings, bool final,
                                 Rows& activities) const
{
    const SortformerConfig& c = m_model->config;
    const std::int64_t hop = c.preprocessor.hopLength(), factor = c.encoder.subsamplingFactor;
    const std::int64_t bands = c.preprocessor.features, width = c.encoder.dModel;
    if (settings.chunkLength < 1 || settings.leftContext < 0 || settings.rightContext < 0)
        throw std::invalid_argument("a streaming step needs a frame or more and no negative context");
    const std::int64_t chunkFeatures = settings.chunkLength * factor;
    const std::int64_t leftFeatures = settings.leftContext * factor, rightFeatures = settings.rightContext * factor;
    // A feature frame's window reaches half the FFT length past its centre.
    const std::int64_t halfWindow = c.preprocessor.nFft / 2;
    // Rounded up to whole hops so that the signal cut out below starts on a feature frame's
    // boundary: half a window of 256 with a hop of 160 gives 2.
    const std::int64_t halfWindowHops = (halfWindow + hop - 1) / hop;
    const std::int64_t valid = state.samples / hop; // feature frames of the whole stream, once it ends

    for (;;) {
        const std::int64_t start = state.frames * factor;
        std::int64_t end = start + chunkFeatures;
        if (final) {
            if (start >= valid)
                break;
            // At the end of the stream the chunk may be shorter than the settings ask.
            end = std::min(end, valid);
        } else if ((end + rightFeatures - 1) * hop + halfWindow > state.samples) {
            break; // the step's right context is not all heard yet
        }
        const std::int64_t left = std::min(leftFeatures, start);
        const std::int64_t right = std::min(rightFeatures, valid - end);
        const std::int64_t begin = start - left, stop = end + right;

        // Feature frames [begin, stop) from the kept samples (pre-emphasised with the sample before).
        const std::int64_t recentStart = state.samples - static_cast<std::int64_t>(state.recent.size());
        const std::int64_t signalStart = std::max<std::int64_t>(0, (begin - halfWindowHops) * hop);
        // One sample earlier is taken, except at the stream's start, because pre-emphasis needs a
        // predecessor. It is erased again once used.
        const std::int64_t from = signalStart - (signalStart > 0 ? 1 : 0);
        // This happens when a call asks for more left context than the call that trimmed the
        // samples.
        if (from < recentStart)
            throw std::invalid_argument("the speaker stream's state does not hold the samples its next step needs");
        std::vector<float> prepared(state.recent.begin() + (from - recentStart), state.recent.end());
        // Runs backwards so that each sample subtracts its predecessor's original value, not one
        // already filtered.
        for (std::size_t t = prepared.size() - 1; t > 0; --t)
            prepared[t] -= c.preprocessor.preemph * prepared[t - 1];
        if (signalStart > 0)
            prepared.erase(prepared.begin());
        std::vector<float> features = m_model->featureFrames(prepared, signalStart, begin, stop);
        m_model->normalizeFeatures(features, stop - begin);
        const std::vector<float> e =
            m_model->preEncode(Array::fromFloats(features, {1, stop - begin, bands})).toFloats();

        // The rows of the context frames take part in the network's pass but not in the stream.
        const std::int64_t rows = static_cast<std::int64_t>(e.size()) / width;
        // The left context is a multiple of the factor, so its division is exact. The right one
        // may be cut short and rounds up: 3 feature frames at factor 8 still make 1 context row,
        // which is left for the next step.
        const std::int64_t lc = (left + factor / 2) / factor, rc = (right + factor - 1) / factor;
        const std::int64_t count = rows - lc - rc;
        Rows chunk(width, std::vector<float>(e.begin() + lc * width, e.begin() + (lc + count) * width));

        SpeakerCacheState& memory = state.memory;
        // These sizes locate the chunk in the network's output, so they must be read before
        // streamingUpdate changes the memory.
        const std::int64_t S = memory.cache.count(), F = memory.fifo.count();
        std::vector<float> input;
        input.reserve(memory.cache.values.size() + memory.fifo.values.size() + e.size());
        input.insert(input.end(), memory.cache.values.begin(), memory.cache.values.end());
        input.insert(input.end(), memory.fifo.values.begin(), memory.fifo.values.end());
        input.insert(input.end(), e.begin(), e.end());
        const Array p = m_model->activities(Array::fromFloats(input, {1, S + F + rows, width}));
        const Rows all(p.dim(1), p.toFloats());
        Rows kept(all.width);
        kept.append(all, 0, S + F);
        kept.append(all, S + F + lc, S + F + lc + count);
        const Rows chunkActivities = streamingUpdate(memory, chunk, kept, settings);
        activities.append(chunkActivities, 0, chunkActivities.count());
        state.frames += count;

        // Keep the samples from the next step's context on.
        const std::int64_t keepFrom =
            std::max<std::int64_t>(0, (state.frames * factor - leftFeatures - halfWindowHops) * hop - 1);
        if (keepFrom > recentStart)
            state.recent.erase(state.recent.begin(), state.recent.begin() + (keepFrom - recentStart));
    }
}

// Capacities and chunk length come from the caller; the other settings, context lengths included,
// stay as the model's configuration has them. Audio at another sample rate is refused, not
// resampled.
SpeakerCacheSettings SortformerSpeakerModel::settingsFor(const StreamingParameters& parameters) const
{
    if (parameters.sampleRate != m_model->config.preprocessor.sampleRate)
        throw std::invalid_argument("the speaker model runs at " +
                                    std::to_string(m_model->config.preprocessor.sampleRate) + " Hz, not " +
                                    std::to_string(parameters.sampleRate));
    if (parameters.speakerCacheCapacity < 1 || parameters.fifoCapacity < 0)
        throw std::invalid_argument("the speaker cache needs room for a frame and the FIFO a size of 0 or more");
    if (parameters.chunkFrames < 1)
        throw std::invalid_argument("a streaming step needs a frame or more");
    SpeakerCacheSettings settings = m_model->config.cache;
    settings.cacheLength = parameters.speakerCacheCapacity;
    settings.fifoLength = parameters.fifoCapacity;
    settings.chunkLength = parameters.chunkFrames;
    return settings;
}

FeedResult SortformerSpeakerModel::fedResult(ChunkResult step, std::int64_t firstFrame,
                                             const StreamingParameters& parameters) const
{
    FeedResult result;
    result.segments = segments(step.activities, firstFrame, parameters);
    result.state = std::move(step.state);
    return result;
}

// Works on one call's rows alone, so runs are not joined across calls. With 0.08 s frames and a
// merge gap of 0.2 s, runs over frames 0-2 and 5-7 lie 0.16 s apart and become one segment from 0
// to 0.64 s. That passes a minimum of 0.5 s, which neither run of 0.24 s would.
std::vector<SpeakerSegment> SortformerSpeakerModel::segments(const Rows& activities, std::int64_t firstFrame,
                                                             const StreamingParameters& parameters) const
{
    const double duration = frameDurationSeconds();
    std::vector<SpeakerSegment> out;
    for (std::int64_t k = 0; k < activities.width; ++k) {
        std::vector<std::pair<double, double>> runs;
        for (std::int64_t t = 0; t < activities.count();) {
            if (!(activities.row(t)[k] > parameters.threshold)) {
                ++t;
                continue;
            }
            std::int64_t u = t;
            while (u < activities.count() && activities.row(u)[k] > parameters.threshold)
                ++u;
            const double start = static_cast<double>(firstFrame + t) * duration;
            const double stop = static_cast<double>(firstFrame + u) * duration;
            if (!runs.empty() && start - runs.back().second <= parameters.mergeGap)
                runs.back().second = stop;
            else
                runs.emplace_back(start, stop);
            t = u;
        }
        for (const auto& [start, stop] : runs)
            if (stop - start >= parameters.minimumDuration)
                out.push_back({static_cast<float>(start), static_cast<float>(stop), k});
    }
    // Segments were collected speaker by speaker, so they need sorting into time order.
    std::stable_sort(out.begin(), out.end(), [](const SpeakerSegment& a, const SpeakerSegment& b) {
        return a.start < b.start || (a.start == b.start && a.speaker < b.speaker);
    });
    return out;
}

// Failures, including a null or foreign state, reach the caller through the future instead of
// being thrown here.
std::future<FeedResult> SortformerSpeakerModel::feed(const tensor::Array& chunk,
                                                     std::shared_ptr<const StreamingState> state,
                                                     const StreamingParameters& parameters)
{
    std::promise<FeedResult> promise;
    try {
        const auto* current = dynamic_cast<const SortformerStreamState*>(state.get());
        if (!current)
            throw std::invalid_argument("the streaming state was not made by this speaker model");
        if (chunk.ndim() != 1)
            throw std::invalid_argument("the speaker model takes one-dimensional chunks of samples");
        const SpeakerCacheSettings settings = settingsFor(parameters);
        // Segment times count from the frames of the state passed in, which step leaves unchanged.
        promise.set_value(fedResult(step(chunk.toFloats(), *current, settings), current->frames, parameters));
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
    return promise.get_future();
}

std::future<FeedResult> SortformerSpeakerModel::finish(std::shared_ptr<const StreamingState> state,
                                                       const StreamingParameters& parameters)
{
    std::promise<FeedResult> promise;
    try {
        const auto* current = dynamic_cast<const SortformerStreamState*>(state.get());
        if (!current)
            throw std::invalid_argument("the streaming state was not made by this speaker model");
        const SpeakerCacheSettings settings = settingsFor(parameters);
        // The state reference selects the synchronous overload. Finishing a stream that has
        // already ended yields no segments and no error.
        promise.set_value(fedResult(finish(*current, settings), current->frames, parameters));
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
    return promise.get_future();
}

} // namespace parlune::diarization
