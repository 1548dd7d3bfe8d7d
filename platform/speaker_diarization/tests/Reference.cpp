/*
 * Computes the diarization network with plain double-precision loops, written for directness and
 * not for speed, as a reference to compare results with. Samples become log-mel features, which a
 * strided convolution front turns into embeddings; activities runs those through the conformer
 * blocks, a projection, the transformer layers and the speaker head. wholePass joins the two
 * halves, which can also be called apart. Matrices hold one time step per row, and the stages
 * share only the configuration and the weights, looked up by checkpoint key.
 */
#include "platform/speaker_diarization/tests/Reference.h"

#include <algorithm>
#include <numbers>
#include <stdexcept>

namespace parlune::diarization::reference {

namespace {

double sigmoid(double x)
{
    return 1.0 / (1.0 + std::exp(-x));
}

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
double hzToMel(double hz)
{
    const double fSp = 200.0 / 3.0, minLogHz = 1000.0, logStep = std::log(6.4) / 27.0;
    // Both branches meet at 1000 Hz, which is mel 15; 27 logarithmic steps cover a factor of 6.4,
    // so 6400 Hz is mel 42.
    return hz < minLogHz ? hz / fSp : minLogHz / fSp + std::log(hz / minLogHz) / logStep;
}

double melToHz(double mel)
{
    // These constants must equal those of hzToMel, whose inverse this is: mel 42 returns to 6400
    // Hz.
    const double fSp = 200.0 / 3.0, minLogHz = 1000.0, logStep = std::log(6.4) / 27.0;
    return mel < minLogHz / fSp ? mel * fSp : minLogHz * std::exp(logStep * (mel - minLogHz / fSp));
}

void softmaxRow(std::vector<double>& row)
{
    // Subtracting the maximum leaves the result unchanged but keeps every exponential at or below
    // 1, so large scores cannot overflow. The largest entry contributes exactly 1, so the sum is
    // not zero. The row must not be empty.
    const double m = *std::max_element(row.begin(), row.end());
    double sum = 0;
    for (double& x : row)
        sum += (x = std::exp(x - m));
    for (double& x : row)
        x /= sum;
}

} // namespace

Network::Network(const SortformerConfig& config, const tensor::ArrayMap& checkpoint) : m_config(config)
{
    for (const auto& [key, array] : checkpoint) {
        const std::vector<float> f = array.toFloats();
        // Only the flat values are kept and the shapes are dropped, so each stage below must index
        // with the layout it expects.
        m_weights[key] = std::vector<double>(f.begin(), f.end());
    }
}

const std::vector<double>& Network::w(const std::string& key) const
{
    auto it = m_weights.find(key);
    // A missing weight stops the computation with its key named.
    if (it == m_weights.end())
        throw std::runtime_error("the reference needs " + key);
    return it->second;
}

Matrix Network::linear(const Matrix& x, const std::string& prefix, bool bias) const
{
    const auto& W = w(prefix + ".weight");
    // The output width comes from the weight's size, stored as [out, in]: 12 values for 4 input
    // columns make 3 outputs.
    const auto out = static_cast<std::int64_t>(W.size()) / x.cols;
    Matrix y(x.rows, out);
    for (std::int64_t r = 0; r < x.rows; ++r)
        for (std::int64_t o = 0; o < out; ++o) {
            // The bias key is looked up only when asked for, so a layer without one does not
            // throw.
            double s = bias ? w(prefix + ".bias")[o] : 0.0;
            for (std::int64_t i = 0; i < x.cols; ++i)
                s += x.at(r, i) * W[o * x.cols + i];
            y.at(r, o) = s;
        }
    return y;
}

Matrix Network::layerNorm(const Matrix& x, const std::string& prefix) const
{
    const auto& g = w(prefix + ".weight");
    const auto& b = w(prefix + ".bias");
    Matrix y(x.rows, x.cols);
    for (std::int64_t r = 0; r < x.rows; ++r) {
        double mean = 0, var = 0;
        for (std::int64_t c = 0; c < x.cols; ++c)
            mean += x.at(r, c);
        mean /= static_cast<double>(x.cols);
        for (std::int64_t c = 0; c < x.cols; ++c)
            var += (x.at(r, c) - mean) * (x.at(r, c) - mean);
        // Divides by the full count, unlike the sample deviation in embeddings; the 1e-5 under the
        // root keeps a constant row from dividing by zero.
        var /= static_cast<double>(x.cols);
        for (std::int64_t c = 0; c < x.cols; ++c)
            y.at(r, c) = (x.at(r, c) - mean) / std::sqrt(var + 1e-5) * g[c] + b[c];
    }
    return y;
}

Matrix Network::logMel(const std::vector<float>& samples) const
{
    const auto& p = m_config.preprocessor;
    const std::int64_t nFft = p.nFft, hop = p.hopLength(), win = p.winLength(), bands = p.features;
    const auto n = static_cast<std::int64_t>(samples.size());
    std::vector<double> x(samples.begin(), samples.end());
    // Each sample loses a share of its predecessor, read from the untouched input and not from
    // values already filtered. The first sample has no predecessor and stays as it is.
    for (std::int64_t t = n - 1; t > 0; --t)
        x[t] -= p.preemph * static_cast<double>(samples[t - 1]);
    // Symmetric Hann window of `win` values, centred in nFft.
    std::vector<double> window(static_cast<std::size_t>(nFft), 0.0);
    // Dividing by win − 1 makes both end values zero. With win = 400 and nFft = 512 the window
    // starts at (512 − 400) / 2 = 56, with zeros around it.
    for (std::int64_t i = 0; i < win; ++i)
        window[(nFft - win) / 2 + i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (win - 1));
    // Triangles between consecutive mel points, scaled to unit area (Slaney).
    const std::int64_t bins = nFft / 2 + 1;
    const double top = hzToMel(p.sampleRate / 2.0);
    // Band m rises from edge m to m + 1 and falls to m + 2, so the bands need two more edges than
    // their number. The edges are evenly spaced in mel from 0 to half the sample rate.
    std::vector<double> edges(static_cast<std::size_t>(bands + 2));
    for (std::int64_t i = 0; i < bands + 2; ++i)
        edges[i] = melToHz(top * static_cast<double>(i) / static_cast<double>(bands + 1));
    Matrix bank(bands, bins);
    for (std::int64_t m = 0; m < bands; ++m)
        for (std::int64_t k = 0; k < bins; ++k) {
            // Centre frequency of bin k: at 16000 Hz with nFft = 512, bin 32 lies at 1000 Hz.
            const double f = static_cast<double>(k) * p.sampleRate / nFft;
            const double up = (f - edges[m]) / (edges[m + 1] - edges[m]);
            const double down = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
            // The smaller slope gives the triangle and the clamp zeroes it outside its edges. A
            // triangle of height 1 has half its width as area, hence the factor 2 / width.
            bank.at(m, k) = std::max(0.0, std::min(up, down)) * 2.0 / (edges[m + 2] - edges[m]);
        }
    // One frame per full hop: 16000 samples at a hop of 160 give 100 frames, and an input shorter
    // than a hop gives none.
    const std::int64_t frames = n / hop;
    Matrix out(frames, bands);
    std::vector<double> power(static_cast<std::size_t>(bins));
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (std::int64_t i = 0; i < nFft; ++i) {
                // Frame t is centred on sample t · hop, so with nFft = 512 frame 0 reaches from
                // −256 to 255.
                const std::int64_t s = t * hop - nFft / 2 + i; // zero padding around the signal
                if (s < 0 || s >= n || window[i] == 0.0)
                    continue;
                // The integer remainder removes whole turns before the conversion to an angle, so
                // large k · i cost no precision.
                const double a = -2 * std::numbers::pi * static_cast<double>(k * i % nFft) / nFft;
                re += x[s] * window[i] * std::cos(a);
                im += x[s] * window[i] * std::sin(a);
            }
            power[k] = re * re + im * im;
        }
        for (std::int64_t m = 0; m < bands; ++m) {
            double e = 0;
            for (std::int64_t k = 0; k < bins; ++k)
                e += bank.at(m, k) * power[k];
            // The guard value is added before the logarithm so that a band without energy stays
            // finite.
            out.at(t, m) = std::log(e + p.logZeroGuardValue);
        }
    }
    return out;
}

Matrix Network::preEncode(const Matrix& features) const
{
    // Activations [time][freq][channel]; every stage is a 3×3 stride-2 convolution padded by one.
    struct Image {
        std::int64_t T, F, C;
        std::vector<double> v;
        double at(std::int64_t t, std::int64_t f, std::int64_t c) const
        {
            // Reads outside the image return zero, which is how the convolutions get their padding
            // without a larger buffer.
            return t < 0 || t >= T || f < 0 || f >= F ? 0.0 : v[static_cast<std::size_t>((t * F + f) * C + c)];
        }
    };
    auto stride2 = [](const Image& in, const std::vector<double>& weight, const std::vector<double>& bias,
                      std::int64_t out, bool depthwise) {
        // Halves both axes, rounding up for sizes of at least 1: 8 becomes 4 and 5 becomes 3.
        Image o{(in.T - 1) / 2 + 1, (in.F - 1) / 2 + 1, out, {}};
        o.v.assign(static_cast<std::size_t>(o.T * o.F * out), 0.0);
        // A depthwise filter sees only the channel it writes, so its weight has a last dimension
        // of 1; otherwise every output sums over all input channels.
        const std::int64_t inPerOut = depthwise ? 1 : in.C;
        for (std::int64_t t = 0; t < o.T; ++t)
            for (std::int64_t f = 0; f < o.F; ++f)
                for (std::int64_t c = 0; c < out; ++c) {
                    double s = bias[c];
                    // Output t reads inputs 2t − 1 to 2t + 1, and frequency works alike; for t = 0
                    // the first of these is padding.
                    for (std::int64_t i = 0; i < 3; ++i)
                        for (std::int64_t j = 0; j < 3; ++j)
                            for (std::int64_t q = 0; q < inPerOut; ++q) // weight [out][kh][kw][in/groups]
                                s += weight[((c * 3 + i) * 3 + j) * inPerOut + q] *
                                     in.at(2 * t - 1 + i, 2 * f - 1 + j, depthwise ? c : q);
                    o.v[static_cast<std::size_t>((t * o.F + f) * out + c)] = s;
                }
        return o;
    };
    auto relu = [](Image& im) {
        for (double& x : im.v)
            x = std::max(0.0, x);
    };
    const std::int64_t C = m_config.encoder.subsamplingConvChannels;
    // With a single channel the features' row-major values already have the [time][freq][channel]
    // layout.
    Image x{features.rows, features.cols, 1, features.v};
    x = stride2(x, w("encoder.pre_encode.conv.0.weight"), w("encoder.pre_encode.conv.0.bias"), C, false);
    relu(x);
    // Keys advance by three per stage: depthwise, pointwise, and an activation without weights. A
    // factor of 8 gives the bound 9, so n takes 2 and 5; with the first convolution that makes
    // three halvings.
    for (int n = 2; n + 1 < 3 * static_cast<int>(std::log2(m_config.encoder.subsamplingFactor)); n += 3) {
        const std::string dw = "encoder.pre_encode.conv." + std::to_string(n);
        const std::string pw = "encoder.pre_encode.conv." + std::to_string(n + 1);
        x = stride2(x, w(dw + ".weight"), w(dw + ".bias"), C, true);
        Image y{x.T, x.F, C, std::vector<double>(x.v.size())};
        const auto& W = w(pw + ".weight");
        const auto& b = w(pw + ".bias");
        // The pointwise step mixes channels at one position at a time, so time and frequency can
        // be walked as one index.
        for (std::int64_t r = 0; r < x.T * x.F; ++r)
            for (std::int64_t o = 0; o < C; ++o) {
                double s = b[o];
                for (std::int64_t i = 0; i < C; ++i)
                    s += W[o * C + i] * x.v[r * C + i];
                y.v[r * C + o] = std::max(0.0, s);
            }
        x = std::move(y);
    }
    // The activations are stored channel-last, so they must be reordered for the projection's
    // weights: with 3 frequencies, channel 1 at frequency 2 goes to column 1·3 + 2 = 5.
    Matrix flat(x.T, C * x.F); // channel-major within a time step
    for (std::int64_t t = 0; t < x.T; ++t)
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t f = 0; f < x.F; ++f)
                flat.at(t, c * x.F + f) = x.at(t, f, c);
    return linear(flat, "encoder.pre_encode.out");
}

Matrix Network::conformerBlock(int layer, const Matrix& input) const
{
    const std::string p = "encoder.layers." + std::to_string(layer) + ".";
    // The width d must be a multiple of the head count H, or the last columns would belong to no
    // head.
    const std::int64_t n = input.rows, d = input.cols, H = m_config.encoder.nHeads, D = d / H;
    auto feedForward = [&](const Matrix& x, const std::string& name) {
        Matrix h = linear(x, p + name + ".linear1");
        // SiLU activation, x · sigmoid(x).
        for (double& v : h.v)
            v = v * sigmoid(v);
        return linear(h, p + name + ".linear2");
    };
    Matrix x = input;
    Matrix f = feedForward(layerNorm(x, p + "norm_feed_forward1"), "feed_forward1");
    // Each of the two feed-forward modules adds only half its output, one before attention and
    // convolution and one after.
    for (std::size_t i = 0; i < x.v.size(); ++i)
        x.v[i] += 0.5 * f.v[i];

    // Self-attention with relative positions: score(i, j) = ((q_i + u)·k_j + (q_i + v)·P(i − j)) / √D.
    const Matrix a = layerNorm(x, p + "norm_self_att");
    const Matrix q = linear(a, p + "self_attn.linear_q"), k = linear(a, p + "self_attn.linear_k"),
                 v = linear(a, p + "self_attn.linear_v");
    // Positions run from −(n − 1) to n − 1. For n = 3 there are 5 rows, and i = 0 with j = 2 reads
    // row 0 − 2 + 2 = 0, which holds position −2.
    Matrix sinusoid(2 * n - 1, d); // row r holds relative position r − (n − 1)
    for (std::int64_t r = 0; r < 2 * n - 1; ++r)
        for (std::int64_t c = 0; c < d; c += 2) {
            // Frequencies fall geometrically with the column; each even column takes the sine and
            // the next one the cosine of the same angle.
            const double angle =
                static_cast<double>(r - (n - 1)) * std::exp(-static_cast<double>(c) * std::log(10000.0) / d);
            sinusoid.at(r, c) = std::sin(angle);
            if (c + 1 < d)
                sinusoid.at(r, c + 1) = std::cos(angle);
        }
    const Matrix pos = linear(sinusoid, p + "self_attn.linear_pos", false);
    // Both position biases are read as flat [heads, D] values, so column c of the queries indexes
    // them directly.
    const auto& u = w(p + "self_attn.pos_bias_u");
    const auto& bv = w(p + "self_attn.pos_bias_v");
    Matrix context(n, d);
    for (std::int64_t h = 0; h < H; ++h)
        for (std::int64_t i = 0; i < n; ++i) {
            // No mask is applied: every frame attends to all n frames, later ones included, so a
            // frame's output depends on everything passed in with it.
            std::vector<double> s(static_cast<std::size_t>(n));
            for (std::int64_t j = 0; j < n; ++j) {
                double ac = 0, bd = 0;
                for (std::int64_t e = 0; e < D; ++e) {
                    const std::int64_t c = h * D + e;
                    ac += (q.at(i, c) + u[c]) * k.at(j, c);
                    bd += (q.at(i, c) + bv[c]) * pos.at(i - j + n - 1, c);
                }
                s[j] = (ac + bd) / std::sqrt(static_cast<double>(D));
            }
            softmaxRow(s);
            for (std::int64_t j = 0; j < n; ++j)
                for (std::int64_t e = 0; e < D; ++e)
                    context.at(i, h * D + e) += s[j] * v.at(j, h * D + e);
        }
    const Matrix attended = linear(context, p + "self_attn.linear_out");
    for (std::size_t i = 0; i < x.v.size(); ++i)
        x.v[i] += attended.v[i];

    // Convolution module: pointwise to 2d, GLU, depthwise (symmetric zero padding), batch norm, SiLU.
    {
        const Matrix c = layerNorm(x, p + "norm_conv");
        const auto& w1 = w(p + "conv.pointwise_conv1.weight"); // [2d, 1, d]
        const auto& b1 = w(p + "conv.pointwise_conv1.bias");
        Matrix glu(n, d);
        for (std::int64_t t = 0; t < n; ++t)
            for (std::int64_t o = 0; o < d; ++o) {
                // The first d outputs carry the signal and the next d its gate, which the sigmoid
                // squeezes between 0 and 1.
                double lo = b1[o], hi = b1[o + d];
                for (std::int64_t i = 0; i < d; ++i) {
                    lo += w1[o * d + i] * c.at(t, i);
                    hi += w1[(o + d) * d + i] * c.at(t, i);
                }
                glu.at(t, o) = lo * sigmoid(hi);
            }
        const std::int64_t K = m_config.encoder.convKernelSize;
        const auto& wd = w(p + "conv.depthwise_conv.weight"); // [d, K, 1]
        const auto& bd = w(p + "conv.depthwise_conv.bias");
        const auto& g = w(p + "conv.batch_norm.weight");
        const auto& be = w(p + "conv.batch_norm.bias");
        const auto& mean = w(p + "conv.batch_norm.running_mean");
        const auto& var = w(p + "conv.batch_norm.running_var");
        Matrix dw(n, d);
        for (std::int64_t t = 0; t < n; ++t)
            for (std::int64_t ch = 0; ch < d; ++ch) {
                double s = bd[ch];
                for (std::int64_t j = 0; j < K; ++j) {
                    // Centres the kernel on t: K = 9 reads t − 4 to t + 4. Frames beyond either
                    // end are skipped, which equals zero padding.
                    const std::int64_t src = t + j - (K - 1) / 2;
                    if (src >= 0 && src < n)
                        s += wd[ch * K + j] * glu.at(src, ch);
                }
                // Batch norm uses the stored running mean and variance, as in inference, so the
                // frames given do not influence the normalisation.
                s = (s - mean[ch]) / std::sqrt(var[ch] + 1e-5) * g[ch] + be[ch];
                dw.at(t, ch) = s * sigmoid(s);
            }
        const Matrix out = linear(dw, p + "conv.pointwise_conv2"); // [d, 1, d] is [d, d]
        for (std::size_t i = 0; i < x.v.size(); ++i)
            x.v[i] += out.v[i];
    }
    f = feedForward(layerNorm(x, p + "norm_feed_forward2"), "feed_forward2");
    for (std::size_t i = 0; i < x.v.size(); ++i)
        x.v[i] += 0.5 * f.v[i];
    return layerNorm(x, p + "norm_out");
}

Matrix Network::transformerLayer(int layer, const Matrix& x) const
{
    const std::string p = "transformer_encoder.layers." + std::to_string(layer) + ".";
    const std::int64_t n = x.rows, d = x.cols, H = m_config.transformer.numAttentionHeads, D = d / H;
    // Applied to both factors, this divides their product by √D: D = 16 gives 0.5 on each side and
    // 0.25 = 1 / √16 together.
    const double scale = 1.0 / std::pow(static_cast<double>(D), 0.25); // on queries and on keys
    const Matrix q = linear(x, p + "first_sub_layer.query_net"), k = linear(x, p + "first_sub_layer.key_net"),
                 v = linear(x, p + "first_sub_layer.value_net");
    Matrix context(n, d);
    for (std::int64_t h = 0; h < H; ++h)
        for (std::int64_t i = 0; i < n; ++i) {
            std::vector<double> s(static_cast<std::size_t>(n));
            for (std::int64_t j = 0; j < n; ++j)
                for (std::int64_t e = 0; e < D; ++e)
                    s[j] += q.at(i, h * D + e) * scale * k.at(j, h * D + e) * scale;
            softmaxRow(s);
            for (std::int64_t j = 0; j < n; ++j)
                for (std::int64_t e = 0; e < D; ++e)
                    context.at(i, h * D + e) += s[j] * v.at(j, h * D + e);
        }
    // Here the normalisation follows the residual sum, while the conformer block normalises the
    // input of each module.
    Matrix h1 = linear(context, p + "first_sub_layer.out_projection");
    for (std::size_t i = 0; i < h1.v.size(); ++i)
        h1.v[i] += x.v[i];
    h1 = layerNorm(h1, p + "layer_norm_1");
    Matrix inner = linear(h1, p + "second_sub_layer.dense_in");
    for (double& e : inner.v)
        e = std::max(0.0, e);
    Matrix h2 = linear(inner, p + "second_sub_layer.dense_out");
    for (std::size_t i = 0; i < h2.v.size(); ++i)
        h2.v[i] += h1.v[i];
    return layerNorm(h2, p + "layer_norm_2");
}

Matrix Network::head(const Matrix& hidden) const
{
    // The activation comes before the first layer as well as between the two layers.
    Matrix h = hidden;
    for (double& e : h.v)
        e = std::max(0.0, e);
    h = linear(h, "sortformer_modules.first_hidden_to_hidden");
    for (double& e : h.v)
        e = std::max(0.0, e);
    h = linear(h, "sortformer_modules.single_hidden_to_spks");
    // Each speaker gets its own sigmoid and no softmax is taken, so a row need not sum to 1 and
    // several speakers can be active in one frame.
    for (double& e : h.v)
        e = sigmoid(e);
    return h;
}

Matrix Network::activities(const Matrix& embeddings) const
{
    Matrix x = embeddings;
    // The scaling belongs here and not in embeddings, which returns unscaled values; frames that
    // are kept and passed in again are therefore scaled once per pass.
    if (m_config.encoder.xscaling)
        for (double& e : x.v)
            e *= std::sqrt(static_cast<double>(m_config.encoder.dModel));
    for (int l = 0; l < m_config.encoder.nLayers; ++l)
        x = conformerBlock(l, x);
    // Maps the conformer's width to the one the transformer layers work in.
    x = linear(x, "sortformer_modules.encoder_proj");
    for (int l = 0; l < m_config.transformer.numLayers; ++l)
        x = transformerLayer(l, x);
    return head(x);
}

Matrix Network::wholePass(const std::vector<float>& samples) const
{
    return activities(embeddings(samples));
}

Matrix Network::embeddings(const std::vector<float>& samples) const
{
    // The features are cut back to their valid length before the front: no padding reaches it. With
    // "per_feature" each band is normalised by its mean and (sample) standard deviation over them.
    Matrix mel = logMel(samples);
    // The statistics span all frames of the call, so a piece of audio normalised alone gives other
    // values than the same piece within a longer signal. Any other setting leaves the features as
    // they are.
    if (m_config.preprocessor.normalize == "per_feature" && mel.rows > 0)
        for (std::int64_t b = 0; b < mel.cols; ++b) {
            double mean = 0, squares = 0;
            for (std::int64_t t = 0; t < mel.rows; ++t)
                mean += mel.at(t, b) / static_cast<double>(mel.rows);
            for (std::int64_t t = 0; t < mel.rows; ++t)
                squares += (mel.at(t, b) - mean) * (mel.at(t, b) - mean);
            // Divides by rows − 1, but at least by 1: a single frame gets deviation 0 and
            // normalises to 0 / 1e-5 = 0 instead of NaN.
            const double deviation = std::sqrt(squares / static_cast<double>(std::max<std::int64_t>(mel.rows - 1, 1)));
            for (std::int64_t t = 0; t < mel.rows; ++t)
                mel.at(t, b) = (mel.at(t, b) - mean) / (deviation + 1e-5);
        }
    return preEncode(mel);
}

} // namespace parlune::diarization::reference
