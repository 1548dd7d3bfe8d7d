#include "Parlune/models/MLXTranslationModel.h"

#include <array>
#include <utility>

namespace parlune::models {
namespace {

constexpr std::array<std::pair<MLXTranslationModel, std::string_view>, 2> names{{
    {MLXTranslationModel::compact4B, "compact4B"},
    {MLXTranslationModel::quality12B, "quality12B"},
}};

} // namespace

std::string_view toString(MLXTranslationModel model)
{
    for (const auto& [value, name] : names) {
        if (value == model)
            return name;
    }
    return "compact4B";
}

std::optional<MLXTranslationModel> translationModelFromString(std::string_view text)
{
    for (const auto& [value, name] : names) {
        if (name == text)
            return value;
    }
    return std::nullopt;
}

} // namespace parlune::models
