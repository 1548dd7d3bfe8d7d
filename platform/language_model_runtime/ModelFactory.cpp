#include "platform/language_model_runtime/ModelFactory.h"

#include "platform/language_model_runtime/Decoders.h"
#include "tensor/Layers.h"
#include "tensor/Safetensors.h"

#include <algorithm>

namespace parlune::language_model {

using tensor::Array;
using tensor::ArrayMap;

namespace {

std::unique_ptr<LanguageModel> makeModel(const ModelConfig& config, const std::string& filePrefix)
{
    std::unique_ptr<LanguageModel> model =
        config.family == ModelFamily::gemma3 ? detail::makeGemma3(config) : detail::makeQwen35(config);
    tensor::quantize(
        model->weights(),
        [&](const std::string& path, const tensor::Module& m) -> std::optional<tensor::QuantizationSettings> {
            std::int64_t inputs = 0;
            if (const auto* l = dynamic_cast<const tensor::Linear*>(&m))
                inputs = l->inputDims();
            else if (const auto* e = dynamic_cast<const tensor::Embedding*>(&m))
                inputs = e->dims();
            return config.quantizationFor(path, filePrefix, inputs);
        },
        false);
    return model;
}

bool sameKind(tensor::DType a, tensor::DType b)
{
    return tensor::isFloating(a) == tensor::isFloating(b);
}

bool startsWith(const std::string& s, std::string_view prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::unique_ptr<LanguageModel> createModel(const ModelConfig& config, const ArrayMap& weights,
                                           const std::string& filePrefix, QuantizedSource source)
{
    std::unique_ptr<LanguageModel> model = makeModel(config, filePrefix);
    ArrayMap expected = model->weights().parameterMap();
    ArrayMap checked;
    for (const auto& [key, want] : expected) {
        auto it = weights.find(key);
        if (it == weights.end())
            throw ModelLoadError(ModelLoadErrorKind::missingWeight,
                                 "the model files lack the tensor \"" + filePrefix + key + "\"");
        Array have = it->second;
        // Depthwise convolution weights [C, K, 1] may be stored with their unit input axis squeezed
        // away, or in the source layout [C, 1, K], which has the same order in memory.
        if (have.shape() != want.shape() && want.ndim() == 3 && want.dim(2) == 1 && have.dim(0) == want.dim(0) &&
            ((have.ndim() == 2 && have.dim(1) == want.dim(1)) ||
             (have.ndim() == 3 && have.dim(1) == 1 && have.dim(2) == want.dim(1))))
            have = have.reshape(want.shape());
        if (have.shape() != want.shape() || !sameKind(have.dtype(), want.dtype()))
            throw ModelLoadError(ModelLoadErrorKind::wrongShape,
                                 "the tensor \"" + filePrefix + key + "\" is " +
                                     std::string(tensor::dtypeName(have.dtype())) + " " +
                                     tensor::shapeString(have.shape()) + " but the configuration implies " +
                                     std::string(tensor::isFloating(want.dtype()) ? "a floating" : "a packed") + " " +
                                     tensor::shapeString(want.shape()));
        checked.emplace(key, std::move(have));
    }
    for (const auto& [key, array] : weights)
        if (!expected.count(key))
            throw ModelLoadError(ModelLoadErrorKind::unexpectedWeight,
                                 "the tensor \"" + filePrefix + key + "\" belongs to no parameter of this model");
    expected.clear();
    // Prompts multiply many rows at once over a repacked copy of each quantised matrix: made here,
    // its cost stays off the first prompt. Released, the copy holds the matrix alone: each matrix is
    // taken out of the file mapping by itself, packed and let go, so that loading holds little more
    // than one copy of the weights at any time.
    if (source == QuantizedSource::release)
        for (const auto& [path, module] : model->weights().modules()) {
            // The token embedding too: its look-ups read the packed rows, and as the output layer it
            // is read at every token like any other matrix.
            auto* q = dynamic_cast<tensor::QuantizedLinear*>(module);
            auto* e = dynamic_cast<tensor::QuantizedEmbedding*>(module);
            if (!(q && q->packable()) && !(e && e->packable()))
                continue;
            ArrayMap own;
            for (const char* name : {".weight", ".scales", ".biases"})
                own.insert(checked.extract(path + name));
            tensor::copyIntoHugePages(own);
            // The path is passed in: clang 14 cannot capture a structured binding.
            auto packAlone = [&own](auto& layer, const std::string& name) {
                layer.weight = own.at(name + ".weight");
                layer.scales = own.at(name + ".scales");
                layer.biases = own.at(name + ".biases");
                own.clear();
                layer.packAlone();
            };
            if (q)
                packAlone(*q, path);
            else
                packAlone(*e, path);
        }
    // The rest out of the file mapping into huge pages: generation streams every weight once per token.
    tensor::copyIntoHugePages(checked);
    model->weights().update(checked, tensor::Module::UpdateCheck::namesOnly);
    checked.clear();
    if (source == QuantizedSource::keep)
        for (const auto& [path, module] : model->weights().modules())
            if (const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(module))
                q->preparePacked();
    return model;
}

ArrayMap expectedWeights(const ModelConfig& config)
{
    return makeModel(config, "")->weights().parameterMap();
}

bool ModelContext::isEndOfSequence(TokenId id) const
{
    return std::find(eosTokenIds.begin(), eosTokenIds.end(), id) != eosTokenIds.end();
}

std::size_t ModelContext::countTokens(std::string_view text) const
{
    return tokenizer.encode(text).size();
}

ModelContext loadModelContext(const ModelConfiguration& configuration)
{
    namespace fs = std::filesystem;
    const fs::path& folder = configuration.directory;
    ModelConfig config = ModelConfig::load(folder);

    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".safetensors")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty())
        throw ModelLoadError(ModelLoadErrorKind::missingFile,
                             "the model folder has no .safetensors files: " + folder.string());
    const ArrayMap all = tensor::loadSafetensors(files);

    // The source checkpoints of the multimodal models keep the text decoder under
    // "model.language_model."; only converted folders are read.
    for (const auto& [key, array] : all)
        if (startsWith(key, "model.language_model."))
            throw ModelLoadError(ModelLoadErrorKind::unsupportedModel,
                                 "the model files are in the source layout (\"" + key +
                                     "\"), which is not supported: use a converted model folder");

    const std::string multimodal = "language_model.";
    const bool nested =
        std::any_of(all.begin(), all.end(), [&](const auto& kv) { return startsWith(kv.first, multimodal); });
    const std::string prefix = nested ? multimodal : "";
    ArrayMap text;
    for (const auto& [key, array] : all) {
        if (!startsWith(key, prefix))
            continue; // vision tower, projector, …
        std::string k = key.substr(prefix.size());
        if (startsWith(k, "model.") || startsWith(k, "lm_head."))
            text.emplace(std::move(k), array);
    }
    // Without an output layer in the files the embedding serves as one, whatever the config says;
    // with one (for Gemma 3, a converter's copy of the embedding) it is the output layer.
    config.tieWordEmbeddings = !text.count("lm_head.weight");
    if (config.family == ModelFamily::qwen3_5) {
        // Converters add the one to these norm weights exactly once, when they turn a source
        // checkpoint's convolution weights [C, 1, K] into [C, K, 1]; weights still in the source
        // shape mean the norms are still zero-centred.
        config.normWeightsAddOne = std::any_of(text.begin(), text.end(), [](const auto& kv) {
            const Array& a = kv.second;
            const std::string suffix = ".linear_attn.conv1d.weight";
            return kv.first.size() > suffix.size() &&
                   kv.first.compare(kv.first.size() - suffix.size(), suffix.size(), suffix) == 0 && a.ndim() == 3 &&
                   a.dim(1) == 1 && a.dim(2) > 1;
        });
    }
    if (configuration.normWeightsAddOne)
        config.normWeightsAddOne = *configuration.normWeightsAddOne;

    std::shared_ptr<const LanguageModel> model = createModel(config, text, prefix);
    Tokenizer tokenizer = Tokenizer::load(folder);

    std::vector<TokenId> eos = config.eosTokenIds;
    if (auto id = tokenizer.eosTokenId())
        eos.push_back(*id);
    for (const auto& token : configuration.extraEOSTokens) {
        auto id = tokenizer.tokenToId(token);
        if (!id)
            throw ModelLoadError(ModelLoadErrorKind::invalidTokens, "the tokenizer has no token \"" + token + "\"");
        eos.push_back(*id);
    }
    std::sort(eos.begin(), eos.end());
    eos.erase(std::unique(eos.begin(), eos.end()), eos.end());
    return ModelContext{std::move(model), std::move(tokenizer), std::move(config), std::move(eos)};
}

} // namespace parlune::language_model
