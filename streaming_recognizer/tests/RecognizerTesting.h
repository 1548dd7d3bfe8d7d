#pragma once

// Shared by the recognizer tests: the private folder a suite writes its model folders into, the
// token ids of a result in the order they were recognised, and reproducible random values.

#include "streaming_recognizer/AlignedResult.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace parlune::asr::tests {

// A fresh folder "<prefix>-XXXXXX" under the temporary directory.
inline std::filesystem::path makeSuiteFolder(const std::string& prefix)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a temporary folder from " + tmpl);
    return tmpl;
}

inline void removeSuiteFolder(const std::filesystem::path& folder)
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

inline std::vector<int64_t> ids(const NemoAlignedResult& r)
{
    std::vector<int64_t> out;
    for (const auto& s : r.sentences())
        for (const auto& tok : s.tokens())
            out.push_back(tok.id);
    return out;
}

// n values uniform in [-0.5, 0.5) from `seed`.
inline std::vector<float> randomValues(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

} // namespace parlune::asr::tests
