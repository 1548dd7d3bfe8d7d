#pragma once

// An independent float64 form of the speaker network, written from its definition and reading the
// checkpoint's own key names, for the tests to hold the float32 implementation against.

#include "platform/speaker_diarization/SortformerConfig.h"

#include "tensor/Module.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace parlune::diarization::reference {

// Row-major [rows, cols] doubles.
struct Matrix {
    std::int64_t rows = 0, cols = 0;
    std::vector<double> v;
    Matrix() = default;
    Matrix(std::int64_t r, std::int64_t c) : rows(r), cols(c), v(static_cast<std::size_t>(r * c), 0.0) {}
    double& at(std::int64_t r, std::int64_t c) { return v[static_cast<std::size_t>(r * cols + c)]; }
    double at(std::int64_t r, std::int64_t c) const { return v[static_cast<std::size_t>(r * cols + c)]; }
};

class Network {
public:
    Network(const SortformerConfig& config, const tensor::ArrayMap& checkpoint);

    // Log-mel frames [floor(n / hop), features] of a whole signal.
    Matrix logMel(const std::vector<float>& samples) const;
    // The striding front over feature frames [T, features] → [frames, d].
    Matrix preEncode(const Matrix& features) const;
    Matrix conformerBlock(int layer, const Matrix& x) const; // x already scaled
    Matrix transformerLayer(int layer, const Matrix& x) const;
    Matrix head(const Matrix& hidden) const; // sigmoids [n, speakers]
    // Encoder (scaling, blocks), projection, transformer, head over pre-encoded frames [n, d].
    Matrix activities(const Matrix& embeddings) const;
    // Every frame's pre-encoded embedding / activities of a whole signal (its valid feature frames,
    // normalised over the whole signal when the configuration asks).
    Matrix embeddings(const std::vector<float>& samples) const;
    Matrix wholePass(const std::vector<float>& samples) const;

private:
    const std::vector<double>& w(const std::string& key) const;
    Matrix linear(const Matrix& x, const std::string& prefix, bool bias = true) const;
    Matrix layerNorm(const Matrix& x, const std::string& prefix) const;

    SortformerConfig m_config;
    std::map<std::string, std::vector<double>> m_weights;
};

} // namespace parlune::diarization::reference
