#include "platform/language_model_runtime/LanguageModel.h"

#include "tensor/Layers.h"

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
    // Matrices whose packed copy holds them alone are read from it.
    for (const auto& [path, module] : weights().modules()) {
        if (const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(module); q && q->packedAlone())
            total += q->packedBytes();
        if (const auto* e = dynamic_cast<const tensor::QuantizedEmbedding*>(module); e && e->packedAlone()) {
            total += e->packedBytes();
            if (path == "model.embed_tokens")
                embedding += e->packedBytes();
        }
    }
    // With a separate output layer only one embedding row is read per token.
    return untied ? total - embedding : total;
}

} // namespace parlune::language_model
