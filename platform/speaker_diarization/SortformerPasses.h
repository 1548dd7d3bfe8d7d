#pragma once

// The speaker network's layers over plain float32 rows [T, width]. A layer runs as a few stages of
// row-local work (norms, products, activations, residuals) between its attentions: with 8-bit products
// each stage is one pool job over blocks of rows, each block's products on its own thread; with float32
// products a stage runs over all rows at once, each product one sgemm over OpenBLAS's threads. The
// attention is one job over heads and blocks of queries. Buffers are reused from pass to pass on each
// calling thread. Batch norm is folded into the depthwise convolution.

#include "platform/speaker_diarization/SortformerModel.h"

#include "tensor/kernels/Kernels.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace parlune::diarization::passes {

// Weights repacked for 8-bit products, by the parameter each stands for. Products whose weight is not
// in the table run in float32.
struct PackedTable {
    std::unordered_map<const Array*, tensor::kernels::PackedWeights> weights;
    // The query, key and value weights of one attention stacked [3n, K], by the query weight.
    std::unordered_map<const Array*, tensor::kernels::PackedWeights> stacked;
    // Every parameter that went into a packed copy.
    std::vector<const Array*> sources;
};

// Repacks every product weight of the front, the encoder, the transformer and the head whose rows are whole
// groups of 64 (8-bit levels per group; activations are rounded alike at each product). Weights may be
// held in any floating type.
PackedTable packProducts(const SortformerModel& model, const WeightSource& take = {});

// x [T, dModel] in place; pe is the relative-position table [2T − 1, dModel], projectedPositions
// (when given) that table through the block's linear_pos, as projectPositions lays it out.
void conformerBlock(const SortformerConformerBlock& block, float* x, std::int64_t T, const float* pe,
                    const PackedTable* packed = nullptr, const float* projectedPositions = nullptr);
// x [T, hidden] in place.
void transformerLayer(const TransformerLayer& layer, float* x, std::int64_t T, const PackedTable* packed = nullptr);
// hidden [T, hidden] → activities [T, speakers].
void speakerHead(const SortformerModules& head, const float* hidden, std::int64_t T, float* out,
                 const PackedTable* packed = nullptr);

// The relative positions of T frames through each block's linear_pos, transposed per head [H][D][P']
// for the attention (P' = 2T − 1 rounded up to 16, and 16 more, zero-padded): they depend on T alone,
// so a stream whose frame count stays the same from chunk to chunk computes them once.
std::vector<std::vector<float>> projectPositions(const SortformerEncoder& encoder, std::int64_t T,
                                                 const PackedTable* packed = nullptr);

// Input scaling, positions and every conformer block: x [T, dModel] in place.
void encode(const SortformerEncoder& encoder, float* x, std::int64_t T, const PackedTable* packed = nullptr,
            const std::vector<std::vector<float>>* projectedPositions = nullptr);
// Every transformer layer: x [T, hidden] in place.
void transform(const TransformerEncoder& encoder, float* x, std::int64_t T, const PackedTable* packed = nullptr);

// Feature frames [T, F] → pre-encoded frames [outputLength(T), dModel] (into `out`).
void preEncode(const SortformerSubsampling& front, const float* features, std::int64_t T, std::int64_t F, float* out,
               const PackedTable* packed = nullptr);

// Pre-encoded frames [T, dModel] → activities [T, speakers].
std::vector<float> activities(const SortformerModel& model, const float* embeddings, std::int64_t T,
                              const PackedTable* packed = nullptr,
                              const std::vector<std::vector<float>>* projectedPositions = nullptr);

} // namespace parlune::diarization::passes
