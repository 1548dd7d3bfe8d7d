/*
 * Builds the speech model from its configuration and fills it from a model folder. loadModel
 * parses config.json, constructs the modules, renames the checkpoint keys to the module tree's
 * paths, swaps in quantized layers where the files hold them, and then updates and casts the
 * parameters. The constructor runs validate before it creates a module, so a bad size is refused
 * before memory is spent on it. At run time applyLanguagePrompt mixes a language choice into the
 * encoder frames, and transducerStep hands out a shared decoding helper guarded by a mutex.
 */
#include "streaming_recognizer/NemotronASRModel.h"

#include "streaming_recognizer/LogMelFrontEnd.h"
#include "streaming_recognizer/detail/TransducerStep.h"

#include "tensor/Safetensors.h"

#include "core/AtomicFile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace parlune::asr {

namespace fs = std::filesystem;
using tensor::DType;

// The input is an encoder frame followed by a one-hot prompt part, and the output has the model
// width again. The registered names must stay equal to those sanitizeWeightKey writes for
// "prompt_kernel.0." and "prompt_kernel.2.", or the strict update finds no match. The activation
// between the layers is applied by applyLanguagePrompt.
NemotronASRPromptKernel::NemotronASRPromptKernel(int64_t modelWidth, int64_t prompts, int64_t promptHidden)
{
    linear0 = std::make_shared<tensor::Linear>(modelWidth + prompts, promptHidden, true);
    linear2 = std::make_shared<tensor::Linear>(promptHidden, modelWidth, true);
    registerModule("linear0", linear0);
    registerModule("linear2", linear2);
}

NemoPredictConfig makePredictConfig(const NemotronASRConfig& c)
{
    NemoPredictConfig p;
    p.blankAsPad = c.decoder.blankAsPad;
    p.vocabSize = c.decoder.vocabSize;
    p.prednet = {c.decoder.predHidden, c.decoder.predRnnLayers, std::nullopt};
    return p;
}

// Copies the joint section as it stands. Its widths must already agree with the encoder and the
// prediction network, which validate has checked by the time the constructor calls this.
NemoJointConfig makeJointConfig(const NemotronASRConfig& c)
{
    NemoJointConfig j;
    j.numClasses = c.joint.numClasses;
    j.vocabulary = c.vocabulary;
    j.jointnet = {c.joint.jointHidden, c.joint.activation, c.joint.encoderHidden, c.joint.predHidden};
    j.numExtraOutputs = 0;
    return j;
}

// Checks run from single sections to relations between them and end with an estimate of the total
// size. The first failure throws, so later checks may rely on earlier ones: the size formula needs
// every factor to be in range.
void NemotronASRModel::validate(const NemotronASRConfig& c)
{
    auto require = [](bool ok, const std::string& key, const std::string& reason) {
        if (!ok)
            throw ConfigDecodingError(key, reason);
    };
    auto within = [&](int64_t v, int64_t lo, int64_t hi, const std::string& key) {
        require(v >= lo && v <= hi, key, "must lie from " + std::to_string(lo) + " to " + std::to_string(hi));
    };
    constexpr int64_t width = NemotronASRConformer::maxModelWidth;

    const NemotronASRPreprocessConfig& p = c.preprocessor;
    checkLogMelSettings(p);
    within(p.features, 1, NemotronASRConformer::maxFeatureBands, "preprocessor.features");

    NemotronASRConformer::validate(c.encoder);
    require(c.encoder.featIn == p.features, "encoder.feat_in",
            "must equal preprocessor.features (" + std::to_string(p.features) + ")");
    // −1 is let through because the streaming code reads a negative left context as unlimited.
    for (const int64_t v : c.defaultAttContextSize)
        within(v, -1, NemotronASRConformer::maxContextFrames, "default_att_context_size");

    within(c.prompt.numPrompts, 0, width, "prompt.num_prompts");
    within(c.prompt.promptHidden, 1, width, "prompt.prompt_hidden");
    within(c.decoder.predHidden, 1, width, "decoder.pred_hidden");
    within(c.decoder.predRnnLayers, 1, 64, "decoder.pred_rnn_layers");
    // Token identifiers pass through 32-bit integers; the blank is the one after the vocabulary.
    within(c.decoder.vocabSize, 1, 1 << 24, "decoder.vocab_size");
    within(c.joint.jointHidden, 1, width, "joint.joint_hidden");
    require(c.joint.encoderHidden == c.encoder.dModel, "joint.encoder_hidden",
            "must equal encoder.d_model (" + std::to_string(c.encoder.dModel) + ")");
    require(c.joint.predHidden == c.decoder.predHidden, "joint.pred_hidden",
            "must equal decoder.pred_hidden (" + std::to_string(c.decoder.predHidden) + ")");
    // Every class the joint network picks is fed back to the prediction network's embedding.
    require(c.joint.numClasses == c.decoder.vocabSize, "joint.num_classes",
            "must equal decoder.vocab_size (" + std::to_string(c.decoder.vocabSize) + ")");

    // The parameters the modules are built with, counted in doubles (every factor is bounded above).
    const auto& e = c.encoder;
    const double d = static_cast<double>(e.dModel), ff = d * static_cast<double>(e.ffExpansionFactor);
    const double block = 4 * d * ff + 5 * d * d + 3 * d * d + d * static_cast<double>(e.convKernelSize) + 20 * d;
    const double channels = static_cast<double>(e.subsamplingConvChannels);
    // The base-2 logarithm gives the number of halving stages, for example 3 for a subsampling
    // factor of 8.
    const double front = 9 * channels * std::log2(static_cast<double>(e.subsamplingFactor)) + channels * channels * 10 +
                         channels * (static_cast<double>(e.featIn) + 1) * d;
    const double pred = static_cast<double>(c.decoder.predHidden), hidden = static_cast<double>(c.joint.jointHidden);
    const double prompt =
        (d + static_cast<double>(c.prompt.numPrompts) + d) * static_cast<double>(c.prompt.promptHidden);
    // The extra 1 beside the vocabulary and class counts is the blank token.
    const double transducer = (static_cast<double>(c.decoder.vocabSize) + 1) * pred +
                              8 * pred * pred * static_cast<double>(c.decoder.predRnnLayers) + (pred + d) * hidden +
                              hidden * (static_cast<double>(c.joint.numClasses) + 1);
    // Relative offsets run from −(n − 1) to n − 1, which makes 2n − 1 rows: 9 for a maximum length
    // of 5.
    const double positions = (2 * static_cast<double>(e.posEmbMaxLen) - 1) * d;
    const double total = block * static_cast<double>(e.nLayers) + front + prompt + transducer + positions;
    // The key is empty because the total comes from many settings together and no single one is to
    // blame.
    require(total <= maxParameters, "",
            "the modules would hold about " + std::to_string(static_cast<int64_t>(total)) +
                " parameters, more than 2^31");
}

NemotronASRModel::NemotronASRModel(const NemotronASRConfig& c)
    : config(c), preprocessConfig(c.preprocessor), encoderConfig(c.encoder), vocabulary(c.vocabulary),
      promptDictionary(c.prompt.promptDictionary), numPrompts(c.prompt.numPrompts), blankTokenID(c.decoder.vocabSize),
      defaultLanguage(c.defaultLanguage), defaultAttContextSize(c.defaultAttContextSize), maxSymbols(c.maxSymbols)
{
    // Must stay ahead of the module constructors, which allocate by these sizes. The members above
    // are plain copies of the configuration and may be made first.
    validate(c);
    encoder = std::make_shared<NemotronASRConformer>(c.encoder);
    prompt_kernel =
        std::make_shared<NemotronASRPromptKernel>(c.encoder.dModel, c.prompt.numPrompts, c.prompt.promptHidden);
    decoder = std::make_shared<NemoPredictNetwork>(makePredictConfig(c));
    joint = std::make_shared<NemoJointNetwork>(makeJointConfig(c));
    registerModule("encoder", encoder);
    registerModule("prompt_kernel", prompt_kernel);
    registerModule("decoder", decoder);
    registerModule("joint", joint);
}

// A language that is given but not in the dictionary is treated like one that is absent: both end
// at the default language's entry. The result comes straight from the configuration and is not
// checked against numPrompts here.
int64_t NemotronASRModel::promptIndex(const std::optional<std::string>& language) const
{
    const std::string& key = language ? *language : defaultLanguage;
    if (auto it = promptDictionary.find(key); it != promptDictionary.end())
        return it->second;
    if (auto it = promptDictionary.find(defaultLanguage); it != promptDictionary.end())
        return it->second;
    return 0;
}

// Appends the same one-hot language vector to each frame of each batch item, then runs the two
// layers with a ReLU between them. The joined width is the model width plus numPrompts, which is
// what linear0 was built for.
Array NemotronASRModel::applyLanguagePrompt(const Array& x, const std::optional<std::string>& language) const
{
    const int64_t B = x.dim(0), T = x.dim(1);
    const int64_t p = promptIndex(language);
    if (p < std::numeric_limits<int32_t>::min() || p > std::numeric_limits<int32_t>::max())
        throw Error("prompt index " + std::to_string(p) + " does not fit a 32-bit integer");
    // An index outside [0, numPrompts) selects no slot at all: the one-hot part stays zero.
    std::vector<float> oneHot(static_cast<size_t>(B * T * numPrompts), 0.0f);
    // Row r starts at r * numPrompts. With one batch item, two frames, four prompts and p = 1, the
    // ones land at positions 1 and 5 of the eight values.
    if (p >= 0 && p < numPrompts)
        for (int64_t r = 0; r < B * T; ++r)
            oneHot[static_cast<size_t>(r * numPrompts + p)] = 1.0f;
    Array hot = Array::fromFloats(oneHot, {B, T, numPrompts}, x.dtype());
    Array joined = tensor::concatenate({x, hot}, -1);
    return prompt_kernel->linear2->forward(tensor::relu(prompt_kernel->linear0->forward(joined)));
}

// The lock covers both the check and the rebuild, so sessions calling at once share one object. A
// cached step is reused only while it still matches the present decoder and joint network;
// otherwise it is dropped and built anew. Callers that hold the old one keep it alive through
// their own pointer.
std::shared_ptr<const detail::NemoTransducerStep> NemotronASRModel::transducerStep() const
{
    std::lock_guard lock(m_stepMutex);
    if (m_step && m_step->madeFrom(*decoder, *joint))
        return m_step;
    // Cleared first, so that networks without a supported form give null and not a step made from
    // earlier weights.
    m_step.reset();
    if (detail::NemoTransducerStep::supports(*decoder, *joint))
        m_step = std::make_shared<const detail::NemoTransducerStep>(*decoder, *joint);
    return m_step;
}

// ---- weight keys ------------------------------------------------------------------------------------

namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. `from` must not be empty, since an empty pattern matches everywhere.
void replaceAll(std::string& s, std::string_view from, std::string_view to)
{
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// Accepts a part only if the whole of it is a number: "3" and "+3" give 3, while "3a", an empty
// part and a value too large for long long give nothing. The plus sign is removed by hand because
// std::from_chars rejects it.
std::optional<long long> parseIndex(const std::string& part)
{
    std::string_view v = part;
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    if (v.empty())
        return std::nullopt;
    long long n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || ptr != v.data() + v.size())
        return std::nullopt;
    return n;
}

} // namespace

// Plain text replacements come first, then the numbered front layers are mapped by position. Keys
// that match no rule are returned unchanged, as are keys already in the module tree's form, so
// applying the function twice does no harm.
std::optional<std::string> sanitizeWeightKey(std::string_view input)
{
    std::string key(input);
    replaceAll(key, "joint.joint_net.2.", "joint.joint_net.");
    replaceAll(key, ".pos_bias_u", ".posBiasU");
    replaceAll(key, ".pos_bias_v", ".posBiasV");
    replaceAll(key, "prompt_kernel.0.", "prompt_kernel.linear0.");
    replaceAll(key, "prompt_kernel.2.", "prompt_kernel.linear2.");

    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    // More than four parts are needed so that something, such as "weight", remains after the layer
    // number.
    if (parts.size() > 4 && parts[0] == "encoder" && parts[1] == "pre_encode" && parts[2] == "conv") {
        if (auto n = parseIndex(parts[3])) {
            std::string rest;
            for (size_t i = 4; i < parts.size(); ++i)
                rest += (i > 4 ? "." : "") + parts[i];
            const long long N = *n;
            if (N == 0)
                return "encoder.pre_encode.conv0." + rest;
            // From slot 2 on, the list repeats in threes: depthwise, pointwise, activation. Slot 5
            // gives stage (5 − 2) / 3 = 1 with remainder 0, so "encoder.pre_encode.conv.5.weight"
            // becomes "encoder.pre_encode.depthwise_layers.1.weight"; slot 6 is the pointwise
            // layer of the same stage and slot 7 is dropped. Slot 1 and negative numbers match no
            // case and leave the key as it is.
            if (N >= 2) {
                const long long stage = (N - 2) / 3;
                switch ((N - 2) % 3) {
                case 0: return "encoder.pre_encode.depthwise_layers." + std::to_string(stage) + "." + rest;
                case 1: return "encoder.pre_encode.pointwise_layers." + std::to_string(stage) + "." + rest;
                default: return std::nullopt; // an activation slot of the checkpoint's layer list
                }
            }
        }
    }
    return key;
}

tensor::ArrayMap sanitizeWeights(const tensor::ArrayMap& weights)
{
    tensor::ArrayMap out;
    // If two keys map to the same name, the one visited later replaces the earlier.
    for (const auto& [key, value] : weights)
        if (auto k = sanitizeWeightKey(key))
            out.insert_or_assign(*k, value);
    return out;
}

std::vector<fs::path> weightFiles(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        throw ModelFolderError("cannot list the model folder " + folder.string() + ": " + ec.message());
    for (const fs::directory_entry& entry : it) {
        const fs::path& p = entry.path();
        const std::string name = p.filename().string();
        // Hidden files (editor or download leftovers such as "._model.safetensors") are not weights.
        if (name.empty() || name.front() == '.' || p.extension() != ".safetensors")
            continue;
        std::error_code statError;
        // With an error code the test returns false on failure, so a link whose target is gone is
        // skipped and does not throw.
        if (!fs::is_regular_file(entry.path(), statError)) // follows the symbolic links of hub caches
            continue;
        files.push_back(p);
    }
    // Directory order is unspecified; sorting makes the order in which files are loaded
    // repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::shared_ptr<NemotronASRModel> NemotronASRModel::loadModel(const fs::path& folder, DType dtype)
{
    // A missing or unreadable file surfaces as the file-system error, naming the path.
    const std::string text = sanitizeConfigData(readFile(folder / "config.json"));

    const NemotronASRConfig config = parseNemotronASRConfig(text);
    const NemotronASRQuantizationConfig quantization = parseQuantizationConfig(text);

    // The constructor validates the configuration, so an unusable one is refused before the weight
    // files are opened.
    auto model = std::make_shared<NemotronASRModel>(config);
    tensor::ArrayMap weights = sanitizeWeights(tensor::loadSafetensors(weightFiles(folder)));
    // Out of the file mapping into huge pages: every streaming step reads all the weights.
    tensor::copyIntoHugePages(weights);

    // Layers must be swapped before the update, because a quantized layer has scales that the
    // strict update needs a place for.
    if (quantization.perLayerQuantization) {
        const PerLayerQuantization& plq = *quantization.perLayerQuantization;
        tensor::quantize(
            *model,
            [&](const std::string& path, const tensor::Module&) -> std::optional<tensor::QuantizationSettings> {
                // The files decide: a layer stored without scales stays dense even if the
                // configuration lists quantization settings for it.
                if (!weights.contains(path + ".scales"))
                    return std::nullopt;
                auto settings = plq.settingsFor(path);
                if (!settings)
                    return std::nullopt;
                tensor::QuantizationSettings s;
                s.groupSize = static_cast<int>(settings->groupSize);
                s.bits = static_cast<int>(settings->bits);
                s.mode = settings->mode.value_or("affine");
                return s;
            },
            false);
    }

    // Strict checking makes a mismatch between the files and the module tree an error at load
    // time. The cast comes afterwards so that it acts on the loaded values.
    model->update(weights, tensor::Module::UpdateCheck::strict);
    model->computeDType = dtype;
    model->castParameters(dtype);
    model->setTraining(false);
    return model;
}

} // namespace parlune::asr
