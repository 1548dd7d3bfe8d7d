#pragma once

// Shared by the recognizer tests: the private folder a suite writes its model folders into, and the
// token ids of a result in the order they were recognised.

#include "streaming_recognizer/AlignedResult.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

} // namespace parlune::asr::tests
