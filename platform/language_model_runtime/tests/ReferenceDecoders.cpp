/*
 * Computes a decoder's logits for a whole token sequence in double precision, with plain loops and
 * no cache, from the configuration and tensors of a model folder. The entry function loads the
 * folder once and picks one of two decoders by model type. Each decoder embeds the tokens, then
 * runs its layers in order, adding attention and feed-forward results into one running matrix x,
 * and projects the normalised x to vocabulary size. Since nothing is carried between calls, the
 * row index of a matrix is also the token's position, so a sequence must be passed from its start.
 */
#include "ReferenceDecoders.h"

#include "tensor/Safetensors.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace parlune::language_model::testing {

namespace {

using nlohmann::json;
using tensor::Array;

// Configuration and tensors of one folder. The quantised weights stay packed here and are expanded
// again at each matrix() call, so callers keep the result when they need it twice.
struct Files {
    std::map<std::string, Array> arrays;
    json config, text, quantization;

    explicit Files(const std::filesystem::path& folder)
    {
        std::ifstream in(folder / "config.json");
        config = json::parse(in);
        text = config["text_config"];
        quantization = config["quantization"];
        // Collects the tensor files lying directly in the folder, so a model split over several
        // files loads without an index.
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().extension() == ".safetensors")
                files.push_back(e.path());
        arrays = tensor::loadSafetensors(files);
    }

    const Array& get(const std::string& key) const
    {
        // Callers pass keys without the "language_model." prefix, which is added here. A missing
        // tensor throws, so a misspelt key cannot pass as zeros.
        auto it = arrays.find("language_model." + key);
        if (it == arrays.end())
            throw std::runtime_error("reference: no tensor " + key);
        return it->second;
    }
    std::vector<double> vec(const std::string& key) const
    {
        const auto f = get(key).toFloats();
        return std::vector<double>(f.begin(), f.end());
    }

    // Unpacks an affine-quantised matrix: w = scale·q + bias, q read least significant bits first.
    Matrix matrix(const std::string& path) const
    {
        // The model-wide bit width and group size apply unless the configuration has an entry
        // under the tensor's full path, without ".weight", in which case both values come from
        // that entry.
        int bits = quantization["bits"], group = quantization["group_size"];
        const std::string full = "language_model." + path;
        if (quantization.contains(full)) {
            bits = quantization[full]["bits"];
            group = quantization[full]["group_size"];
        }
        const Array& w = get(path + ".weight");
        const auto scales = get(path + ".scales").toFloats();
        const auto biases = get(path + ".biases").toFloats();
        const std::uint32_t* words = w.data<std::uint32_t>();
        // The second dimension counts 32-bit words, not features: 8 words at 4 bits give 64
        // columns, and a group size of 32 then gives 2 groups per row. The bit width must divide
        // 32, because a value is never assembled from two words.
        const std::int64_t rows = w.dim(0), packed = w.dim(1), cols = packed * 32 / bits, groups = cols / group;
        const int perWord = 32 / bits;
        Matrix m(static_cast<std::size_t>(rows), std::vector<double>(static_cast<std::size_t>(cols)));
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t c = 0; c < cols; ++c) {
                // For 4 bits, column 10 lies in word 1 of its row (10 / 8) and is shifted down by
                // 8 bits (10 % 8 = 2 values of 4 bits) before the mask 15 isolates it.
                const std::uint32_t word = words[r * packed + c / perWord];
                const double q = double((word >> ((c % perWord) * bits)) & ((1u << bits) - 1u));
                // Scales and biases are stored row by row, one per group of neighbouring columns,
                // so every row has its own set.
                const std::size_t g = static_cast<std::size_t>(r * groups + c / group);
                m[size_t(r)][size_t(c)] = double(scales[g]) * q + double(biases[g]);
            }
        return m;
    }
};

// Multiplies each token's row by w, which is laid out [output][input] with no bias term. The inner
// loop runs over the width of w, so the rows of x must be at least that wide.
Matrix linear(const Matrix& x, const Matrix& w)
{
    Matrix y(x.size(), std::vector<double>(w.size()));
    for (std::size_t t = 0; t < x.size(); ++t)
        for (std::size_t o = 0; o < w.size(); ++o) {
            double s = 0;
            for (std::size_t i = 0; i < w[o].size(); ++i)
                s += x[t][i] * w[o][i];
            y[t][o] = s;
        }
    return y;
}

// Divides n values, starting at begin, by their root mean square and then applies the weight. The
// weight is indexed from 0 whatever begin is, which lets all heads of a row share one weight
// vector. With addOne the stored weight is an offset from one, so a stored 0 leaves the normalised
// value unchanged.
std::vector<double> rms(const std::vector<double>& x, std::size_t begin, std::size_t n, const std::vector<double>& w,
                        bool addOne, double eps)
{
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i)
        ss += x[begin + i] * x[begin + i];
    // With eps under the root, an all-zero input gives zeros instead of a division by zero.
    const double inv = 1.0 / std::sqrt(ss / double(n) + eps);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i)
        y[i] = x[begin + i] * inv * (addOne ? 1.0 + w[i] : w[i]);
    return y;
}

Matrix rmsRows(const Matrix& x, const std::vector<double>& w, bool addOne, double eps)
{
    Matrix y;
    for (const auto& row : x)
        y.push_back(rms(row, 0, row.size(), w, addOne, eps));
    return y;
}

// Normalises each head of width d in place.
void rmsHeads(Matrix& x, int d, const std::vector<double>& w, bool addOne, double eps)
{
    for (auto& row : x)
        for (std::size_t h = 0; h * size_t(d) < row.size(); ++h) {
            // The result is a separate vector, so writing it back cannot disturb the sum of
            // squares it was computed from.
            const auto y = rms(row, h * size_t(d), size_t(d), w, addOne, eps);
            std::copy(y.begin(), y.end(), row.begin() + std::ptrdiff_t(h * size_t(d)));
        }
}

// Rotate-half embedding of the first `rot` features of each head.
void rope(Matrix& x, int d, int rot, double base, double scale)
{
    for (std::size_t t = 0; t < x.size(); ++t)
        for (std::size_t h = 0; h * size_t(d) < x[t].size(); ++h) {
            double* v = x[t].data() + h * size_t(d);
            // Feature i is paired with feature i + rot / 2, not with its neighbour. For d = 8 and
            // rot = 4 the pairs are (0, 2) and (1, 3), and features 4 to 7 pass through unrotated.
            for (int i = 0; i < rot / 2; ++i) {
                // Dividing by scale stretches the positions: with scale 8, token 16 is turned as
                // token 2 would be without it.
                const double angle = double(t) / scale * std::pow(base, -2.0 * i / rot);
                // Both values are copied first because the next line overwrites v[i], which the
                // second formula still needs.
                const double a = v[i], b = v[i + rot / 2];
                v[i] = a * std::cos(angle) - b * std::sin(angle);
                v[i + rot / 2] = b * std::cos(angle) + a * std::sin(angle);
            }
        }
}

// Causal softmax attention; a positive window limits a query at i to keys i−window < j.
Matrix attention(const Matrix& q, const Matrix& k, const Matrix& v, int nq, int nkv, int d, double scale, int window)
{
    const std::size_t T = q.size();
    Matrix out(T, std::vector<double>(size_t(nq * d), 0.0));
    for (std::size_t i = 0; i < T; ++i)
        for (int h = 0; h < nq; ++h) {
            // Several query heads share one key and value head: with nq = 8 and nkv = 4, query
            // heads 0 and 1 read head 0, and 6 and 7 read head 3. nq must be a multiple of nkv.
            const int kh = h / (nq / nkv);
            std::vector<double> s;
            std::vector<std::size_t> keys;
            for (std::size_t j = 0; j <= i; ++j) {
                // With window 4 and i = 5, keys 0 and 1 are skipped and 2 to 5 stay. The query's
                // own position always stays, so the list of scores is never empty.
                if (window > 0 && j + size_t(window) <= i)
                    continue;
                double dot = 0;
                for (int e = 0; e < d; ++e)
                    dot += q[i][size_t(h * d + e)] * k[j][size_t(kh * d + e)];
                s.push_back(dot * scale);
                keys.push_back(j);
            }
            // Subtracting the largest score makes the largest exponential exactly 1, which
            // prevents overflow and keeps the total at 1 or more. The loop below replaces each
            // score with its unnormalised weight while summing.
            double mx = -1e300, total = 0;
            for (double x : s)
                mx = std::max(mx, x);
            for (double& x : s)
                total += x = std::exp(x - mx);
            for (std::size_t n = 0; n < keys.size(); ++n)
                for (int e = 0; e < d; ++e)
                    out[i][size_t(h * d + e)] += s[n] / total * v[keys[n]][size_t(kh * d + e)];
        }
    return out;
}

double gelu(double x)
{
    // This is the tanh approximation of GELU, which differs slightly from the exact form based on
    // the error function.
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}
double silu(double x)
{
    return x / (1.0 + std::exp(-x));
}
double sigmoid(double x)
{
    return 1.0 / (1.0 + std::exp(-x));
}

void addInto(Matrix& x, const Matrix& y)
{
    for (std::size_t t = 0; t < x.size(); ++t)
        for (std::size_t i = 0; i < x[t].size(); ++i)
            x[t][i] += y[t][i];
}

Matrix embedRows(const Matrix& table, const std::vector<std::int32_t>& tokens, double scale)
{
    Matrix x;
    for (auto id : tokens) {
        // A copy of the row, so scaling it leaves the table intact for its later use as the output
        // layer. Token ids index the table unchecked and must be below its row count.
        auto row = table[size_t(id)];
        for (double& v : row)
            v *= scale;
        x.push_back(row);
    }
    return x;
}

// A text_config value, or the Gemma 3 text default the configuration leaves it at.
double gemmaValue(const json& c, const char* key)
{
    static const std::map<std::string, double> defaults = {
        {"num_attention_heads", 8}, {"num_key_value_heads", 4},    {"head_dim", 256},
        {"rms_norm_eps", 1e-6},     {"sliding_window_pattern", 6}, {"query_pre_attn_scalar", 256},
        {"rope_theta", 1e6},        {"rope_local_base_freq", 1e4}};
    // A key that is neither configured nor in the table throws from at(), so a new key needs an
    // entry there if configurations may omit it.
    return c.contains(key) ? double(c[key]) : defaults.at(key);
}

Matrix gemma(const Files& f, const std::vector<std::int32_t>& tokens, const ReferenceOptions& options)
{
    const json& c = f.text;
    // Values read directly with c[...] have no fallback and must be in the configuration, unlike
    // those fetched through gemmaValue.
    const int H = c["hidden_size"], nq = int(gemmaValue(c, "num_attention_heads")),
              nkv = int(gemmaValue(c, "num_key_value_heads")), d = int(gemmaValue(c, "head_dim"));
    const int layers = c["num_hidden_layers"], pattern = int(gemmaValue(c, "sliding_window_pattern")),
              window = c["sliding_window"];
    const double eps = gemmaValue(c, "rms_norm_eps");
    const Matrix table = f.matrix("model.embed_tokens");
    // √hidden rounded to bfloat16, the embedding's stored type.
    const float s = std::sqrt(float(H));
    std::uint32_t bits;
    std::memcpy(&bits, &s, 4);
    // Rounds to nearest, ties to even, by adding just under half of the kept unit plus the lowest
    // kept bit, then clearing the low 16 bits. For a hidden size of 1152 the root 33.941 becomes
    // 34.0, as values from 32 to 64 are 0.25 apart in bfloat16.
    bits = (bits + 0x7fffu + ((bits >> 16) & 1u)) & 0xffff0000u;
    float rounded;
    std::memcpy(&rounded, &bits, 4);
    Matrix x = embedRows(table, tokens, rounded);
    for (int l = 0; l < layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        // With a pattern of 6, layers 0 to 4 use the sliding window and layer 5 attends to the
        // whole prefix.
        const bool sliding = (l + 1) % pattern != 0;
        Matrix h = rmsRows(x, f.vec(p + "input_layernorm.weight"), true, eps);
        Matrix q = linear(h, f.matrix(p + "self_attn.q_proj"));
        Matrix k = linear(h, f.matrix(p + "self_attn.k_proj"));
        Matrix v = linear(h, f.matrix(p + "self_attn.v_proj"));
        // Queries and keys are normalised before the rotation. The weights scale each feature
        // separately, so swapping the two steps would change the result. Values are neither
        // normalised nor rotated.
        rmsHeads(q, d, f.vec(p + "self_attn.q_norm.weight"), true, eps);
        rmsHeads(k, d, f.vec(p + "self_attn.k_norm.weight"), true, eps);
        // Sliding layers rotate with the local base and unscaled positions; full layers use the
        // main base and divide positions by the configured factor. Turning the window off through
        // the options changes the mask only, not this choice.
        const double base = sliding ? gemmaValue(c, "rope_local_base_freq") : gemmaValue(c, "rope_theta");
        const double scale = sliding ? 1.0 : double(c["rope_scaling"]["factor"]);
        rope(q, d, d, base, scale);
        rope(k, d, d, base, scale);
        // The score scale comes from its own setting rather than from d: a value of 256 gives
        // 1/16.
        Matrix a = attention(q, k, v, nq, nkv, d, 1.0 / std::sqrt(gemmaValue(c, "query_pre_attn_scalar")),
                             sliding && options.slidingWindow ? window : 0);
        // The attention output is normalised before it is added to x, and the feed-forward output
        // below is treated the same way.
        Matrix o = rmsRows(linear(a, f.matrix(p + "self_attn.o_proj")), f.vec(p + "post_attention_layernorm.weight"),
                           true, eps);
        addInto(x, o);
        // Must follow the addition above, because the feed-forward part reads x with the attention
        // result included.
        h = rmsRows(x, f.vec(p + "pre_feedforward_layernorm.weight"), true, eps);
        Matrix g = linear(h, f.matrix(p + "mlp.gate_proj"));
        const Matrix u = linear(h, f.matrix(p + "mlp.up_proj"));
        for (std::size_t t = 0; t < g.size(); ++t)
            for (std::size_t i = 0; i < g[t].size(); ++i)
                g[t][i] = gelu(g[t][i]) * u[t][i];
        addInto(x, rmsRows(linear(g, f.matrix(p + "mlp.down_proj")), f.vec(p + "post_feedforward_layernorm.weight"),
                           true, eps));
    }
    // A multimodal converter's lm_head, when present, is the output layer.
    const Matrix head = f.arrays.count("language_model.lm_head.weight") ? f.matrix("lm_head") : table;
    return linear(rmsRows(x, f.vec("model.norm.weight"), true, eps), head);
}

// Linear attention with a recurrent state: instead of comparing a token with all earlier keys,
// each value head keeps a dk by dv matrix that is decayed, corrected and read once per token.
// Tokens must therefore be processed in order. h is the already normalised layer input.
Matrix deltaNet(const Files& f, const json& c, const std::string& p, const Matrix& h)
{
    const int nk = c["linear_num_key_heads"], nv = c["linear_num_value_heads"];
    const int dk = c["linear_key_head_dim"], dv = c["linear_value_head_dim"], K = c["linear_conv_kernel_dim"];
    const double eps = c["rms_norm_eps"];
    const std::size_t T = h.size();
    // One projection yields queries, keys and values side by side: nk·dk query columns, nk·dk key
    // columns, then nv·dv value columns. The offsets used when splitting y below follow this
    // order.
    const Matrix mixed = linear(h, f.matrix(p + "in_proj_qkv"));
    const Matrix z = linear(h, f.matrix(p + "in_proj_z"));
    const Matrix b = linear(h, f.matrix(p + "in_proj_b"));
    const Matrix a = linear(h, f.matrix(p + "in_proj_a"));
    const auto conv = f.vec(p + "conv1d.weight"); // [C, K, 1]
    const auto aLog = f.vec(p + "A_log");
    const auto dtBias = f.vec(p + "dt_bias");
    const std::size_t C = mixed[0].size();
    Matrix y(T, std::vector<double>(C));
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t ch = 0; ch < C; ++ch) {
            double s = 0;
            for (int j = 0; j < K; ++j) {
                // A causal convolution per channel, with positions before the start counting as
                // zero. For K = 4 and t = 1 the sources are -2, -1, 0 and 1, so only the last two
                // weights contribute. The signed type is needed for the negative sources.
                const long src = long(t) - (K - 1) + j;
                if (src >= 0)
                    s += conv[ch * size_t(K) + size_t(j)] * mixed[size_t(src)][ch];
            }
            y[t][ch] = silu(s);
        }
    // State S[k][v] per value head; value head h reads key head h / (nv / nk).
    std::vector<std::vector<double>> S(size_t(nv), std::vector<double>(size_t(dk * dv), 0.0));
    Matrix o(T, std::vector<double>(size_t(nv * dv)));
    for (std::size_t t = 0; t < T; ++t) {
        for (int vh = 0; vh < nv; ++vh) {
            const int kh = vh / (nv / nk);
            std::vector<double> q(static_cast<std::size_t>(dk)), k(static_cast<std::size_t>(dk)),
                v(static_cast<std::size_t>(dv));
            double qq = 0, kk = 0;
            for (int i = 0; i < dk; ++i) {
                q[size_t(i)] = y[t][size_t(kh * dk + i)];
                k[size_t(i)] = y[t][size_t(nk * dk + kh * dk + i)];
                qq += q[size_t(i)] * q[size_t(i)];
                kk += k[size_t(i)] * k[size_t(i)];
            }
            for (int i = 0; i < dk; ++i) {
                // Both vectors are brought to about unit length, and the query is further divided
                // by √dk. The small constant avoids dividing by zero. The squared sums are
                // completed in the loop above, before any element changes.
                q[size_t(i)] /= std::sqrt(qq + 1e-6) * std::sqrt(double(dk));
                k[size_t(i)] /= std::sqrt(kk + 1e-6);
            }
            for (int j = 0; j < dv; ++j)
                v[size_t(j)] = y[t][size_t(2 * nk * dk + vh * dv + j)];
            const double beta = sigmoid(b[t][size_t(vh)]);
            // The exponent is never positive, so the factor exp(g) can only shrink the state. With
            // A_log = 0 and a + dt_bias = 0 it is -ln 2, which halves the state.
            const double g = -std::exp(aLog[size_t(vh)]) * std::log1p(std::exp(a[t][size_t(vh)] + dtBias[size_t(vh)]));
            auto& s = S[size_t(vh)];
            // Decay comes before the read below, so the correction is measured against what is
            // left of the old state.
            for (double& e : s)
                e *= std::exp(g);
            for (int j = 0; j < dv; ++j) {
                // u is what the state currently returns for this key, and only the difference from
                // the new value is written. With u = 2, v = 5 and beta = 0.5, delta is 1.5, and a
                // unit-length key then reads back 3.5. Column j touches no other column, so
                // updating inside the loop is sound.
                double u = 0;
                for (int i = 0; i < dk; ++i)
                    u += s[size_t(i * dv + j)] * k[size_t(i)];
                const double delta = beta * (v[size_t(j)] - u);
                for (int i = 0; i < dk; ++i)
                    s[size_t(i * dv + j)] += k[size_t(i)] * delta;
            }
            // The query reads the state after the update, so a token's output includes its own key
            // and value.
            for (int j = 0; j < dv; ++j) {
                double out = 0;
                for (int i = 0; i < dk; ++i)
                    out += s[size_t(i * dv + j)] * q[size_t(i)];
                o[t][size_t(vh * dv + j)] = out;
            }
        }
        const auto w = f.vec(p + "norm.weight");
        for (int vh = 0; vh < nv; ++vh) {
            // Each value head is normalised by itself with a shared weight, then multiplied by its
            // gate from z.
            const auto n = rms(o[t], size_t(vh * dv), size_t(dv), w, false, eps);
            for (int j = 0; j < dv; ++j)
                o[t][size_t(vh * dv + j)] = n[size_t(j)] * silu(z[t][size_t(vh * dv + j)]);
        }
    }
    return linear(o, f.matrix(p + "out_proj"));
}

// Softmax attention over the whole prefix, whose output is scaled feature by feature by a gate
// computed from the same input.
Matrix gatedAttention(const Files& f, const json& c, const std::string& p, const Matrix& h)
{
    const int nq = c["num_attention_heads"], nkv = c["num_key_value_heads"], d = c["head_dim"];
    const double eps = c["rms_norm_eps"];
    const Matrix qg = linear(h, f.matrix(p + "q_proj"));
    Matrix q(h.size(), std::vector<double>(size_t(nq * d))), gate = q;
    for (std::size_t t = 0; t < h.size(); ++t)
        for (int head = 0; head < nq; ++head)
            for (int e = 0; e < d; ++e) {
                // Query and gate alternate head by head within the projection. With d = 4, head 1
                // has its query in columns 8 to 11 and its gate in 12 to 15.
                q[t][size_t(head * d + e)] = qg[t][size_t(head * 2 * d + e)];
                gate[t][size_t(head * d + e)] = qg[t][size_t(head * 2 * d + d + e)];
            }
    Matrix k = linear(h, f.matrix(p + "k_proj"));
    const Matrix v = linear(h, f.matrix(p + "v_proj"));
    rmsHeads(q, d, f.vec(p + "q_norm.weight"), false, eps);
    rmsHeads(k, d, f.vec(p + "k_norm.weight"), false, eps);
    const json& r = c["rope_parameters"];
    // Only this leading share of each head is rotated: a factor of 0.25 with d = 32 rotates 8
    // features.
    const int rot = int(double(r["partial_rotary_factor"]) * d);
    rope(q, d, rot, r["rope_theta"], 1.0);
    rope(k, d, rot, r["rope_theta"], 1.0);
    Matrix a = attention(q, k, v, nq, nkv, d, 1.0 / std::sqrt(double(d)), 0);
    // The gate acts on the attention result before the output projection mixes the heads, while
    // its columns still line up with them.
    for (std::size_t t = 0; t < a.size(); ++t)
        for (std::size_t i = 0; i < a[t].size(); ++i)
            a[t][i] *= sigmoid(gate[t][i]);
    return linear(a, f.matrix(p + "o_proj"));
}

// The converted files hold the norm weights with the one already added (x̂·w), except the
// DeltaNet's gated norm, which is plain anyway.
Matrix qwen(const Files& f, const std::vector<std::int32_t>& tokens)
{
    const json& c = f.text;
    const double eps = c["rms_norm_eps"];
    const Matrix table = f.matrix("model.embed_tokens");
    Matrix x = embedRows(table, tokens, 1.0);
    const int layers = c["num_hidden_layers"];
    for (int l = 0; l < layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        const Matrix h = rmsRows(x, f.vec(p + "input_layernorm.weight"), false, eps);
        // Any layer type other than "full_attention" takes the recurrent path.
        if (c["layer_types"][size_t(l)] == "full_attention")
            addInto(x, gatedAttention(f, c, p + "self_attn.", h));
        else
            addInto(x, deltaNet(f, c, p + "linear_attn.", h));
        // Despite its name, this weight normalises the feed-forward input. The attention result
        // was added to x without a norm of its own, whereas in gemma() the tensor of the same name
        // normalises that result before the addition.
        const Matrix h2 = rmsRows(x, f.vec(p + "post_attention_layernorm.weight"), false, eps);
        Matrix g = linear(h2, f.matrix(p + "mlp.gate_proj"));
        const Matrix u = linear(h2, f.matrix(p + "mlp.up_proj"));
        for (std::size_t t = 0; t < g.size(); ++t)
            for (std::size_t i = 0; i < g[t].size(); ++i)
                g[t][i] = silu(g[t][i]) * u[t][i];
        addInto(x, linear(g, f.matrix(p + "mlp.down_proj")));
    }
    // The embedding table always serves as the output layer here; no separate head is looked up.
    return linear(rmsRows(x, f.vec("model.norm.weight"), false, eps), table);
}

} // namespace

Matrix referenceLogits(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens,
                       const ReferenceOptions& options)
{
    const Files f(folder);
    // Any model type other than "gemma3" is handled as the second decoder, which takes no options,
    // so the window switch has no effect there.
    if (f.config["model_type"] == "gemma3")
        return gemma(f, tokens, options);
    return qwen(f, tokens);
}

// Compares b with the rows of a laid end to end, so b must be ordered by token first, then by
// vocabulary entry.
double maxAbsDifference(const Matrix& a, const std::vector<float>& b)
{
    double worst = 0;
    std::size_t n = 0;
    for (const auto& row : a)
        for (double v : row) {
            // A size mismatch gives infinity, so a check against an error bound fails: 2 rows of 3
            // values against 5 floats end here, and against 7 floats in the final return.
            if (n >= b.size())
                return INFINITY;
            worst = std::max(worst, std::abs(v - double(b[n++])));
        }
    return n == b.size() ? worst : INFINITY;
}

} // namespace parlune::language_model::testing
