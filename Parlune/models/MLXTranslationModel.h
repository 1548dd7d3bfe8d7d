#pragma once

#include <optional>
#include <string_view>

namespace parlune::models {

// The size of the local translation model, in the order of its cases. Stored in preferences under
// the case names.
enum class MLXTranslationModel { compact4B, quality12B };

std::string_view toString(MLXTranslationModel model);
std::optional<MLXTranslationModel> translationModelFromString(std::string_view text);

} // namespace parlune::models
