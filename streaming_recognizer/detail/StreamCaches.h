#pragma once

// What a streaming encoder step keeps from one step to the next and the buffers it reuses. They
// belong to a session's state (NemotronASRStreamEncoderState); only the encoder's steps read them.

#include <cstdint>
#include <vector>

namespace parlune::asr::detail {

// A buffer of at least n values, for the buffers a streaming step reuses from step to step: it
// only grows, so its values are not filled again on every step.
inline float* grownBuffer(std::vector<float>& v, int64_t n)
{
    if (static_cast<int64_t>(v.size()) < n)
        v.resize(static_cast<size_t>(n));
    return v.data();
}

// What the subsampling front keeps between streaming steps: per striding stage, the input rows
// (time steps) that later output rows still read, and how many rows it has taken in and given out.
struct SubsamplingStreamCache {
    struct Stage {
        std::vector<float> rows; // input rows [inputs − held, inputs), oldest first
        int64_t held = 0;
        int64_t inputs = 0;
        int64_t outputs = 0;
    };
    std::vector<Stage> stages;
    std::vector<float> incoming, produced, scratch, gathered, kept; // reused from step to step
};

// What one block keeps from one streaming step to the next, in float32.
struct ConformerStreamCache {
    // linear_k and linear_v of the kept attention inputs: rows [first, first + frames) of buffers that
    // have room for more, so a step appends its frames and old ones are dropped by moving `first`.
    std::vector<float> keys;
    std::vector<float> values;
    int64_t first = 0;
    int64_t frames = 0;
    // The last kernel − 1 gated convolution inputs [kernel − 1, d], zeros before the first step.
    std::vector<float> conv;
};

// Buffers a streaming step reuses from block to block and from step to step.
struct ConformerStreamScratch {
    std::vector<float> norm, hidden, small, query, attended, prefixed;
};

// The attention geometry of one streaming step, the same for every block.
struct ConformerStreamGeometry {
    int64_t frames = 0;       // new frames
    int64_t keyStart = 0;     // whole-pass index of the first cached key
    int64_t left = -1;        // cached frames kept after the step; < 0 keeps all
    int64_t maskChunk = 0;    // frames per attention chunk under the chunked-limited mask, 0 for none
    int64_t maskChunks = 0;   // whole chunks of left context each chunk sees
    int64_t positionHint = 0; // keys a step of this stream can reach (positions to prepare at once)
};

} // namespace parlune::asr::detail
