/*
 * Gives the MLX size enumeration its two name conversions, both delegated to the generic enum
 * helpers.
 */
#include "Parlune/models/MLXTranslationModel.h"

namespace parlune::models {

std::string_view toString(MLXTranslationModel model)
{
    return rawValue(model);
}

std::optional<MLXTranslationModel> translationModelFromString(std::string_view text)
{
    return enumFromRawValue<MLXTranslationModel>(text);
}

} // namespace parlune::models
