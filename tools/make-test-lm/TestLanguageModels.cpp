/*
 * Builds tiny Gemma 3 and Qwen 3.5 model folders with seeded random weights. Each builder writes
 * config.json first, then fills one Writer with quantised matrices and plain norms whose shapes
 * must agree with that configuration. The collected arrays pass through save, which applies the
 * requested additions, omissions and reshapes and splits the result into two indexed shards.
 * Tokenizer files come last, and their token ids have to match the ids named in the configuration
 * and stay below the embedding's row count.
 */
#include "tools/make-test-lm/TestLanguageModels.h"

#include "tensor/Quantized.h"
#include "tensor/Safetensors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

namespace parlune::test_models {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using tensor::ArrayMap;
using tensor::DType;
using tensor::Shape;

namespace {

// Four heads of 32 make 128, twice the hidden size, so the projections are not square and a reader
// cannot derive the head size as hidden / heads (64 / 4 = 16). The vocabulary of 320 leaves room
// above both built-in tokenizers, which use 293 and 265 ids.
constexpr int kHidden = 64, kHeads = 4, kKvHeads = 2, kHeadDim = 32, kIntermediate = 128, kVocab = 320;

// Draws tensors from a single random stream and collects them by key. The order of calls is part
// of the result: inserting a draw changes the tensors that follow it for the same seed.
class Writer {
public:
    Writer(std::uint64_t seed, const json& quantization) : m_random(seed), m_quantization(quantization) {}

    // Draws in float32 and stores as bfloat16, so the values are rounded before matrix quantises
    // them.
    Array normal(const Shape& shape, double stddev, double mean = 0.0)
    {
        std::normal_distribution<float> d(static_cast<float>(mean), static_cast<float>(stddev));
        std::vector<float> v(static_cast<std::size_t>(tensor::shapeSize(shape)));
        for (float& x : v)
            x = d(m_random);
        return Array::fromFloats(v, shape, DType::bfloat16);
    }
    // Unlike normal, this keeps the values in float32.
    Array uniform(const Shape& shape, double lo, double hi)
    {
        std::uniform_real_distribution<float> d(static_cast<float>(lo), static_cast<float>(hi));
        std::vector<float> v(static_cast<std::size_t>(tensor::shapeSize(shape)));
        for (float& x : v)
            x = d(m_random);
        return Array::fromFloats(v, shape, DType::float32);
    }

    // A linear or embedding matrix [rows, cols], quantised as the configuration says for `path`.
    void matrix(const std::string& path, std::int64_t rows, std::int64_t cols, double stddev)
    {
        const Array w = normal({rows, cols}, stddev);
        tensor::QuantizationSettings s{m_quantization["group_size"].get<int>(), m_quantization["bits"].get<int>(),
                                       "affine"};
        // An entry under the full matrix path, without ".weight", replaces the defaults for that
        // matrix. It must hold both group_size and bits, since a missing one makes the conversion
        // to int throw.
        if (m_quantization.contains(path)) {
            s.groupSize = m_quantization[path]["group_size"].get<int>();
            s.bits = m_quantization[path]["bits"].get<int>();
        }
        const tensor::QuantizedWeights q = tensor::quantize(w, s);
        // One matrix becomes three tensors under the same path. With 64 columns and groups of 32,
        // each row has two groups, each with its own scale and bias.
        arrays[path + ".weight"] = q.weight;
        arrays[path + ".scales"] = q.scales;
        arrays[path + ".biases"] = q.biases;
    }
    void norm(const std::string& path, std::int64_t dims, double mean = 0.0)
    {
        arrays[path + ".weight"] = normal({dims}, 0.1, mean);
    }

    // Public so that the builders can add unquantised tensors, alias or rename entries, and
    // finally move the whole map into save.
    ArrayMap arrays;

private:
    std::mt19937_64 m_random;
    json m_quantization;
};

void writeText(const fs::path& file, const std::string& text)
{
    // Binary mode keeps "\n" as one byte on every platform, and an existing file is replaced
    // rather than appended to.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

json addedToken(int id, const std::string& content, bool special = true)
{
    return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
            {"rstrip", false}, {"normalized", false}, {"special", special}};
}

// One past the largest id of a tokenizer.json's vocabulary and added tokens.
int vocabularySizeOf(const fs::path& tokenizerJson)
{
    std::ifstream in(tokenizerJson, std::ios::binary);
    const json tokenizer = json::parse(in);
    // Works from the highest id, not the number of entries, so gaps still get embedding rows: a
    // highest id of 292 gives 293. A missing added_tokens list counts as empty, while a missing
    // vocabulary throws.
    int size = 0;
    for (const auto& [piece, id] : tokenizer.at("model").at("vocab").items())
        size = std::max(size, id.get<int>() + 1);
    for (const auto& token : tokenizer.value("added_tokens", json::array()))
        size = std::max(size, token.at("id").get<int>() + 1);
    return size;
}

// SentencePiece-style BPE with byte fallback, as Gemma 3 ships it.
void writeGemmaTokenizer(const fs::path& folder)
{
    // The order fixes the ids. <eos> gets 1, <bos> 2 and <end_of_turn> 6, which the
    // post-processor's {2} below and the model configuration's eos_token_id of {1, 6} rely on.
    const char* specials[] = {"<pad>", "<eos>", "<bos>", "<unk>", "<mask>", "<start_of_turn>", "<end_of_turn>"};
    json vocab = json::object();
    json added = json::array();
    int id = 0;
    for (const char* s : specials) {
        vocab[s] = id;
        added.push_back(addedToken(id, s));
        ++id;
    }
    // Byte b gets id 7 + b, so the newline byte 10 is "<0x0A>" with id 17. The name takes six
    // characters and a terminator, which fits the buffer.
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        vocab[name] = id++;
    }
    vocab["\xE2\x96\x81"] = id++;
    for (char c = 'a'; c <= 'z'; ++c)
        vocab[std::string(1, c)] = id++;
    // Each merge needs its result in the vocabulary; these three take ids 290 to 292.
    vocab["\xE2\x96\x81t"] = id++;
    vocab["he"] = id++;
    vocab["\xE2\x96\x81the"] = id++;
    // The list order is the merge priority. For " the", the space mark joins "t", then "h" joins
    // "e", and the last rule joins both halves into the single id 292.
    const json merges = json::array(
        {json::array({"\xE2\x96\x81", "t"}), json::array({"h", "e"}), json::array({"\xE2\x96\x81t", "he"})});
    // The normalizer runs first and replaces the spaces the pre-tokenizer would split on, so text
    // reaches BPE in one piece. The decoder undoes this: marks become spaces again, byte pieces
    // become characters, and the parts are fused.
    const json tokenizer = {
        {"version", "1.0"},
        {"added_tokens", added},
        {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}},
        {"pre_tokenizer",
         {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "MergedWithPrevious"}, {"invert", false}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", json::array({{{"SpecialToken", {{"id", "<bos>"}, {"type_id", 0}}}},
                                  {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
          {"special_tokens", {{"<bos>", {{"id", "<bos>"}, {"ids", {2}}, {"tokens", {"<bos>"}}}}}}}},
        {"decoder",
         {{"type", "Sequence"},
          {"decoders", json::array({{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
                                    {{"type", "ByteFallback"}},
                                    {{"type", "Fuse"}}})}}},
        {"model",
         {{"type", "BPE"},
          {"unk_token", "<unk>"},
          {"fuse_unk", true},
          {"byte_fallback", true},
          {"vocab", vocab},
          {"merges", merges}}}};
    const json config = {
        {"add_bos_token", true},
        {"add_eos_token", false},
        {"bos_token", "<bos>"},
        {"eos_token", "<end_of_turn>"},
        {"unk_token", "<unk>"},
        {"pad_token", "<pad>"},
        {"chat_template",
         "{{ bos_token }}{% for message in messages %}<start_of_turn>{{ 'model' if message['role'] == 'assistant' else "
         "message['role'] }}\n{{ message['content'] | trim }}<end_of_turn>\n{% endfor %}{% if add_generation_prompt "
         "%}<start_of_turn>model\n{% endif %}"}};
    writeText(folder / "tokenizer.json", tokenizer.dump(1));
    writeText(folder / "tokenizer_config.json", config.dump(1));
}

// The GPT-2 byte ↔ unicode table of byte-level BPE.
std::string byteSymbol(int b)
{
    int cp = b;
    // Printable bytes keep their own code point; the others are numbered upwards from 256 in byte
    // order. Space (32) has 32 such bytes before it and becomes 288, U+0120.
    if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255))) {
        int n = 0;
        for (int x = 0; x < b; ++x)
            if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || (x >= 174 && x <= 255)))
                ++n;
        cp = 256 + n;
    }
    std::string s;
    if (cp < 0x80)
        s += char(cp);
    else {
        // Two bytes are enough, since the highest code point is 323, for byte 173. For 288 they
        // are 0xC4 and 0xA0.
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3F));
    }
    return s;
}

// Byte-level BPE with the Qwen 3.5 pre-tokenizer and a ChatML template that knows tool calls.
void writeQwenTokenizer(const fs::path& folder)
{
    json vocab = json::object();
    // Here the ids equal the byte values, so any input can be encoded without an unknown token.
    for (int b = 0; b < 256; ++b)
        vocab[byteSymbol(b)] = b;
    vocab[byteSymbol(' ') + "t"] = 256;
    vocab["he"] = 257;
    // No rule joins the two results, so " the" ends as two tokens, 256 and 257.
    const json merges = json::array({json::array({byteSymbol(' '), "t"}), json::array({"h", "e"})});
    const char* specials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>",  "<think>",
                              "</think>",      "<tool_call>",  "</tool_call>"};
    json added = json::array();
    // Continues after the merged pieces. The order makes <|im_end|> 260, the eos_token_id written
    // to the model's config.json.
    int id = 258;
    // Only names with a bar are marked special. The think and tool_call tags stay ordinary added
    // tokens, so decoding that skips special tokens still shows them.
    for (const char* s : specials)
        added.push_back(addedToken(id++, s, std::string(s).find("|") != std::string::npos));
    // Shared by the pre-tokenizer, post-processor and decoder. Its own regex is off because the
    // Split step before it has already cut the text.
    const json byteLevel = {
        {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
    const json tokenizer = {
        {"version", "1.0"},
        {"added_tokens", added},
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers",
           json::array({{{"type", "Split"},
                         {"pattern",
                          {{"Regex", "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| "
                                     "?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}}},
                         {"behavior", "Isolated"},
                         {"invert", false}},
                        byteLevel})}}},
        {"post_processor", byteLevel},
        {"decoder", byteLevel},
        {"model", {{"type", "BPE"}, {"byte_fallback", false}, {"vocab", vocab}, {"merges", merges}}}};
    // With enable_thinking set to false the generation prompt holds an already closed, empty think
    // block; otherwise it ends inside an open one. The tool_call tags sit in a Jinja comment, so
    // they appear in the template's source but never in its output.
    const json config = {
        {"add_bos_token", false},
        {"bos_token", nullptr},
        {"eos_token", "<|im_end|>"},
        {"pad_token", "<|endoftext|>"},
        {"chat_template",
         "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}<|im_end|>\n{% endfor "
         "%}{% if add_generation_prompt %}<|im_start|>assistant\n{% if enable_thinking is defined and enable_thinking is "
         "false %}<think>\n\n</think>\n\n{% else %}<think>\n{% endif %}{% endif %}{# tools answer inside <tool_call></tool_call> #}"}};
    writeText(folder / "tokenizer.json", tokenizer.dump(1));
    writeText(folder / "tokenizer_config.json", config.dump(1));
}

// The edits run in the order add, omit, reshape. A key both added and omitted ends up absent, and
// reshaping an omitted key throws.
void save(const fs::path& folder, ArrayMap arrays, const FixtureOptions& options)
{
    // An added key that already exists is overwritten with zeros.
    for (const auto& [key, shape] : options.add)
        arrays[key] = Array::zeros(shape, DType::bfloat16);
    for (const auto& key : options.omit)
        arrays.erase(key);
    for (const auto& [key, shape] : options.reshape) {
        auto it = arrays.find(key);
        if (it == arrays.end())
            throw std::invalid_argument("no tensor " + key + " to reshape");
        // The old values are dropped and only the element type is kept, so the new shape may have
        // a different element count.
        it->second = Array::zeros(shape, it->second.dtype());
    }
    // Two shards, as converters split larger checkpoints.
    ArrayMap first, second;
    // Neighbouring entries go to different shards, so five tensors split three and two. The
    // weight, scales and biases of one matrix can therefore lie in different files, and a reader
    // has to combine both shards before using them.
    std::size_t i = 0;
    for (auto& [key, array] : arrays)
        (i++ % 2 ? second : first).emplace(key, array);
    const tensor::Metadata metadata{{"format", "mlx"}};
    tensor::saveSafetensors(folder / "model-00001-of-00002.safetensors", first, metadata);
    tensor::saveSafetensors(folder / "model-00002-of-00002.safetensors", second, metadata);
    // With the index that names each tensor's shard, as sharded checkpoints ship it.
    json weightMap = json::object();
    for (const auto& [key, array] : first)
        weightMap[key] = "model-00001-of-00002.safetensors";
    for (const auto& [key, array] : second)
        weightMap[key] = "model-00002-of-00002.safetensors";
    writeText(folder / "model.safetensors.index.json",
              json{{"metadata", json::object()}, {"weight_map", weightMap}}.dump(1));
}

// The defaults are the head sizes the full Gemma and the Qwen configurations declare.
struct Heads {
    int query = kHeads, keyValue = kKvHeads, dims = kHeadDim;
};

// `gated` doubles the query projection (each head's query, then its output gate); `normMean` is
// where the q/k norm weights lie.
void attention(Writer& w, const std::string& p, const Heads& heads, bool gated, double normMean)
{
    // Rows are outputs and columns inputs. With the default heads the query has 4 × 32 = 128 rows,
    // or 256 when gated, and keys and values have 64. The output projection still takes 128
    // columns when gated, because the gate half adds no width to the attention result.
    w.matrix(p + "q_proj", (gated ? 2 : 1) * heads.query * heads.dims, kHidden, 0.2);
    w.matrix(p + "k_proj", heads.keyValue * heads.dims, kHidden, 0.2);
    w.matrix(p + "v_proj", heads.keyValue * heads.dims, kHidden, 0.2);
    w.matrix(p + "o_proj", kHidden, heads.query * heads.dims, 0.2);
    w.norm(p + "q_norm", heads.dims, normMean);
    w.norm(p + "k_norm", heads.dims, normMean);
}

// Gate and up widen 64 to 128, and down brings the product back to 64.
void mlp(Writer& w, const std::string& p)
{
    w.matrix(p + "gate_proj", kIntermediate, kHidden, 0.2);
    w.matrix(p + "up_proj", kIntermediate, kHidden, 0.2);
    w.matrix(p + "down_proj", kHidden, kIntermediate, 0.2);
}

} // namespace

void writeTinyGemma3(const fs::path& folder, const FixtureOptions& options)
{
    fs::create_directories(folder);
    // A supplied tokenizer decides the number of embedding rows, so that each of its ids has one.
    const int vocab = options.tokenizerFolder ? vocabularySizeOf(*options.tokenizerFolder / "tokenizer.json") : kVocab;
    // The same object goes into config.json and to the Writer, which keeps the declared settings
    // and the stored tensors in step.
    const json quantization = {{"group_size", 32}, {"bits", 4}, {"mode", "affine"}};
    // The sparse form leaves out every key at its Gemma 3 text default (heads 8 / 4 of 256, the
    // query scalar 256, eps, both RoPE bases, a global layer every sixth).
    const json sparseText = {{"model_type", "gemma3_text"},
                             {"hidden_size", kHidden},
                             {"intermediate_size", kIntermediate},
                             {"num_hidden_layers", 6},
                             {"sliding_window", 4},
                             {"rope_scaling", {{"factor", 8.0}, {"rope_type", "linear"}}},
                             {"vocab_size", vocab}};
    // These must equal the defaults a reader fills in for the missing keys. The query projection
    // then has 8 × 256 = 2048 rows.
    const Heads heads = options.sparseConfig ? Heads{8, 4, 256} : Heads{};
    // Must match num_hidden_layers in whichever text configuration is written.
    const int layers = options.sparseConfig ? 6 : 3;
    const json fullText = {{"model_type", "gemma3_text"},
                           {"hidden_size", kHidden},
                           {"intermediate_size", kIntermediate},
                           {"num_hidden_layers", 3},
                           {"num_attention_heads", kHeads},
                           {"num_key_value_heads", kKvHeads},
                           {"head_dim", kHeadDim},
                           {"rms_norm_eps", 1e-6},
                           {"sliding_window", 4},
                           {"sliding_window_pattern", 2},
                           {"query_pre_attn_scalar", kHeadDim},
                           {"rope_theta", 1000000.0},
                           {"rope_local_base_freq", 10000.0},
                           {"rope_scaling", {{"factor", 8.0}, {"rope_type", "linear"}}},
                           {"vocab_size", vocab},
                           {"final_logit_softcapping", nullptr},
                           {"attn_logit_softcapping", nullptr}};
    const json config = {{"architectures", {"Gemma3ForConditionalGeneration"}},
                         {"model_type", "gemma3"},
                         {"eos_token_id", {1, 6}},
                         {"text_config", options.sparseConfig ? sparseText : fullText},
                         {"vision_config", {{"model_type", "siglip_vision_model"}, {"hidden_size", 8}}},
                         {"quantization", quantization},
                         {"quantization_config", quantization}};
    writeText(folder / "config.json", config.dump(1));

    Writer w(options.seed, quantization);
    const std::string m = "language_model.model.";
    // Small enough that the √hidden-scaled embedding does not drown the layers' contributions.
    w.matrix(m + "embed_tokens", vocab, kHidden, 0.15);
    // Must follow the embedding, whose entries it looks up. The output layer gets the same
    // quantised values under its own keys, and no random draws are used, so later tensors are the
    // same with or without it.
    if (options.outputLayer)
        for (const char* part : {".weight", ".scales", ".biases"})
            w.arrays[std::string("language_model.lm_head") + part] = w.arrays.at(m + "embed_tokens" + part);
    for (int i = 0; i < layers; ++i) {
        const std::string p = m + "layers." + std::to_string(i) + ".";
        attention(w, p + "self_attn.", heads, false, 0.0);
        mlp(w, p + "mlp.");
        // Gemma's RMS norms scale by 1 + weight, so these weights around 0 give factors around 1.
        for (const char* n :
             {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"})
            w.norm(p + n, kHidden);
    }
    w.norm(m + "norm", kHidden);
    // Unquantised tensors outside the language_model prefix, which a text-only reader has to pass
    // over.
    w.arrays["vision_tower.vision_model.embeddings.patch_embedding.weight"] = w.normal({8, 2, 2, 3}, 0.1);
    w.arrays["multi_modal_projector.mm_soft_emb_norm.weight"] = w.normal({8}, 0.1);
    save(folder, std::move(w.arrays), options);
    // Copied files replace any left from an earlier run.
    if (options.tokenizerFolder) {
        for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
            fs::copy_file(*options.tokenizerFolder / file, folder / file, fs::copy_options::overwrite_existing);
    } else {
        writeGemmaTokenizer(folder);
    }
}

// Besides the edits made in save, only the seed, the key layout and the value head size change
// what is written here; the tokenizer is always the built-in one.
void writeTinyQwen35(const fs::path& folder, const FixtureOptions& options)
{
    fs::create_directories(folder);
    json quantization = {{"group_size", 32}, {"bits", 4}, {"mode", "affine"}};
    // Only layer 0 differs, so one file mixes 8-bit groups of 64 with 4-bit groups of 32. The keys
    // must equal the paths later passed to matrix.
    for (const char* n : {"in_proj_a", "in_proj_b"})
        quantization[std::string("language_model.model.layers.0.linear_attn.") + n] = {{"group_size", 64}, {"bits", 8}};
    // The layer_types list has to agree with the loop below, where index 3 is the full attention
    // layer. A quarter of the 32 head dimensions is rotary: 8 dimensions or 4 frequencies, which
    // the sections 1 + 1 + 2 share out.
    const json config = {
        {"architectures", {"Qwen3_5ForConditionalGeneration"}},
        {"model_type", "qwen3_5"},
        {"text_config",
         {{"model_type", "qwen3_5_text"},
          {"hidden_size", kHidden},
          {"intermediate_size", kIntermediate},
          {"num_hidden_layers", 4},
          {"layer_types", {"linear_attention", "linear_attention", "linear_attention", "full_attention"}},
          {"num_attention_heads", kHeads},
          {"num_key_value_heads", kKvHeads},
          {"head_dim", kHeadDim},
          {"linear_num_key_heads", 2},
          {"linear_num_value_heads", 4},
          {"linear_key_head_dim", 32},
          {"linear_value_head_dim", options.qwenValueHeadDim},
          {"linear_conv_kernel_dim", 4},
          {"vocab_size", kVocab},
          {"rms_norm_eps", 1e-6},
          {"rope_parameters",
           {{"rope_theta", 10000000.0}, {"partial_rotary_factor", 0.25}, {"mrope_section", {1, 1, 2}}}},
          {"tie_word_embeddings", true},
          {"eos_token_id", 260}}},
        {"vision_config", {{"depth", 1}}},
        {"quantization", quantization}};
    writeText(folder / "config.json", config.dump(1));

    Writer w(options.seed, quantization);
    const std::string m = "language_model.model.";
    const bool sourceWeights = options.qwenLayout == QwenLayout::sourceWeights;
    w.matrix(m + "embed_tokens", kVocab, kHidden, 0.5);
    const int dv = options.qwenValueHeadDim;
    // Queries and keys take 2 heads × 32 each, and values take 4 heads × dv. With dv at 32 this is
    // 128 + 128 = 256.
    const int convDims = 2 * 2 * 32 + 4 * dv;
    for (int i = 0; i < 4; ++i) {
        const std::string p = m + "layers." + std::to_string(i) + ".";
        if (i == 3) {
            attention(w, p + "self_attn.", Heads{}, true, 1.0);
        } else {
            const std::string a = p + "linear_attn.";
            w.matrix(a + "in_proj_qkv", convDims, kHidden, 0.2);
            w.matrix(a + "in_proj_z", 4 * dv, kHidden, 0.2);
            // One output per value head. In layer 0 the 64 columns form a single 8-bit group.
            w.matrix(a + "in_proj_b", 4, kHidden, 0.3);
            w.matrix(a + "in_proj_a", 4, kHidden, 0.3);
            w.matrix(a + "out_proj", kHidden, 4 * dv, 0.2);
            const Array conv = w.normal({convDims, 4, 1}, 0.4);
            // Reshaping is enough to swap the last two axes because one of them has length 1, so
            // the element order stays the same.
            w.arrays[a + "conv1d.weight"] = sourceWeights ? conv.reshape({convDims, 1, 4}) : conv;
            Array aLog = w.uniform({4}, 0.0, 1.5);
            w.arrays[a + "A_log"] = aLog;
            w.arrays[a + "dt_bias"] = w.uniform({4}, -0.5, 1.0);
            // As wide as one value head, not the hidden size.
            w.arrays[a + "norm.weight"] = w.normal({dv}, 0.1, 1.0);
        }
        mlp(w, p + "mlp.");
        w.norm(p + "input_layernorm", kHidden, 1.0);
        w.norm(p + "post_attention_layernorm", kHidden, 1.0);
    }
    w.norm(m + "norm", kHidden, 1.0);
    w.arrays["vision_tower.blocks.0.attn.qkv.weight"] = w.normal({24, 8}, 0.1);
    if (sourceWeights) {
        // The same values before a converter's shift (exact in bfloat16 for weights near 1); the
        // DeltaNet's gated norm is never shifted.
        for (auto& [key, array] : w.arrays) {
            // The bare suffix also catches q_norm, k_norm and the layernorm keys, while scales and
            // biases never match.
            const std::string suffix = "norm.weight";
            const bool norm = key.size() > suffix.size() &&
                              key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                              key.find(".linear_attn.norm.") == std::string::npos;
            if (!norm)
                continue;
            std::vector<float> v = array.toFloats();
            // A stored 1.0625 becomes 0.0625, so a reader that adds 1 back gets the values of the
            // unshifted layout for the same seed.
            for (float& x : v)
                x -= 1.0f;
            array = Array::fromFloats(v, array.shape(), DType::bfloat16);
        }
    }
    // "language_model.model.norm.weight" becomes "model.language_model.norm.weight", while vision
    // keys keep their names. This happens before save, so add, omit and reshape must use the
    // renamed keys in this layout.
    if (options.qwenLayout == QwenLayout::sourceKeys) {
        ArrayMap renamed;
        for (auto& [key, array] : w.arrays)
            renamed[key.rfind(m, 0) == 0 ? "model.language_model." + key.substr(m.size()) : key] = array;
        w.arrays = std::move(renamed);
    }
    save(folder, std::move(w.arrays), options);
    writeQwenTokenizer(folder);
}

} // namespace parlune::test_models
