#include "platform/language_model_runtime/LanguageModel.h"

namespace parlune::language_model {

std::size_t LanguageModel::weightBytesPerToken() const
{
    std::size_t total = 0, embedding = 0;
    bool untied = false;
    for (const auto& [path, array] : weights().parameters()) {
        total += array.nbytes();
        if (path.rfind("model.embed_tokens.", 0) == 0)
            embedding += array.nbytes();
        if (path.rfind("lm_head.", 0) == 0)
            untied = true;
    }
    // With a separate output layer only one embedding row is read per token.
    return untied ? total - embedding : total;
}

} // namespace parlune::language_model
