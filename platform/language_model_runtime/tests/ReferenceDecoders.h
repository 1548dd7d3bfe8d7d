#pragma once

// Straightforward float64 forms of the two decoders, computed over the whole sequence at once from
// the files of a model folder, for comparison with the runtime.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace parlune::language_model::testing {

using Matrix = std::vector<std::vector<double>>; // [token][feature]

struct ReferenceOptions {
    bool slidingWindow = true; // false ignores the window (to show a test depends on it)
};

// Logits of every position, [tokens][vocab].
Matrix referenceLogits(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens,
                       const ReferenceOptions& options = {});

double maxAbsDifference(const Matrix& a, const std::vector<float>& b);

} // namespace parlune::language_model::testing
