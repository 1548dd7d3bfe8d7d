#pragma once

// Writes tiny seeded language-model folders in the layout of the real multimodal 4-bit checkpoints:
// config.json with a text_config and a quantisation section, the text decoder under
// "language_model." in two safetensors files beside vision and other non-text tensors, quantised
// linears and embedding with bfloat16 scales, and tokenizer.json / tokenizer_config.json with a
// chat template. Broken variants drop or reshape chosen tensors.

#include "tensor/Array.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace parlune::test_models {

// How the Qwen 3.5 weights are laid out.
enum class QwenLayout {
    converted,     // as converters write it: conv1d [C, K, 1], norm weights with the one added
    sourceWeights, // unconverted weights: conv1d [C, 1, K], zero-centred norms (same values otherwise)
    sourceKeys,    // the source checkpoint's key names, "model.language_model.…"
};

struct FixtureOptions {
    std::uint64_t seed = 7;
    std::set<std::string> omit;                   // full file keys left out
    std::map<std::string, tensor::Shape> reshape; // full file keys written with another shape (zeros)
    std::map<std::string, tensor::Shape> add;     // further full file keys (bfloat16 zeros)
    // Gemma 3: a "language_model.lm_head" holding a quantised copy of the embedding, as the
    // multimodal converter writes it.
    bool outputLayer = false;
    // Gemma 3: a text_config that lists only the keys differing from the Gemma 3 text defaults, as
    // multimodal configurations do; the fixture then has the default 8 query / 4 key-value heads of
    // 256 and 6 layers (the sixth global).
    bool sparseConfig = false;
    QwenLayout qwenLayout = QwenLayout::converted;
    // Qwen 3.5: the width of the DeltaNet value heads (128 is the 4B model's, whose state rows the
    // AVX-512 step takes in eight vectors).
    int qwenValueHeadDim = 32;
    // Gemma 3: the tokenizer files of this folder (tokenizer.json, tokenizer_config.json) instead of
    // the tiny tokenizer, with the vocabulary widened to cover every id they use.
    std::optional<std::filesystem::path> tokenizerFolder;
};

// Gemma 3: hidden 64, 3 layers (sliding, global, sliding; window 4), 4 query / 2 key-value heads of
// 32, MLP 128, vocabulary 320, 4-bit groups of 32.
void writeTinyGemma3(const std::filesystem::path& folder, const FixtureOptions& options = {});

// Qwen 3.5: hidden 64, 4 layers (3 Gated DeltaNet, then full attention), 4 query / 2 key-value heads
// of 32 with a quarter rotated, DeltaNet 2 key heads of 32 and 4 value heads (of 32 unless the
// options say otherwise), MLP 128, vocabulary
// 320, 4-bit groups of 32 except in_proj_a/in_proj_b of layer 0 (8-bit groups of 64). Norm weights
// lie near 1, as the converters store them.
void writeTinyQwen35(const std::filesystem::path& folder, const FixtureOptions& options = {});

} // namespace parlune::test_models
