/*
 * Converts the recognizer's configuration between JSON and typed records, and reads the
 * quantisation settings under their own, more lenient rules. Each record has one fields() list
 * that pairs JSON keys with members. A Decoder walks that list to pull values through the read()
 * overloads, and an Encoder walks the same list to push them through written(). Nested records
 * recurse through decodeAt and encodeRecord, while the key path grows along the way so that an
 * error can name its exact place. Text holding bare NaN or Infinity has to go through
 * sanitizeConfigData before it is parsed.
 */
#include "streaming_recognizer/NemotronASRConfig.h"

#include "core/Text.h"

#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>

namespace parlune::asr {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string describe(const std::string& keyPath, const std::string& reason)
{
    // An empty path stands for the document as a whole, so the message then names no key.
    if (keyPath.empty())
        return "model configuration: " + reason;
    return "model configuration: key \"" + keyPath + "\": " + reason;
}

// At the top level the key stands alone: "" and "decoder" give "decoder", and joining
// "pred_hidden" to that gives "decoder.pred_hidden".
std::string join(const std::string& path, const std::string& key)
{
    return path.empty() ? key : path + "." + key;
}

const char* typeName(const json& v)
{
    return v.type_name();
}

// Accepts each JSON number form that holds an exact integer in the int64_t range and throws for
// everything else. 13 and 13.0 both give 13, while 13.5, "13" and null are refused.
int64_t asInteger(const json& v, const std::string& path)
{
    // nlohmann's is_number_integer() is also true for unsigned values, so those are excluded here
    // and get their own range check below.
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw ConfigDecodingError(path, "the number does not fit a 64-bit integer");
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // A number written as 13.0 still names an exact integer.
        if (std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<int64_t>(d);
        // Reached for a whole number outside the bounds tested above. Those bounds sit just under
        // 2^63 (about 9.223e18), so the cast from double cannot overflow. 1e19 ends here with the
        // range message, not the fractional one.
        if (std::floor(d) == d)
            throw ConfigDecodingError(path, "the number does not fit a 64-bit integer");
        throw ConfigDecodingError(path, "expected an integer, found a fractional number");
    }
    throw ConfigDecodingError(path, std::string("expected an integer, found ") + typeName(v));
}

float asFloat(const json& v, const std::string& path)
{
    if (!v.is_number())
        throw ConfigDecodingError(path, std::string("expected a number, found ") + typeName(v));
    const double d = v.get<double>();
    // Converting a finite double beyond the float range is undefined behaviour, so it is refused
    // before the cast: 1e39 throws.
    if (std::isfinite(d) && std::abs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        throw ConfigDecodingError(path, "the number does not fit a 32-bit float");
    return static_cast<float>(d);
}

// Numbers are not taken as Booleans: 0 and 1 throw.
bool asBool(const json& v, const std::string& path)
{
    if (!v.is_boolean())
        throw ConfigDecodingError(path, std::string("expected a Boolean, found ") + typeName(v));
    return v.get<bool>();
}

std::string asText(const json& v, const std::string& path)
{
    if (!v.is_string())
        throw ConfigDecodingError(path, std::string("expected text, found ") + typeName(v));
    return v.get<std::string>();
}

// Elements carry their index in the path, so a bad second entry of "a" is reported as "a[1]". One
// bad element fails the whole array.
std::vector<int64_t> asIntegerArray(const json& v, const std::string& path)
{
    if (!v.is_array())
        throw ConfigDecodingError(path, std::string("expected an array, found ") + typeName(v));
    std::vector<int64_t> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out.push_back(asInteger(v[i], path + "[" + std::to_string(i) + "]"));
    return out;
}

// One JSON object of the file, with where it sits for error messages.
class ObjectReader {
public:
    // Keeps a pointer to the caller's JSON value, not a copy, so that value must outlive the
    // reader. The path is stored before the type check because the error needs it.
    ObjectReader(const json& value, std::string path) : m_path(std::move(path))
    {
        if (!value.is_object())
            throw ConfigDecodingError(m_path, std::string("expected an object, found ") + typeName(value));
        m_object = &value;
    }

    // The value of an optional key; absent and null both count as missing.
    const json* optional(const std::string& key) const
    {
        // The returned pointer refers into the JSON object and holds as long as that object does.
        auto it = m_object->find(key);
        if (it == m_object->end() || it->is_null())
            return nullptr;
        return &*it;
    }

    const json& required(const std::string& key) const
    {
        const json* v = optional(key);
        if (!v) {
            // optional() folds absent and null into one result, so the key is looked up again to
            // tell the two apart in the message.
            bool present = m_object->contains(key);
            throw ConfigDecodingError(pathOf(key), present ? "required value is null" : "required key is missing");
        }
        return *v;
    }

    std::string pathOf(const std::string& key) const { return join(m_path, key); }

private:
    const json* m_object = nullptr;
    std::string m_path;
};

// Takes the word "causal" in any letter case, or an array read as left and right context. Missing
// entries count as 0: [] gives (0, 0) and [4] gives (4, 0). Entries after the second must still be
// integers but are otherwise ignored, so [4, 2, 9] gives (4, 2).
NemotronASRConvContextSize convContextAt(const json& j, const std::string& path)
{
    if (j.is_string()) {
        std::string s = j.get<std::string>();
        std::string lower;
        // The loop variable is unsigned because std::tolower is undefined for negative values
        // other than EOF, which a plain char can yield for bytes above 127.
        for (unsigned char ch : s)
            lower.push_back(static_cast<char>(std::tolower(ch)));
        if (lower == "causal")
            return NemotronASRConvContextSize::causal();
        throw ConfigDecodingError(path, "expected \"causal\" or an array of integers, found the text \"" + s + "\"");
    }
    if (!j.is_array())
        throw ConfigDecodingError(path,
                                  std::string("expected \"causal\" or an array of integers, found ") + typeName(j));
    std::vector<int64_t> v = asIntegerArray(j, path);
    if (v.empty())
        return NemotronASRConvContextSize::explicitSize(0, 0);
    if (v.size() == 1)
        return NemotronASRConvContextSize::explicitSize(v[0], 0);
    return NemotronASRConvContextSize::explicitSize(v[0], v[1]);
}

// A key of a record. An optional key that is absent or null leaves the field at its default; a
// required one must be there. Optional fields (std::optional) are written only when they hold a value.
struct Key {
    // Deliberately not explicit: the field lists pass a bare literal and it converts to an
    // optional key. Only the pointer is kept, so the name must outlive the Key, as a string
    // literal does.
    Key(const char* k) : name(k) {}
    const char* name;
    bool required = false;
};

// Marks a key whose absence must be an error. The flag matters to the Decoder alone; the Encoder
// writes the field the same way with or without it.
Key required(const char* name)
{
    Key k(name);
    k.required = true;
    return k;
}

// `T` is `Record` or `const Record`: one list serves reading into a record and writing one out.
template <typename T, typename Record>
concept RecordOf = std::same_as<std::remove_const_t<T>, Record>;

// The keys of each record in file order, each with its field. The one list drives decoding and
// encoding (`f` is a Decoder or an Encoder), so the two cannot drift apart.

void fields(RecordOf<NemotronASRPreprocessConfig> auto& c, auto& f)
{
    // Every key here is optional, so an empty object decodes to the record's defaults. The order
    // of the calls is the order of the keys on output.
    f("sample_rate", c.sampleRate);
    f("features", c.features);
    f("n_fft", c.nFft);
    f("window_size", c.windowSize);
    f("window_stride", c.windowStride);
    f("window", c.window);
    f("preemph", c.preemph);
    f("dither", c.dither);
    f("normalize", c.normalize);
    f("log_zero_guard_value", c.logZeroGuardValue);
    f("pad_to", c.padTo);
    f("pad_value", c.padValue);
}

void fields(RecordOf<NemotronASRConformerConfig> auto& c, auto& f)
{
    f("feat_in", c.featIn);
    f("n_layers", c.nLayers);
    f("d_model", c.dModel);
    f("n_heads", c.nHeads);
    f("ff_expansion_factor", c.ffExpansionFactor);
    f("subsampling_factor", c.subsamplingFactor);
    f("subsampling_conv_channels", c.subsamplingConvChannels);
    f("conv_kernel_size", c.convKernelSize);
    f("causal_downsampling", c.causalDownsampling);
    // The field's type selects the read() and written() overloads, so this key accepts and
    // produces either "causal" or an array.
    f("conv_context_size", c.convContextSize);
    f("conv_norm_type", c.convNormType);
    f("self_attention_model", c.selfAttentionModel);
    f("att_context_style", c.attContextStyle);
    f("att_context_size", c.attContextSize);
    f("pos_emb_max_len", c.posEmbMaxLen);
    f("use_bias", c.useBias);
    f("xscaling", c.xscaling);
}

void fields(RecordOf<NemotronASRPromptConfig> auto& c, auto& f)
{
    f("num_prompts", c.numPrompts);
    f("prompt_hidden", c.promptHidden);
    f("prompt_dictionary", c.promptDictionary);
}

// All four keys are required: the zeros in the struct are not usable settings, so a missing key
// throws where an optional one would quietly leave a zero.
void fields(RecordOf<NemotronASRPredictConfig> auto& c, auto& f)
{
    f(required("pred_hidden"), c.predHidden);
    f(required("pred_rnn_layers"), c.predRnnLayers);
    f(required("vocab_size"), c.vocabSize);
    f(required("blank_as_pad"), c.blankAsPad);
}

void fields(RecordOf<NemotronASRJointConfig> auto& c, auto& f)
{
    f(required("joint_hidden"), c.jointHidden);
    f(required("activation"), c.activation);
    f(required("encoder_hidden"), c.encoderHidden);
    f(required("pred_hidden"), c.predHidden);
    f(required("num_classes"), c.numClasses);
}

// The nested records recurse with their key added to the path. Without "preprocessor", "encoder"
// or "prompt" the whole sub-record keeps its defaults, while "decoder" and "joint" must be present
// because they hold required keys themselves.
void fields(RecordOf<NemotronASRConfig> auto& c, auto& f)
{
    f("model_type", c.modelType);
    f("target", c.target);
    f("preprocessor", c.preprocessor);
    f("encoder", c.encoder);
    f("prompt", c.prompt);
    f(required("decoder"), c.decoder);
    f(required("joint"), c.joint);
    f("vocabulary", c.vocabulary);
    f("default_language", c.defaultLanguage);
    f("default_att_context_size", c.defaultAttContextSize);
    // A std::optional member: left out of the output when empty, so absence survives a round trip.
    f("max_symbols", c.maxSymbols);
}

void fields(RecordOf<NemoPredictNetworkConfig> auto& c, auto& f)
{
    f(required("pred_hidden"), c.predHidden);
    f(required("pred_rnn_layers"), c.predRnnLayers);
    f("rnn_hidden_size", c.rnnHiddenSize);
}

void fields(RecordOf<NemoPredictConfig> auto& c, auto& f)
{
    f(required("blank_as_pad"), c.blankAsPad);
    f(required("vocab_size"), c.vocabSize);
    f(required("prednet"), c.prednet);
}

void fields(RecordOf<NemoJointNetworkConfig> auto& c, auto& f)
{
    f(required("joint_hidden"), c.jointHidden);
    f(required("activation"), c.activation);
    f(required("encoder_hidden"), c.encoderHidden);
    f(required("pred_hidden"), c.predHidden);
}

void fields(RecordOf<NemoJointConfig> auto& c, auto& f)
{
    f(required("num_classes"), c.numClasses);
    f(required("vocabulary"), c.vocabulary);
    f(required("jointnet"), c.jointnet);
    f("num_extra_outputs", c.numExtraOutputs);
}

// True for the types that have a fields() overload. The int merely fills the visitor's place: the
// overloads return void, so the check resolves the call without instantiating a body, where
// calling an int would not compile. A new record's overload must be declared above this point,
// since lookup from here would not find a later one in the unnamed namespace.
template <typename T>
concept Record = requires(T& c, int& f)
{
    fields(c, f);
};

// Declared ahead of its definition because the two are mutually recursive: read() for a nested
// record calls decodeAt, which gets back to read() through the Decoder.
template <Record T>
T decodeAt(const json& j, const std::string& path);

// One value of a field read from the file, `path` naming it in errors.
void read(const json& v, const std::string& path, int64_t& out)
{
    out = asInteger(v, path);
}
void read(const json& v, const std::string& path, float& out)
{
    out = asFloat(v, path);
}
void read(const json& v, const std::string& path, bool& out)
{
    out = asBool(v, path);
}
void read(const json& v, const std::string& path, std::string& out)
{
    out = asText(v, path);
}
// Null never arrives here from a Decoder, which treats it as missing, so an empty optional means
// that the key was absent or null.
void read(const json& v, const std::string& path, std::optional<int64_t>& out)
{
    out = asInteger(v, path);
}
void read(const json& v, const std::string& path, std::vector<int64_t>& out)
{
    out = asIntegerArray(v, path);
}
void read(const json& v, const std::string& path, std::vector<std::vector<int64_t>>& out)
{
    if (!v.is_array())
        throw ConfigDecodingError(path, std::string("expected an array, found ") + typeName(v));
    // The field may already hold its default, such as {{56, 13}}, and the file's list has to
    // replace it, not extend it.
    out.clear();
    for (size_t i = 0; i < v.size(); ++i)
        out.push_back(asIntegerArray(v[i], path + "[" + std::to_string(i) + "]"));
}
void read(const json& v, const std::string& path, std::vector<std::string>& out)
{
    if (!v.is_array())
        throw ConfigDecodingError(path, std::string("expected an array, found ") + typeName(v));
    out.clear();
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out.push_back(asText(v[i], path + "[" + std::to_string(i) + "]"));
}
// Adds to the map without clearing it, which relies on decodeAt starting from a fresh record whose
// dictionary is empty. A bad entry is reported under its own key, as in "prompt_dictionary.en".
void read(const json& v, const std::string& path, std::map<std::string, int64_t>& out)
{
    if (!v.is_object())
        throw ConfigDecodingError(path, std::string("expected an object, found ") + typeName(v));
    for (auto it = v.begin(); it != v.end(); ++it)
        out[it.key()] = asInteger(it.value(), join(path, it.key()));
}
void read(const json& v, const std::string& path, NemotronASRConvContextSize& out)
{
    out = convContextAt(v, path);
}
// Picked for nested records by the Record constraint; the plain overloads above serve the other
// field types.
template <Record T>
void read(const json& v, const std::string& path, T& out)
{
    out = decodeAt<T>(v, path);
}

// The visitor that fields() calls once per key when reading. It refers to an ObjectReader owned by
// decodeAt and must not outlive it.
class Decoder {
public:
    explicit Decoder(const ObjectReader& object) : m_object(object) {}

    template <typename T>
    void operator()(Key key, T& field)
    {
        // required() throws when there is no value, so a null pointer below can only mean an
        // optional key, whose field then keeps its default.
        const json* v = key.required ? &m_object.required(key.name) : m_object.optional(key.name);
        if (v)
            read(*v, m_object.pathOf(key.name), field);
    }

private:
    const ObjectReader& m_object;
};

// Default construction sets the defaults first and the visitor then overwrites what the file
// supplies. Keys that are not in the list are ignored without an error.
template <Record T>
T decodeAt(const json& j, const std::string& path)
{
    ObjectReader object(j, path);
    Decoder decoder(object);
    T c;
    fields(c, decoder);
    return c;
}

// Floats are written with the shortest decimal that reads back as the same float (0.025, not
// 0.02500000037252903).
ordered_json floatValue(float f)
{
    // JSON has no form for infinity or NaN. Null is written instead, and on reading back it counts
    // as missing, so an optional field returns to its default.
    if (!std::isfinite(f))
        return nullptr;
    char buf[64];
    // to_chars writes no terminating zero, so the text ends at res.ptr. Parsing it as a double
    // makes the library print the short decimal and not the widened float.
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    return std::stod(std::string(buf, res.ptr));
}

// Declared early for the same reason as decodeAt: written() and encodeRecord call each other for
// nested records.
template <Record T>
ordered_json encodeRecord(const T& c);

ordered_json written(float f)
{
    return floatValue(f);
}
ordered_json written(const std::map<std::string, int64_t>& dictionary)
{
    // Starting from an explicit object makes an empty dictionary come out as {} and not null.
    // Entries follow the map's sorted key order, not their order in the file.
    ordered_json j = ordered_json::object();
    for (const auto& [k, v] : dictionary)
        j[k] = v;
    return j;
}
ordered_json written(const NemotronASRConvContextSize& c)
{
    return encode(c);
}
// A record matches this template and the unconstrained one below; the constraint makes this one
// win.
template <Record T>
ordered_json written(const T& c)
{
    return encodeRecord(c);
}
template <typename T>
ordered_json written(const T& v)
{
    return v;
}

// The writing counterpart of Decoder. It fills an ordered_json, which keeps insertion order, so
// keys appear in the order of the fields() list.
class Encoder {
public:
    explicit Encoder(ordered_json& out) : m_out(out) {}

    template <typename T>
    void operator()(Key key, const T& field)
    {
        m_out[key.name] = written(field);
    }
    // More specialised than the overload above, so optional members land here and an empty one
    // leaves no key behind.
    template <typename T>
    void operator()(Key key, const std::optional<T>& field)
    {
        if (field)
            m_out[key.name] = written(*field);
    }

private:
    ordered_json& m_out;
};

// The record is const here, which is why the field lists accept both T and const T. The JSON value
// starts as null and becomes an object with the first key written.
template <Record T>
ordered_json encodeRecord(const T& c)
{
    ordered_json j;
    Encoder encoder(j);
    fields(c, encoder);
    return j;
}

json parseJson(std::string_view text)
{
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) { // a syntax error, or a number past the range of a double
        throw ConfigDecodingError("", std::string("not valid JSON (") + e.what() + ")");
    }
}

// An integer value, also when written as 64.0; nothing for any other value.
std::optional<int64_t> integral(const json& v)
{
    // Borrows asInteger's rules, so 64.0 passes and 64.5 does not. The path is left empty because
    // the error is dropped.
    try {
        return asInteger(v, "");
    } catch (const ConfigDecodingError&) {
        return std::nullopt;
    }
}

// {"group_size": g, "bits": b} read as two required integers; nothing when either is missing or
// of another type.
std::optional<std::pair<int64_t, int64_t>> groupAndBits(const json& v)
{
    if (!v.is_object())
        return std::nullopt;
    auto gs = v.find("group_size");
    auto bits = v.find("bits");
    if (gs == v.end() || bits == v.end())
        return std::nullopt;
    auto g = integral(*gs), b = integral(*bits);
    if (!g || !b)
        return std::nullopt;
    return std::make_pair(*g, *b);
}

// Returns nothing if any part is unusable, including a mode that is not text or not in the known
// list. A null mode counts as absent, and other keys in the object are ignored.
std::optional<QuantizationSettings> settingsObject(const json& v)
{
    auto gb = groupAndBits(v);
    if (!gb)
        return std::nullopt;
    QuantizationSettings s;
    s.groupSize = gb->first;
    s.bits = gb->second;
    auto mode = v.find("mode");
    if (mode != v.end() && !mode->is_null()) {
        static const char* known[] = {"affine", "mxfp4", "nvfp4", "mxfp8"};
        if (!mode->is_string())
            return std::nullopt;
        std::string m = mode->get<std::string>();
        bool ok = false;
        for (const char* k : known)
            ok = ok || m == k;
        if (!ok)
            return std::nullopt;
        s.mode = m;
    }
    return s;
}

// The full per-layer reading; nullopt when any rule of it is broken.
std::optional<NemotronASRQuantizationConfig> perLayerStage(const json& top)
{
    // The type only has to be present as text; its value plays no part. Without it this stage
    // gives up and the caller falls back to its simpler reading.
    auto mt = top.find("model_type");
    if (mt == top.end() || !mt->is_string())
        return std::nullopt;
    NemotronASRQuantizationConfig out;
    auto q = top.find("quantization");
    // An empty result is a success here, unlike nullopt: it says that the model has no
    // quantisation and keeps the caller from trying its fallback.
    if (q == top.end() || q->is_null())
        return out;
    auto defaults = settingsObject(*q);
    if (!defaults)
        return std::nullopt;
    PerLayerQuantization plq;
    plq.defaults = *defaults;
    // Overrides sit beside the default settings in the same object, so the names of the settings
    // themselves are skipped and each remaining key is taken as a layer path. In {"group_size":
    // 64, "bits": 4, "a.b": false, "a.c": {"group_size": 32, "bits": 8}} the defaults are 64 and
    // 4, "a.b" stays unquantised and "a.c" gets 32 and 8.
    for (auto it = q->begin(); it != q->end(); ++it) {
        const std::string& key = it.key();
        if (key == "group_size" || key == "bits" || key == "mode" || key == "quant_method" || key == "linear_class" ||
            key == "quantization_mode")
            continue;
        const json& v = it.value();
        // False stores an entry without settings, marking the layer as unquantised. True stores no
        // entry, so the layer takes the defaults.
        if (v.is_boolean()) {
            if (!v.get<bool>())
                plq.layers[key] = std::nullopt;
            continue;
        }
        auto own = settingsObject(v);
        // One unreadable override rejects the whole stage, not just that layer.
        if (!own)
            return std::nullopt;
        plq.layers[key] = *own;
    }
    out.perLayerQuantization = std::move(plq);
    return out;
}

} // namespace

// The base class is initialised before the member, so describe() reads the path before std::move
// takes it. The order of the two initialisers matters.
ConfigDecodingError::ConfigDecodingError(std::string keyPath, const std::string& reason)
    : Error(describe(keyPath, reason)), m_keyPath(std::move(keyPath))
{
}

std::optional<QuantizationSettings> PerLayerQuantization::settingsFor(const std::string& path) const
{
    // Paths are compared as whole strings, with no matching of prefixes. An entry that was found
    // is returned even when it is empty, since that means unquantised and must not fall through to
    // the defaults.
    auto it = layers.find(path);
    if (it != layers.end())
        return it->second;
    return defaults;
}

// This and the decoders below start from an empty path, so errors are relative to the record
// passed in: decodePredictConfig reports "pred_hidden", where decoding the full configuration
// reports "decoder.pred_hidden".
NemotronASRPreprocessConfig decodePreprocessConfig(const json& j)
{
    return decodeAt<NemotronASRPreprocessConfig>(j, "");
}
NemotronASRConformerConfig decodeConformerConfig(const json& j)
{
    return decodeAt<NemotronASRConformerConfig>(j, "");
}
NemotronASRConvContextSize decodeConvContextSize(const json& j)
{
    return convContextAt(j, "");
}
NemotronASRPromptConfig decodePromptConfig(const json& j)
{
    return decodeAt<NemotronASRPromptConfig>(j, "");
}
NemotronASRPredictConfig decodePredictConfig(const json& j)
{
    return decodeAt<NemotronASRPredictConfig>(j, "");
}
NemotronASRJointConfig decodeJointConfig(const json& j)
{
    return decodeAt<NemotronASRJointConfig>(j, "");
}
NemoPredictNetworkConfig decodeNemoPredictNetworkConfig(const json& j)
{
    return decodeAt<NemoPredictNetworkConfig>(j, "");
}
NemoPredictConfig decodeNemoPredictConfig(const json& j)
{
    return decodeAt<NemoPredictConfig>(j, "");
}
NemoJointNetworkConfig decodeNemoJointNetworkConfig(const json& j)
{
    return decodeAt<NemoJointNetworkConfig>(j, "");
}
NemoJointConfig decodeNemoJointConfig(const json& j)
{
    return decodeAt<NemoJointConfig>(j, "");
}
NemotronASRConfig decodeNemotronASRConfig(const json& j)
{
    return decodeAt<NemotronASRConfig>(j, "");
}

NemotronASRConfig parseNemotronASRConfig(std::string_view jsonText)
{
    const json j = parseJson(jsonText);
    try {
        return decodeNemotronASRConfig(j);
    } catch (const json::exception& e) { // every read checks its type first; this only backs that up
        throw ConfigDecodingError("", e.what());
    }
}

// Tries the strict per-layer reading first. If that fails, it falls back to group_size and bits
// alone, dropping the mode and all overrides. For {"group_size": 64, "bits": 4, "mode": "other",
// "a.b": false} the unknown mode breaks the first stage, and the result is 64 and 4 for every
// path, "a.b" included.
NemotronASRQuantizationConfig decodeQuantizationConfig(const json& j)
{
    if (!j.is_object())
        throw ConfigDecodingError("", std::string("expected an object, found ") + typeName(j));
    if (auto full = perLayerStage(j))
        return *full;
    NemotronASRQuantizationConfig out;
    auto q = j.find("quantization");
    if (q == j.end())
        return out;
    auto gb = groupAndBits(*q);
    // Also covers a section that is null or not an object: the settings stay absent and nothing is
    // thrown.
    if (!gb)
        return out;
    PerLayerQuantization plq;
    plq.defaults.groupSize = gb->first;
    plq.defaults.bits = gb->second;
    out.perLayerQuantization = plq;
    return out;
}

NemotronASRQuantizationConfig parseQuantizationConfig(std::string_view jsonText)
{
    // Kept outside the try so that text which is not JSON still throws, while trouble inside the
    // section does not.
    const json j = parseJson(jsonText);
    try {
        return decodeQuantizationConfig(j);
    } catch (const json::exception&) { // a section that cannot be read leaves the settings absent
        return {};
    }
}

ordered_json encode(const NemotronASRConvContextSize& c)
{
    if (c.isCausal())
        return "causal";
    // Both numbers are written even if the file gave fewer, so a context read from [4] comes back
    // as [4, 0], which decodes to an equal value.
    return ordered_json::array({c.left(), c.right()});
}

ordered_json encode(const NemotronASRPreprocessConfig& c)
{
    return encodeRecord(c);
}
ordered_json encode(const NemotronASRConformerConfig& c)
{
    return encodeRecord(c);
}
ordered_json encode(const NemotronASRPromptConfig& c)
{
    return encodeRecord(c);
}
ordered_json encode(const NemotronASRPredictConfig& c)
{
    return encodeRecord(c);
}
ordered_json encode(const NemotronASRJointConfig& c)
{
    return encodeRecord(c);
}
ordered_json encode(const NemotronASRConfig& c)
{
    return encodeRecord(c);
}
ordered_json encode(const NemoPredictNetworkConfig& c)
{
    return encodeRecord(c);
}
ordered_json encode(const NemoPredictConfig& c)
{
    return encodeRecord(c);
}
ordered_json encode(const NemoJointNetworkConfig& c)
{
    return encodeRecord(c);
}
ordered_json encode(const NemoJointConfig& c)
{
    return encodeRecord(c);
}

// Makes one pass over the bytes, tracking whether it is inside a string literal. A replaced value
// later counts as missing, so {"pad_value": NaN} decodes to the default 0.0, while a required key
// holding one raises an error.
std::string sanitizeConfigData(std::string_view bytes)
{
    // In valid UTF-8 the bytes of a multi-byte character are all above 127, so the byte-wise scan
    // below cannot mistake one for a quote, a backslash or a token.
    if (!text::isValidUtf8(bytes))
        return std::string(bytes);
    // The negative form needs its own entry: with "Infinity" alone, -Infinity would turn into
    // -null, which does not parse.
    static constexpr std::string_view tokens[] = {"-Infinity", "Infinity", "NaN"};
    std::string out;
    out.reserve(bytes.size());
    bool inString = false;
    for (size_t i = 0; i < bytes.size();) {
        char c = bytes[i];
        if (inString) {
            out.push_back(c);
            // A backslash is copied together with the byte after it, so an escaped quote does not
            // end the string and an escaped backslash does not escape the quote that follows it.
            if (c == '\\' && i + 1 < bytes.size()) {
                out.push_back(bytes[i + 1]);
                i += 2;
                continue;
            }
            if (c == '"')
                inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out.push_back(c);
            ++i;
            continue;
        }
        bool replaced = false;
        for (std::string_view t : tokens) {
            // substr shortens its result at the end of the input, so a token cut off there does
            // not match and nothing is read past the end.
            if (bytes.substr(i, t.size()) == t) {
                out += "null";
                i += t.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

} // namespace parlune::asr
