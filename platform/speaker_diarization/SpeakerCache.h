#pragma once

// The streaming state's memory of the past: a FIFO of the latest pre-encoded frames and a speaker
// cache of frames chosen to represent each speaker, both fed back into the network with every chunk.
// When the FIFO overflows its oldest frames move to the cache; when the cache overflows it is
// compressed to the frames that score highest for each speaker plus a few silence frames.

#include "platform/speaker_diarization/SortformerConfig.h"

#include <cstdint>
#include <vector>

namespace parlune::diarization {

// A row-major matrix of float32 rows.
struct Rows {
    std::int64_t width = 0;
    std::vector<float> values;

    Rows() = default;
    explicit Rows(std::int64_t w) : width(w) {}
    Rows(std::int64_t w, std::vector<float> v) : width(w), values(std::move(v)) {}
    std::int64_t count() const { return width ? static_cast<std::int64_t>(values.size()) / width : 0; }
    const float* row(std::int64_t i) const { return values.data() + i * width; }
    void append(const float* r) { values.insert(values.end(), r, r + width); }
    void append(const Rows& other, std::int64_t first, std::int64_t last)
    {
        values.insert(values.end(), other.values.begin() + first * width, other.values.begin() + last * width);
    }
    void dropFront(std::int64_t n) { values.erase(values.begin(), values.begin() + n * width); }
};

struct SpeakerCacheState {
    Rows cache;      // [S, d] pre-encoded frames
    Rows cachePreds; // [S, speakers] once the cache has been compressed; empty before
    bool cacheHasPreds = false;
    Rows fifo;                      // [F, d]
    Rows fifoPreds;                 // [F, speakers]
    std::vector<float> meanSilence; // [d], the mean of the frames seen as silence
    std::int64_t silenceFrames = 0;
};

// Adds the frames whose speaker probabilities sum below the silence threshold to the running mean.
void updateSilenceProfile(SpeakerCacheState& state, const Rows& embeddings, const Rows& preds,
                          const SpeakerCacheSettings& settings);

// The scores that decide which frames stay in a compressed cache, [frames, speakers] row-major:
// log-odds of each speaker against the others, −inf for frames where the speaker is not active (and
// for overlapped frames of a speaker with enough clean ones), a bonus for the newest frames and for
// each speaker's best frames. Negative infinity marks a frame that may not represent the speaker.
std::vector<float> compressionScores(const Rows& preds, const SpeakerCacheSettings& settings);

// The compressed cache: cacheLength rows grouped by speaker in arrival order, chronological within a
// speaker; slots with no frame to fill them take the mean silence frame and zero predictions.
struct CompressedCache {
    Rows embeddings;
    Rows preds;
    std::vector<std::int64_t> frames; // the frame each row came from, −1 for silence
};
CompressedCache compressSpeakerCache(const Rows& embeddings, const Rows& preds, const std::vector<float>& meanSilence,
                                     const SpeakerCacheSettings& settings);

// One step of the state given the chunk's frames [chunk, d] and the network's activities over
// [cache | FIFO | chunk] ([S + F + chunk, speakers]); returns the chunk's activities.
Rows streamingUpdate(SpeakerCacheState& state, const Rows& chunk, const Rows& activities,
                     const SpeakerCacheSettings& settings);

} // namespace parlune::diarization
