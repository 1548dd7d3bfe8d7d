/*
 * Converts the translation model size to and from its stored case name through the shared enum
 * helpers.
 */
#include "Parlune/models/LocalTranslationModel.h"

namespace parlune::models {

std::string_view toString(LocalTranslationModel model)
{
    return rawValue(model);
}

std::optional<LocalTranslationModel> translationModelFromString(std::string_view text)
{
    return enumFromRawValue<LocalTranslationModel>(text);
}

} // namespace parlune::models
