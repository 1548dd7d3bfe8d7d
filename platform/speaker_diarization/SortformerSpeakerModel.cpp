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

ChunkResult SortformerSpeakerModel::step(const std::vector<float>& samples, const SortformerStreamState& state,
                                         const SpeakerCacheSettings& settings) const
{
    const SortformerConfig& c = m_model->config;
    const std::int64_t hop = c.preprocessor.hopLength(), factor = c.encoder.subsamplingFactor;
    const std::int64_t bands = c.preprocessor.features, width = c.encoder.dModel;
    const auto count = static_cast<std::int64_t>(samples.size());
    auto next = std::make_shared<SortformerStreamState>(state);
    ChunkResult result{next, Rows(c.cache.speakers)};
    if (count == 0)
        return result;
    if (state.ended)
        throw std::invalid_argument("the speaker stream already ended with a chunk that was not a whole number of "
                                    "frames");

    const std::int64_t total = state.samples + count;
    next->samples = total;
    next->ended = total % m_model->samplesPerFrame() != 0;
    // Samples the next chunk's context reads: its context frames' windows and the sample before them.
    const std::int64_t halfWindowHops = (c.preprocessor.nFft / 2 + hop - 1) / hop;
    const std::int64_t contextFrames = 2 * factor; // two output frames: the second of them is exact
    const auto keep = static_cast<std::size_t>((contextFrames + halfWindowHops) * hop + 1);
    std::vector<float> stream(state.recent);
    stream.insert(stream.end(), samples.begin(), samples.end());
    const std::int64_t streamStart = total - static_cast<std::int64_t>(stream.size());
    next->recent.assign(stream.end() - static_cast<std::ptrdiff_t>(std::min(keep, stream.size())), stream.end());

    const std::int64_t first = state.frames, last = m_model->framesFor(total);
    next->frames = std::max(first, last);
    if (last <= first)
        return result;

    // Feature frames [begin, end): the context, the chunk's valid frames, then zeros to the padding.
    const std::int64_t valid = total / hop;
    const std::int64_t begin = std::max<std::int64_t>(0, first * factor - contextFrames);
    const std::int64_t end = valid;
    const std::int64_t signalStart = std::max<std::int64_t>(0, (begin - halfWindowHops) * hop);
    if (signalStart - (signalStart > 0 ? 1 : 0) < streamStart)
        throw std::invalid_argument("the speaker stream's state does not hold the samples its next chunk needs");
    std::vector<float> prepared(stream.begin() + (signalStart - streamStart) - (signalStart > 0 ? 1 : 0), stream.end());
    for (std::size_t t = prepared.size() - 1; t > 0; --t)
        prepared[t] -= c.preprocessor.preemph * prepared[t - 1];
    if (signalStart > 0)
        prepared.erase(prepared.begin());
    std::vector<float> features = m_model->featureFrames(prepared, signalStart, begin, valid);
    features.resize(static_cast<std::size_t>((end - begin) * bands), 0.0f);
    const Array embedded = m_model->preEncode(Array::fromFloats(features, {1, end - begin, bands}));
    const std::vector<float> e = embedded.toFloats();
    const std::int64_t offset = begin / factor; // stream frame of the first pre-encoded row
    Rows chunk(width);
    for (std::int64_t f = first; f < last; ++f)
        chunk.append(e.data() + (f - offset) * width);

    SpeakerCacheState& memory = next->memory;
    if (first > 0 && memory.fifo.count() > 0) {
        const float* redone = e.data() + (first - 1 - offset) * width;
        std::copy(redone, redone + width, memory.fifo.values.end() - width);
    }
    std::vector<float> input;
    input.reserve(memory.cache.values.size() + memory.fifo.values.size() + chunk.values.size());
    input.insert(input.end(), memory.cache.values.begin(), memory.cache.values.end());
    input.insert(input.end(), memory.fifo.values.begin(), memory.fifo.values.end());
    input.insert(input.end(), chunk.values.begin(), chunk.values.end());
    const std::int64_t n = static_cast<std::int64_t>(input.size()) / width;
    const Array p = m_model->activities(Array::fromFloats(input, {1, n, width}));
    const Rows activities(p.dim(1), p.toFloats());
    result.activities = streamingUpdate(memory, chunk, activities, settings);
    return result;
}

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
    std::stable_sort(out.begin(), out.end(), [](const SpeakerSegment& a, const SpeakerSegment& b) {
        return a.start < b.start || (a.start == b.start && a.speaker < b.speaker);
    });
    return out;
}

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
        if (parameters.sampleRate != m_model->config.preprocessor.sampleRate)
            throw std::invalid_argument("the speaker model runs at " +
                                        std::to_string(m_model->config.preprocessor.sampleRate) + " Hz, not " +
                                        std::to_string(parameters.sampleRate));
        if (parameters.speakerCacheCapacity < 1 || parameters.fifoCapacity < 0)
            throw std::invalid_argument("the speaker cache needs room for a frame and the FIFO a size of 0 or more");
        SpeakerCacheSettings settings = m_model->config.cache;
        settings.cacheLength = parameters.speakerCacheCapacity;
        settings.fifoLength = parameters.fifoCapacity;
        ChunkResult step = this->step(chunk.toFloats(), *current, settings);
        FeedResult result;
        result.segments = segments(step.activities, current->frames, parameters);
        result.state = std::move(step.state);
        promise.set_value(std::move(result));
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
    return promise.get_future();
}

} // namespace parlune::diarization
