/*
 * Builds model folders from a configuration alone: a NemotronASRModel constructed from it supplies
 * parameter paths and shapes, and seeded random arrays of those shapes are renamed to checkpoint
 * keys and written beside config.json. writeModel feeds the same quantisation settings to
 * configJson and checkpointWeights, so that the config describes the tensors next to it.
 * writeBrokenModel uses the same two functions and spoils one thing before or after writing.
 * Module-tree paths are in use up to checkpointKey, checkpoint keys after it. No state is kept
 * between calls, so equal configuration and options give equal weights.
 */
#include "tools/make-test-model/TestModelWriter.h"

#include "streaming_recognizer/NemotronASRModel.h"

#include "tensor/Layers.h"
#include "tensor/Quantized.h"
#include "tensor/Safetensors.h"

#include "core/Error.h"

#include <cmath>
#include <fstream>
#include <map>

namespace parlune::asr::testmodel {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::ArrayMap;
using tensor::DType;

namespace {

// SplitMix64: the state advances by a fixed odd step and the result is a scrambled copy of it. The
// caller keeps the state, so each array can have a stream of its own.
uint64_t splitmix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Hashes in the FNV-1a manner, xor with a byte and then multiply, with the seed mixed into the
// start value. Changing a constant here or in splitmix changes the random weights of every
// fixture.
uint64_t hashText(const std::string& s, uint64_t seed)
{
    uint64_t h = 1469598103934665603ull ^ seed;
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

// Uniform values in [centre - spread, centre + spread], the same for a given seed and path.
Array randomArray(const std::string& path, const tensor::Shape& shape, uint64_t seed, float centre, float spread)
{
    // The stream starts from path and seed only, so adding, removing or reordering parameters
    // leaves the values of the others as they were.
    uint64_t state = hashText(path, seed);
    std::vector<float> values(static_cast<size_t>(tensor::shapeSize(shape)));
    for (float& v : values) {
        // Dropping 11 bits leaves 53, as many as a double holds exactly; dividing by 2^53 gives u
        // in [0, 1). With centre 1 and spread 0.1, u = 0.25 becomes 1 + 0.1 * -0.5 = 0.95.
        const double u = static_cast<double>(splitmix(state) >> 11) * (1.0 / 9007199254740992.0);
        v = centre + spread * static_cast<float>(2.0 * u - 1.0);
    }
    return Array::fromFloats(values, shape);
}

bool endsWith(const std::string& s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Picks the value range from the parameter's last name and its rank; of the slot only the shape is
// read. The one-dimensional weight test comes first, so norm scales stay near 1 and are not drawn
// around zero.
Array initialValue(const std::string& path, const Array& slot, uint64_t seed)
{
    const tensor::Shape& shape = slot.shape();
    const std::string leaf = path.substr(path.rfind('.') + 1);
    if (leaf == "weight" && shape.size() == 1) // layer norm scale
        return randomArray(path, shape, seed, 1.0f, 0.1f);
    if (leaf == "bias")
        return randomArray(path, shape, seed, 0.0f, 0.05f);
    // The first dimension counts outputs, the product of the others the inputs feeding each one. A
    // [32, 64] weight has fan-in 64 and a spread of 1/8; a [32, 3, 3, 1] convolution has 9 and
    // 1/3. This keeps the size of sums roughly independent of layer width.
    int64_t fanIn = 1;
    for (size_t i = 1; i < shape.size(); ++i)
        fanIn *= shape[i];
    // The position biases and one-dimensional parameters have no output dimension in front, so
    // their last dimension serves as the fan-in.
    if (leaf == "posBiasU" || leaf == "posBiasV" || shape.size() < 2)
        fanIn = shape.back();
    return randomArray(path, shape, seed, 0.0f, 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(fanIn, 1))));
}

// Replaces the first match only and leaves the string alone when there is none, so checkpointKey
// can run all its renames on every key.
void replaceOnce(std::string& s, std::string_view from, std::string_view to)
{
    if (auto pos = s.find(from); pos != std::string::npos)
        s.replace(pos, from.size(), to);
}

void writeText(const fs::path& file, const std::string& text)
{
    // Binary mode matters because safetensors bytes pass through here as well as JSON.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Catches a failed open too: output to a stream that did not open leaves it in the failed
    // state.
    if (!out)
        throw Error("cannot write " + file.string());
}

// One shard gives a plain model.safetensors without an index; more give numbered files and an
// index that maps each key to its file.
void writeWeights(const fs::path& folder, const ArrayMap& weights, int shards)
{
    const tensor::Metadata metadata = {{"format", "mlx"}};
    if (shards <= 1) {
        writeText(folder / "model.safetensors", tensor::serializeSafetensors(weights, metadata));
        return;
    }
    std::vector<ArrayMap> parts(static_cast<size_t>(shards));
    nlohmann::ordered_json index;
    index["metadata"] = {{"format", "mlx"}};
    size_t i = 0;
    auto fileName = [shards](size_t part) {
        char buf[64];
        // Parts count from 0 but file names from 1: part 0 of 2 is
        // model-00001-of-00002.safetensors.
        std::snprintf(buf, sizeof buf, "model-%05zu-of-%05d.safetensors", part + 1, shards);
        return std::string(buf);
    };
    for (const auto& [key, value] : weights) {
        // Deals tensors out in turn, so neighbouring keys, such as a layer's weight and scales,
        // can land in different files and a reader has to merge the shards before pairing them.
        const size_t part = i++ % parts.size();
        parts[part].emplace(key, value);
        index["weight_map"][key] = fileName(part);
    }
    for (size_t p = 0; p < parts.size(); ++p)
        writeText(folder / fileName(p), tensor::serializeSafetensors(parts[p], metadata));
    writeText(folder / "model.safetensors.index.json", index.dump(2));
}

} // namespace

NemotronASRConfig tinyConfig()
{
    NemotronASRConfig c;
    // Must equal the encoder's featIn below, since the encoder takes these features as input.
    c.preprocessor.features = 16;
    auto& e = c.encoder;
    e.featIn = 16;
    e.nLayers = 2;
    e.dModel = 32;
    e.nHeads = 4;
    e.ffExpansionFactor = 2;
    e.subsamplingFactor = 8;
    e.subsamplingConvChannels = 32; // 32 channels × 3 bands: the output layer is a whole number of groups
    e.convKernelSize = 5;
    e.attContextSize = {{16, 3}, {16, 0}};
    e.posEmbMaxLen = 64;
    e.useBias = true;
    e.xscaling = true;
    c.prompt.numPrompts = 32;
    c.prompt.promptHidden = 32;
    c.prompt.promptDictionary = {{"en-US", 0}, {"de-DE", 1}, {"auto", 3}};
    // The 16 entries must agree with the 16 given to both decoder and joint below. The blank has
    // no entry; its class index is the vocabulary size, 16.
    c.vocabulary = {"<unk>", "▁the",         "▁NaN", "<en-US>", "s",   "▁cat", "▁Infinity", "▁a",
                    "t",     "<|nospeech|>", "▁sat", "e",       "▁on", "d",    "▁mat",      "."};
    c.decoder = {32, 2, 16, true};
    c.joint = {32, "relu", 32, 32, 16};
    c.defaultAttContextSize = {16, 3};
    c.maxSymbols = 10;
    return c;
}

NemotronASRConfig fullSizeConfig()
{
    NemotronASRConfig c;
    c.encoder.useBias = true;
    c.encoder.xscaling = true;
    c.encoder.attContextSize = {{56, 3}, {56, 0}, {56, 6}, {56, 13}};
    c.prompt.promptDictionary = {{"en-US", 0}, {"de-DE", 1}, {"fr-FR", 2}, {"auto", 101}};
    c.vocabulary.reserve(13087);
    c.vocabulary.push_back("<unk>");
    // Starts at 1 because "<unk>" holds id 0; the last piece is "▁p13086", which makes 13087
    // entries, the count passed to decoder and joint.
    for (int i = 1; i < 13087; ++i)
        c.vocabulary.push_back("▁p" + std::to_string(i));
    c.decoder = {640, 2, 13087, true};
    c.joint = {640, "relu", 1024, 640, 13087};
    c.defaultAttContextSize = {56, 13};
    c.maxSymbols = 10;
    return c;
}

std::string configJson(const NemotronASRConfig& config, const std::optional<QuantizationSettings>& quantization)
{
    nlohmann::ordered_json j = encode(config);
    if (quantization) {
        nlohmann::ordered_json q = {{"group_size", quantization->groupSize}, {"bits", quantization->bits}};
        // The key is left out when no mode is set; checkpointWeights then quantises as "affine".
        if (quantization->mode)
            q["mode"] = *quantization->mode;
        j["quantization"] = q;
        j["quantization_config"] = q;
    }
    return j.dump(2);
}

std::string checkpointKey(const std::string& parameterPath)
{
    std::string key = parameterPath;
    const std::string dw = "encoder.pre_encode.depthwise_layers.";
    const std::string pw = "encoder.pre_encode.pointwise_layers.";
    // Each stage takes three places in the checkpoint's sequence, starting at 2: stage 0 maps to
    // conv.2 (depthwise) and conv.3 (pointwise), stage 1 to conv.5 and conv.6. A parameter name
    // must follow the stage number, because the text from the next dot on is carried over.
    auto stageKey = [&](const std::string& prefix, int offset) {
        const size_t start = prefix.size();
        const size_t dot = key.find('.', start);
        const int stage = std::stoi(key.substr(start, dot - start));
        key = "encoder.pre_encode.conv." + std::to_string(2 + 3 * stage + offset) + key.substr(dot);
    };
    if (key.rfind("encoder.pre_encode.conv0.", 0) == 0)
        key = "encoder.pre_encode.conv.0." + key.substr(std::string("encoder.pre_encode.conv0.").size());
    else if (key.rfind(dw, 0) == 0)
        stageKey(dw, 0);
    else if (key.rfind(pw, 0) == 0)
        stageKey(pw, 1);
    replaceOnce(key, ".posBiasU", ".pos_bias_u");
    replaceOnce(key, ".posBiasV", ".pos_bias_v");
    replaceOnce(key, "prompt_kernel.linear0.", "prompt_kernel.0.");
    replaceOnce(key, "prompt_kernel.linear2.", "prompt_kernel.2.");
    replaceOnce(key, "joint.joint_net.", "joint.joint_net.2.");
    return key;
}

ArrayMap checkpointWeights(const NemotronASRConfig& config, const WriteOptions& options)
{
    // The module tree gives every parameter's path and shape, and which layers can be quantised.
    std::vector<std::pair<std::string, tensor::Shape>> params;
    std::map<std::string, int64_t> quantisable; // module path → input width
    {
        // The model lives only inside this block. Paths, shapes and widths are copied out, so its
        // arrays can be released before the random ones are made, which matters at full size.
        NemotronASRModel layout(config);
        for (const auto& [path, array] : layout.parameters())
            params.emplace_back(path, array.shape());
        for (const auto& [path, module] : layout.modules()) {
            if (auto* linear = dynamic_cast<const tensor::Linear*>(module))
                quantisable[path] = linear->inputDims();
            else if (auto* embedding = dynamic_cast<const tensor::Embedding*>(module))
                quantisable[path] = embedding->dims();
        }
    }

    const std::string blankRow = "decoder.prediction.embed.weight";
    const std::string jointBias = "joint.joint_net.bias";
    ArrayMap out;
    for (const auto& [path, shape] : params) {
        Array value = initialValue(path, Array::zeros(shape), options.seed);
        if (path == blankRow && config.decoder.blankAsPad) {
            // The blank's row is the padding row of the embedding: zero.
            std::vector<float> v = value.toFloats();
            // shape.back() is the length of one row, so just the last row is cleared.
            std::fill(v.end() - shape.back(), v.end(), 0.0f);
            value = Array::fromFloats(v, shape);
        }
        if (path == jointBias && options.blankBias != 0.0f) {
            std::vector<float> v = value.toFloats();
            // Tokens take classes 0 to vocabSize - 1, so the blank sits at index vocabSize. at()
            // throws if the bias has no such element.
            v.at(static_cast<size_t>(config.decoder.vocabSize)) += options.blankBias; // the blank's class
            value = Array::fromFloats(v, shape);
        }
        // The cast follows the edits above, which work on float values; quantisation below
        // therefore starts from the already rounded numbers.
        value = value.astype(options.floatType);

        const std::string modulePath = path.substr(0, path.rfind('.'));
        const bool isWeight = endsWith(path, ".weight");
        auto q = quantisable.find(modulePath);
        // Only weights of linear and embedding layers qualify, and the input width must divide
        // into groups: 96 makes three groups of 32, while 48 would stay floating. A quantised
        // layer's own bias still takes the plain path at the end of the loop.
        if (options.quantization && isWeight && q != quantisable.end() &&
            q->second % options.quantization->groupSize == 0) {
            tensor::QuantizationSettings s;
            s.groupSize = static_cast<int>(options.quantization->groupSize);
            s.bits = static_cast<int>(options.quantization->bits);
            s.mode = options.quantization->mode.value_or("affine");
            tensor::QuantizedWeights qw = tensor::quantize(value, s);
            // The rename needs the full parameter name, since patterns such as "joint.joint_net."
            // end in a dot that the bare module path lacks. The suffix is cut off again to give
            // the base shared by weight, scales and biases.
            std::string base = checkpointKey(modulePath + ".weight");
            base.resize(base.size() - std::string_view(".weight").size());
            out.insert_or_assign(base + ".weight", qw.weight);
            out.insert_or_assign(base + ".scales", qw.scales);
            // Float modes have scales but no biases, so no such key is written for them.
            if (!tensor::isFloatMode(s))
                out.insert_or_assign(base + ".biases", qw.biases);
            continue;
        }
        out.insert_or_assign(checkpointKey(path), value);
    }
    return out;
}

// Creates the folder first, as opening a file does not create its directories. Files already there
// under other names stay.
void writeModel(const fs::path& folder, const NemotronASRConfig& config, const WriteOptions& options)
{
    fs::create_directories(folder);
    writeText(folder / "config.json", configJson(config, options.quantization));
    writeWeights(folder, checkpointWeights(config, options), options.shards);
}

// Kept by hand: a new enumerator must be added here to get a folder from writeFixtureSet, and to
// variantName to get a name of its own.
std::vector<BrokenVariant> allBrokenVariants()
{
    return {BrokenVariant::missingConfig,     BrokenVariant::undecodableConfig, BrokenVariant::noWeightFiles,
            BrokenVariant::missingWeight,     BrokenVariant::unusedWeight,      BrokenVariant::wrongShape,
            BrokenVariant::corruptWeightFile, BrokenVariant::unquantisedScales};
}

std::string variantName(BrokenVariant v)
{
    switch (v) {
    case BrokenVariant::missingConfig: return "missing-config";
    case BrokenVariant::undecodableConfig: return "undecodable-config";
    case BrokenVariant::noWeightFiles: return "no-weight-files";
    case BrokenVariant::missingWeight: return "missing-weight";
    case BrokenVariant::unusedWeight: return "unused-weight";
    case BrokenVariant::wrongShape: return "wrong-shape";
    case BrokenVariant::corruptWeightFile: return "corrupt-weight-file";
    case BrokenVariant::unquantisedScales: return "unquantised-scales";
    }
    return "unknown";
}

// Starts from a complete float32 model. Cases that leave out or damage a file do their own writing
// and return; those that only change the weights or the JSON break out to the shared writing at
// the end.
void writeBrokenModel(const fs::path& folder, BrokenVariant variant, uint64_t seed)
{
    const NemotronASRConfig config = tinyConfig();
    WriteOptions options;
    options.seed = seed;
    fs::create_directories(folder);
    ArrayMap weights = checkpointWeights(config, options);
    std::string json = configJson(config, std::nullopt);

    switch (variant) {
    case BrokenVariant::missingConfig: writeWeights(folder, weights, 1); return;
    case BrokenVariant::undecodableConfig: {
        nlohmann::ordered_json j = encode(config);
        j.erase("joint");
        writeText(folder / "config.json", j.dump(2));
        writeWeights(folder, weights, 1);
        return;
    }
    case BrokenVariant::noWeightFiles: writeText(folder / "config.json", json); return;
    // Weights are already under checkpoint keys here. Erasing an absent key does nothing, so this
    // name has to follow any change to the parameter names.
    case BrokenVariant::missingWeight: weights.erase("decoder.prediction.dec_rnn.lstm.1.Wh"); break;
    case BrokenVariant::unusedWeight:
        weights.insert_or_assign("encoder.layers.0.self_attn.linear_extra.weight", Array::zeros({4}));
        break;
    case BrokenVariant::wrongShape:
        // numClasses leaves out the blank, so this bias is one element short: 16 instead of 17.
        weights.insert_or_assign("joint.joint_net.2.bias", Array::zeros({config.joint.numClasses}));
        break;
    case BrokenVariant::corruptWeightFile: {
        writeText(folder / "config.json", json);
        writeWeights(folder, weights, 1);
        const fs::path file = folder / "model.safetensors";
        // The cut comes after a full write because half the size is known only then.
        fs::resize_file(file, fs::file_size(file) / 2);
        return;
    }
    case BrokenVariant::unquantisedScales: {
        options.quantization = QuantizationSettings{32, 8, std::nullopt};
        // The first set of weights is floating, so it is made again with quantisation; only then
        // are there scales for the edited config to contradict.
        weights = checkpointWeights(config, options);
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(configJson(config, options.quantization));
        // Switches off one layer in the settings while its tensors remain quantised.
        j["quantization"]["joint.enc"] = false;
        json = j.dump(2);
        break;
    }
    }
    writeText(folder / "config.json", json);
    writeWeights(folder, weights, 1);
}

// Each folder comes from the same configuration and seed 1, so they differ only in storage or in
// the one defect: "two-shards" holds the tensors of "float32", dealt over two files.
void writeFixtureSet(const fs::path& root)
{
    const NemotronASRConfig config = tinyConfig();
    WriteOptions f32;
    writeModel(root / "float32", config, f32);
    WriteOptions bf16;
    bf16.floatType = DType::bfloat16;
    writeModel(root / "bfloat16", config, bf16);
    WriteOptions q8;
    q8.floatType = DType::bfloat16;
    // Groups of 32 suit the tiny width of 32; with 64, the 32-wide layers would fail the
    // whole-groups test (32 % 64 is 32) and stay floating.
    q8.quantization = QuantizationSettings{32, 8, std::nullopt};
    writeModel(root / "q8", config, q8);
    WriteOptions sharded;
    sharded.shards = 2;
    writeModel(root / "two-shards", config, sharded);
    for (BrokenVariant v : allBrokenVariants())
        writeBrokenModel(root / ("broken-" + variantName(v)), v);
}

} // namespace parlune::asr::testmodel
