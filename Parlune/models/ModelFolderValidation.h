#pragma once

// Structural checks of a model folder: small JSON files read whole (bounded), and of each weights
// file only the header, which must tile the data region exactly. Nothing is thrown or logged; a
// failed check means "incomplete".

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace parlune::models {

inline constexpr std::uintmax_t maxModelJsonBytes = 100000000;

// A JSON object from a file of 1 to 100,000,000 bytes, or nothing. With sanitizeNonFiniteNumbers
// the texts "-Infinity", "Infinity" and "NaN" become null before parsing (the speech model's
// configuration carries such tokens).
std::optional<nlohmann::json> readModelConfig(const std::filesystem::path& file, bool sanitizeNonFiniteNumbers);

// True when the safetensors header is intact and its tensors cover the data region with no gap,
// no overlap and nothing left over, and the data region is not empty.
bool safetensorsIsComplete(const std::filesystem::path& file);

} // namespace parlune::models
