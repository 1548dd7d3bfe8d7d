#pragma once

// The streaming speaker-diarization model as the speech runtime uses it: a fresh streaming state, an
// asynchronous feed of one chunk of audio that returns the next state and the speaker segments found
// so far in that chunk, and the duration of one model frame. Times are seconds on the model's own
// time line, counted from the start of the stream.

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "core/Error.h"
#include "tensor/Array.h"

namespace parlune::diarization {

struct SpeakerSegment {
    float start = 0;
    float end = 0;
    std::int64_t speaker = 0;
};

struct StreamingParameters {
    int sampleRate = 16000;
    float threshold = 0.5f;
    float minimumDuration = 0;
    float mergeGap = 0;
    int speakerCacheCapacity = 188;
    int fifoCapacity = 188;
    int chunkFrames = 32; // frames per streaming step: 2.56 s
};

// Opaque to callers apart from the frames it has seen.
class StreamingState {
public:
    virtual ~StreamingState() = default;
    virtual std::int64_t framesProcessed() const = 0;
};

struct FeedResult {
    std::shared_ptr<const StreamingState> state;
    std::vector<SpeakerSegment> segments;
};

// The configuration values that fix the model's frame length.
struct SpeakerModelTiming {
    int subsamplingFactor = 8;
    int hopLength = 160;
    int sampleRate = 16000;

    double frameDurationSeconds() const { return static_cast<double>(subsamplingFactor) * hopLength / sampleRate; }
};

class StreamingSpeakerModel {
public:
    virtual ~StreamingSpeakerModel() = default;

    virtual std::shared_ptr<const StreamingState> makeStreamingState() const = 0;
    // `chunk` holds float32 samples, shape [n] (any n). The segments are those of the steps the audio
    // so far completes, which may end before the chunk does (a step waits for a little audio past
    // it). The future carries the model's error, if any.
    virtual std::future<FeedResult> feed(const tensor::Array& chunk, std::shared_ptr<const StreamingState> state,
                                         const StreamingParameters& parameters) = 0;
    // The end of the stream: the segments of the audio not yet given, and a state that takes no more.
    virtual std::future<FeedResult> finish(std::shared_ptr<const StreamingState> state,
                                           const StreamingParameters& parameters) = 0;
    virtual double frameDurationSeconds() const = 0;
};

// Loads the model from its folder (config.json and the .safetensors weights). Throws the error of the
// first thing that fails: the file, the configuration (naming the key) or the weights (naming them).
std::shared_ptr<StreamingSpeakerModel> loadStreamingSpeakerModel(const std::filesystem::path& folder);

} // namespace parlune::diarization
