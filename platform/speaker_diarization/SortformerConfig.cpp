/*
 * Turns config.json into a SortformerConfig and back. parseSortformerConfig parses the text and
 * hands it to decodeSortformerConfig, which starts from the struct's defaults and reads four
 * sections in turn through Section, overwriting a field just where its key is present. The order
 * matters, because later sections are checked against widths read earlier. The first value that
 * does not fit throws ConfigDecodingError, so a caller gets a whole configuration or none. encode
 * writes the same keys, with the network's fixed choices as literals.
 */
#include "platform/speaker_diarization/SortformerConfig.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace parlune::diarization {

using asr::ConfigDecodingError;
using json = nlohmann::json;

namespace {

// Reads optional keys of one object, naming the full key path in every refusal.
class Section {
public:
    // Keeps a pointer into the parent, so the parent must outlive the Section. An optional section
    // that is absent or null leaves m_object null; find then returns null for each key, and the
    // fields keep their defaults.
    Section(const json& parent, const std::string& key, bool required) : m_path(key)
    {
        auto it = parent.find(key);
        if (it == parent.end() || it->is_null()) {
            if (required)
                throw ConfigDecodingError(key, "required key is missing");
            return;
        }
        if (!it->is_object())
            throw ConfigDecodingError(key, "expected an object");
        m_object = &*it;
    }

    // Leaves out untouched when the key is absent or null. Both bounds are inclusive. A float with
    // no fraction counts as an integer: 8.0 is read as 8, while 8.5 is refused.
    void integer(const char* key, std::int64_t& out, std::int64_t lo, std::int64_t hi) const
    {
        const json* v = find(key);
        if (!v)
            return;
        if (!v->is_number_integer() && !(v->is_number_float() && std::floor(v->get<double>()) == v->get<double>()))
            throw ConfigDecodingError(path(key), "expected an integer");
        // The range check comes before the conversion, because casting a double such as 1e300 to
        // std::int64_t would be undefined.
        const double d = v->get<double>();
        if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
            throw ConfigDecodingError(path(key), "must lie from " + std::to_string(lo) + " to " + std::to_string(hi));
        out = v->is_number_integer() ? v->get<std::int64_t>() : static_cast<std::int64_t>(d);
    }
    void number(const char* key, float& out, double lo, double hi) const
    {
        const json* v = find(key);
        if (!v)
            return;
        if (!v->is_number())
            throw ConfigDecodingError(path(key), "expected a number");
        const double d = v->get<double>();
        // Written as a negated "inside" test so that a NaN, which fails both comparisons, would be
        // refused too.
        if (!(d >= lo && d <= hi))
            throw ConfigDecodingError(path(key), "must lie from " + std::to_string(lo) + " to " + std::to_string(hi));
        out = static_cast<float>(d);
    }
    void boolean(const char* key, bool& out) const
    {
        if (const json* v = find(key)) {
            if (!v->is_boolean())
                throw ConfigDecodingError(path(key), "expected a Boolean");
            out = v->get<bool>();
        }
    }
    void text(const char* key, std::string& out) const
    {
        if (const json* v = find(key)) {
            if (!v->is_string())
                throw ConfigDecodingError(path(key), "expected text");
            out = v->get<std::string>();
        }
    }
    // A text key that, when present, must hold one of the values the network computes.
    void expectText(const char* key, std::initializer_list<const char*> accepted) const
    {
        std::string value;
        // An absent key is accepted here; without this return the empty value would be compared
        // with the list and refused.
        if (!find(key))
            return;
        text(key, value);
        for (const char* a : accepted)
            if (value == a)
                return;
        throw ConfigDecodingError(path(key), "\"" + value + "\" is not supported");
    }
    // The value starts as the accepted one, so an absent key passes; boolean() refuses a value of
    // another type.
    void expectBoolean(const char* key, bool accepted) const
    {
        bool value = accepted;
        boolean(key, value);
        if (value != accepted)
            throw ConfigDecodingError(path(key),
                                      std::string("only ") + (accepted ? "true" : "false") + " is supported");
    }
    // An explicit null counts as an absent key, so it selects the default and does not raise a
    // type error.
    const json* find(const char* key) const
    {
        if (!m_object)
            return nullptr;
        auto it = m_object->find(key);
        return it == m_object->end() || it->is_null() ? nullptr : &*it;
    }
    std::string path(const char* key) const { return m_path + "." + key; }

private:
    std::string m_path;
    const json* m_object = nullptr;
};

// Upper bound of 16384 for the layer widths and channel counts; the transformer's inner size may
// reach four times that, 65536.
constexpr std::int64_t kWidth = 1 << 14;

} // namespace

// Works on a lowered copy. The cast to unsigned char is needed because std::tolower is undefined
// for a negative char.
bool normalizesPerFeature(const asr::NemotronASRPreprocessConfig& preprocessor)
{
    std::string value = preprocessor.normalize;
    for (char& ch : value)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return value == "per_feature";
}

SortformerConfig decodeSortformerConfig(const json& j)
{
    // The key path is empty because the root itself is at fault and there is no key to name.
    if (!j.is_object())
        throw ConfigDecodingError("", "expected an object");
    auto type = j.find("model_type");
    if (type == j.end() || !type->is_string() || type->get<std::string>() != "sortformer")
        throw ConfigDecodingError("model_type", "must be the text \"sortformer\"");

    SortformerConfig c;
    {
        const Section s(j, "preprocessor", false);
        auto& p = c.preprocessor;
        s.integer("sample_rate", p.sampleRate, 16000, 16000); // the speech runtime feeds 16 kHz
        s.integer("features", p.features, 1, 4096);
        s.integer("n_fft", p.nFft, 2, 1 << 16);
        if (p.nFft % 2 != 0)
            throw ConfigDecodingError("preprocessor.n_fft", "must be even");
        s.number("window_size", p.windowSize, 1e-4, 1.0);
        s.number("window_stride", p.windowStride, 1e-4, 1.0);
        s.text("window", p.window);
        s.number("preemph", p.preemph, 0.0, 1.0);
        s.number("log_zero_guard_value", p.logZeroGuardValue, 0.0, 1.0);
        // No normalisation, or each band by its statistics ("per_feature"), in any letter case.
        s.text("normalize", p.normalize);
        // Just the copy is lowered: p.normalize keeps the file's spelling, which encode writes
        // back, and normalizesPerFeature lowers it again when asked.
        std::string lowered = p.normalize;
        for (char& ch : lowered)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lowered != "na" && lowered != "none" && lowered != "per_feature")
            throw ConfigDecodingError("preprocessor.normalize", "\"" + p.normalize + "\" is not supported");
        // The file's pad_to goes to featurePadTo, and the front-end record's own padTo is set to 0
        // whatever the file says.
        s.integer("pad_to", c.featurePadTo, 0, 1024);
        p.padTo = 0;
        // Checked last, once the sample rate, window, stride and n_fft are all known.
        // SortformerModel divides sample counts by the hop length, so a hop of 0 must not get
        // through.
        if (p.winLength() > p.nFft || p.hopLength() < 1)
            throw ConfigDecodingError("preprocessor.window_size",
                                      "the window must fit n_fft and the hop be a sample or more");
    }
    {
        // The section itself must be present, though each key inside it may be left out.
        const Section s(j, "fc_encoder_config", true);
        auto& e = c.encoder;
        s.integer("feat_in", e.featIn, 1, 4096);
        s.integer("n_layers", e.nLayers, 1, 256);
        s.integer("d_model", e.dModel, 1, kWidth);
        // The upper bound is the d_model just read, so these two lines must keep their order. The
        // default 512 with 8 heads gives 64 values per head.
        s.integer("n_heads", e.nHeads, 1, e.dModel);
        if (e.dModel % e.nHeads != 0)
            throw ConfigDecodingError("fc_encoder_config.n_heads", "must divide d_model");
        s.integer("ff_expansion_factor", e.ffExpansionFactor, 1, 64);
        s.integer("subsampling_factor", e.subsamplingFactor, 2, 64);
        // A power of two shares no bit with its predecessor: 8 & 7 is 0 and passes, 12 & 11 is 8
        // and is refused. SortformerSubsampling builds log2(factor) halving stages, so for 12 it
        // would round to 4 stages and reduce by 16.
        if ((e.subsamplingFactor & (e.subsamplingFactor - 1)) != 0)
            throw ConfigDecodingError("fc_encoder_config.subsampling_factor", "must be a power of two");
        s.integer("subsampling_conv_channels", e.subsamplingConvChannels, 1, kWidth);
        s.integer("conv_kernel_size", e.convKernelSize, 1, 255);
        // SortformerConvolution pads (k - 1) / 2 frames on each side. A kernel of 9 pads 4 and
        // keeps the frame count; a kernel of 8 would pad 3 and lose a frame.
        if (e.convKernelSize % 2 == 0)
            throw ConfigDecodingError("fc_encoder_config.conv_kernel_size", "must be odd (symmetric padding)");
        s.boolean("xscaling", e.xscaling);
        s.boolean("use_bias", e.useBias);
        s.integer("pos_emb_max_len", e.posEmbMaxLen, 1, 1 << 20);
        // These keys choose network variants, of which one each is built. Nothing is stored for
        // them, and encode writes the same values as constants.
        s.expectText("subsampling", {"dw_striding"});
        s.expectText("conv_norm_type", {"batch_norm"});
        s.expectText("self_attention_model", {"rel_pos"});
        s.expectBoolean("causal_downsampling", false);
        // Runs whether or not either key was given, so a file that sets just one of the two is
        // compared with the default of the other.
        if (c.encoder.featIn != c.preprocessor.features)
            throw ConfigDecodingError("fc_encoder_config.feat_in", "must equal preprocessor.features");
    }
    {
        const Section s(j, "tf_encoder_config", true);
        auto& t = c.transformer;
        s.integer("num_layers", t.numLayers, 1, 256);
        s.integer("hidden_size", t.hiddenSize, 1, kWidth);
        s.integer("inner_size", t.innerSize, 1, 4 * kWidth);
        // As with the encoder, hidden_size must be read first, since it bounds the head count. The
        // default 192 with 8 heads gives 24 values per head.
        s.integer("num_attention_heads", t.numAttentionHeads, 1, t.hiddenSize);
        if (t.hiddenSize % t.numAttentionHeads != 0)
            throw ConfigDecodingError("tf_encoder_config.num_attention_heads", "must divide hidden_size");
        s.expectText("hidden_act", {"relu"});
        s.expectBoolean("pre_ln", false);
    }
    {
        const Section s(j, "sortformer_modules", false);
        auto& m = c.cache;
        s.integer("num_spks", m.speakers, 1, 64);
        // Both locals start at the widths already decoded, so an absent key agrees by itself. They
        // serve the comparison below and are not stored.
        std::int64_t width = c.encoder.dModel, hidden = c.transformer.hiddenSize;
        s.integer("fc_d_model", width, 1, kWidth);
        s.integer("tf_d_model", hidden, 1, kWidth);
        if (width != c.encoder.dModel)
            throw ConfigDecodingError("sortformer_modules.fc_d_model", "must equal fc_encoder_config.d_model");
        if (hidden != c.transformer.hiddenSize)
            throw ConfigDecodingError("sortformer_modules.tf_d_model", "must equal tf_encoder_config.hidden_size");
        s.integer("spkcache_len", m.cacheLength, 1, 1 << 16);
        // A length of 0 is allowed here and is the default, whereas the cache length and the
        // update period must be at least 1.
        s.integer("fifo_len", m.fifoLength, 0, 1 << 16);
        s.integer("spkcache_update_period", m.updatePeriod, 1, 1 << 16);
        s.integer("spkcache_sil_frames_per_spk", m.silenceFramesPerSpeaker, 0, 1 << 10);
        s.number("pred_score_threshold", m.predScoreThreshold, 1e-6, 0.5);
        s.number("scores_boost_latest", m.scoresBoostLatest, 0.0, 100.0);
        s.number("sil_threshold", m.silenceThreshold, 0.0, 64.0);
        s.number("strong_boost_rate", m.strongBoostRate, 0.0, 16.0);
        s.number("weak_boost_rate", m.weakBoostRate, 0.0, 16.0);
        s.number("min_pos_scores_rate", m.minPositiveScoresRate, 0.0, 16.0);
    }
    return c;
}

// Parses with exceptions turned off, so malformed or empty text gives a discarded value and is
// reported as ConfigDecodingError like any other refusal, not as the JSON library's own exception.
SortformerConfig parseSortformerConfig(std::string_view jsonText)
{
    json j = json::parse(jsonText, nullptr, false);
    if (j.is_discarded())
        throw ConfigDecodingError("", "config.json is not JSON");
    return decodeSortformerConfig(j);
}

// The ordered JSON type keeps the keys in the order written here. The step settings chunkLength,
// leftContext and rightContext are left out, as the decoder does not read them either.
nlohmann::ordered_json encode(const SortformerConfig& c)
{
    nlohmann::ordered_json j;
    j["model_type"] = "sortformer";
    const auto& p = c.preprocessor;
    // A braced list whose elements are all pairs that begin with a string becomes a JSON object,
    // so each entry must stay a pair; one odd entry would turn the whole section into an array.
    j["preprocessor"] = {{"sample_rate", p.sampleRate},
                         {"features", p.features},
                         {"n_fft", p.nFft},
                         {"window_size", p.windowSize},
                         {"window_stride", p.windowStride},
                         {"window", p.window},
                         {"preemph", p.preemph},
                         {"normalize", p.normalize},
                         {"pad_to", c.featurePadTo},
                         {"log_zero_guard_value", p.logZeroGuardValue}};
    const auto& e = c.encoder;
    j["fc_encoder_config"] = {{"feat_in", e.featIn},
                              {"n_layers", e.nLayers},
                              {"d_model", e.dModel},
                              {"n_heads", e.nHeads},
                              {"ff_expansion_factor", e.ffExpansionFactor},
                              {"subsampling", "dw_striding"},
                              {"subsampling_factor", e.subsamplingFactor},
                              {"subsampling_conv_channels", e.subsamplingConvChannels},
                              {"causal_downsampling", false},
                              {"conv_kernel_size", e.convKernelSize},
                              {"conv_norm_type", "batch_norm"},
                              {"self_attention_model", "rel_pos"},
                              {"xscaling", e.xscaling},
                              {"use_bias", e.useBias},
                              {"pos_emb_max_len", e.posEmbMaxLen}};
    const auto& t = c.transformer;
    j["tf_encoder_config"] = {{"num_layers", t.numLayers}, {"hidden_size", t.hiddenSize},
                              {"inner_size", t.innerSize}, {"num_attention_heads", t.numAttentionHeads},
                              {"hidden_act", "relu"},      {"pre_ln", false}};
    const auto& m = c.cache;
    // The two widths are taken from the encoder and the transformer, so the equality that the
    // decoder demands holds by construction.
    j["sortformer_modules"] = {{"num_spks", m.speakers},
                               {"fc_d_model", e.dModel},
                               {"tf_d_model", t.hiddenSize},
                               {"spkcache_len", m.cacheLength},
                               {"fifo_len", m.fifoLength},
                               {"spkcache_update_period", m.updatePeriod},
                               {"spkcache_sil_frames_per_spk", m.silenceFramesPerSpeaker},
                               {"pred_score_threshold", m.predScoreThreshold},
                               {"scores_boost_latest", m.scoresBoostLatest},
                               {"sil_threshold", m.silenceThreshold},
                               {"strong_boost_rate", m.strongBoostRate},
                               {"weak_boost_rate", m.weakBoostRate},
                               {"min_pos_scores_rate", m.minPositiveScoresRate}};
    return j;
}

} // namespace parlune::diarization
