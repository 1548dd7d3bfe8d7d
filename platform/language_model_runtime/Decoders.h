#pragma once

// The decoder architectures, created with placeholder weights that the factory then loads.

#include "platform/language_model_runtime/LanguageModel.h"

#include <memory>

namespace parlune::language_model::detail {

std::unique_ptr<LanguageModel> makeGemma3(const ModelConfig& config);
std::unique_ptr<LanguageModel> makeQwen35(const ModelConfig& config);

// A module that only groups children under a key.
class Group : public tensor::Module {
public:
    using Module::registerModule;
    using Module::registerModules;
    using Module::registerParameter;
};

} // namespace parlune::language_model::detail
