#pragma once

#include <optional>
#include <string_view>

#include "Parlune/settings/SettingsTypes.h"

namespace parlune::models {

// The size of the local translation model: the one enumeration the preference store keeps under
// "mlxTranslationModel", so a stored choice goes into the model catalogue as it is.
using parlune::LocalTranslationModel;

// The stored case name, and the case stored as exactly that name.
std::string_view toString(LocalTranslationModel model);
std::optional<LocalTranslationModel> translationModelFromString(std::string_view text);

} // namespace parlune::models
