/*
 * Checks the Conformer encoder piece by piece and then as a whole, on small modules filled with
 * seeded random weights. Masks, relative shift, attention, positional table, subsampling and
 * convolution are each compared with a value worked out by hand or by plain loops. The whole
 * encoder is then run on two inputs that differ only from a certain frame on, to see how far the
 * change travels back. Equal seeds on modules of equal structure give equal weights, and the
 * comparison of masked with unmasked encoders rests on that.
 */
#include "streaming_recognizer/ConformerEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace parlune::asr;
using parlune::tensor::Array;
namespace t = parlune::tensor;

namespace {

// Values are uniform between -spread and spread, and the same seed and shape give the same array
// again.
Array randomArray(const t::Shape& shape, unsigned seed, float spread = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-spread, spread);
    std::vector<float> v(static_cast<size_t>(t::shapeSize(shape)));
    for (float& x : v)
        x = d(rng);
    return Array::fromFloats(v, shape);
}

// Fills every parameter of a module with seeded random values (norm scales near 1).
void randomise(t::Module& m, unsigned seed)
{
    // Each parameter takes the next seed in the order parameters() lists them, so no two share a
    // random sequence. The values are gathered first and applied in one update, after the walk
    // over the parameters is over.
    t::ArrayMap values;
    unsigned s = seed;
    for (const auto& [path, p] : m.parameters()) {
        Array r = randomArray(p.shape(), s++, 0.3f);
        // Adding 1 moves these values from the range -0.3 to 0.3 into 0.7 to 1.3, so a norm scale
        // cannot come out near zero and hide what passes through it.
        if (p.ndim() == 1 && path.ends_with("weight"))
            r = r + 1.0;
        values.emplace(path, r);
    }
    m.update(values);
}

// The sizes depend on each other: dModel must divide by nHeads, here 16 / 2 = 8 per head, and
// tests feeding this configuration unchanged need features 16 wide. A right context of 1 makes
// chunks of 2 encoder frames.
NemotronASRConformerConfig smallConfig()
{
    NemotronASRConformerConfig c;
    c.featIn = 16;
    c.nLayers = 2;
    c.dModel = 16;
    c.nHeads = 2;
    c.ffExpansionFactor = 2;
    c.subsamplingConvChannels = 4;
    c.convKernelSize = 5;
    c.attContextSize = {{8, 1}};
    c.posEmbMaxLen = 32;
    c.useBias = true;
    return c;
}

// Only the first batch entry is read, so the array must have a batch of one.
std::vector<std::vector<float>> rows(const Array& a) // [1, T, W] → T rows
{
    const auto v = a.toFloats();
    const int64_t T = a.dim(1), W = a.dim(2);
    std::vector<std::vector<float>> out(static_cast<size_t>(T));
    for (int64_t i = 0; i < T; ++i)
        out[i].assign(v.begin() + i * W, v.begin() + (i + 1) * W);
    return out;
}

} // namespace

TEST(ConformerEncoder, ChunkedLimitedMaskTable)
{
    struct Case {
        int64_t left, right, frame, firstSeen, lastSeen;
    };
    // A chunk is right + 1 frames, and a frame sees its own chunk plus left / (right + 1) chunks
    // before it. For 56/13 that is 14 frames and 4 chunks: frame 70 lies in chunk 5 and sees
    // chunks 1 to 5, keys 14 to 83, while frame 99 in chunk 7 starts at 42 and is cut off at 99. A
    // left of -1 reaches back to the start, and a negative right acts like 0, giving chunks of one
    // frame.
    const Case cases[] = {
        {56, 13, 0, 0, 13},  {56, 13, 20, 0, 27}, {56, 13, 70, 14, 83}, {56, 13, 99, 42, 99},
        {-1, 13, 90, 0, 97}, {2, -1, 5, 3, 5},    {2, -5, 5, 3, 5},     {0, 3, 6, 4, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << "/" << c.right << " frame " << c.frame);
        const int64_t T = 100;
        Array m = NemotronASRConformer::chunkedLimitedMask(T, c.left, c.right);
        ASSERT_EQ(m.shape(), (t::Shape{1, 1, T, T}));
        const auto v = m.toFloats();
        for (int64_t j = 0; j < T; ++j) {
            const bool seen = j >= c.firstSeen && j <= c.lastSeen;
            // The mask is added to the attention scores, so 0 leaves a key alone and -1e9 drives
            // its weight to nothing after the softmax.
            EXPECT_EQ(v[c.frame * T + j], seen ? 0.0f : -1e9f) << "key " << j;
        }
    }
}

TEST(ConformerEncoder, RelShiftEqualsDirectIndexing)
{
    // Row i, column j of the shifted scores must read relative position (T-1-i+j) of the table,
    // with or without cached keys in front of the queries.
    for (auto [T, Tk] : {std::pair<int64_t, int64_t>{4, 4}, {3, 7}, {1, 5}}) {
        SCOPED_TRACE(testing::Message() << T << " queries, " << Tk << " keys");
        // The table runs from relative position Tk-1 down to -(Tk-1). With 3 queries and 7 keys,
        // the last query stands at key position 6, so against key 0 it needs position 6, which is
        // column 0, and T-1-i+j = 3-1-2+0 gives just that.
        const int64_t P = 2 * Tk - 1;
        Array x = randomArray({2, 3, T, P}, 11);
        Array shifted = t::slice(NemoRelPositionMultiHeadAttention::relShift(x), 3, 0, Tk);
        ASSERT_EQ(shifted.shape(), (t::Shape{2, 3, T, Tk}));
        const auto xs = x.toFloats();
        const auto ss = shifted.toFloats();
        // The 2 batches and 3 heads are walked as 6 consecutive blocks.
        for (int64_t bh = 0; bh < 6; ++bh)
            for (int64_t i = 0; i < T; ++i)
                for (int64_t j = 0; j < Tk; ++j)
                    EXPECT_EQ(ss[(bh * T + i) * Tk + j], xs[(bh * T + i) * P + (T - 1 - i + j)]);
    }
}

TEST(ConformerEncoder, RelativeAttentionMatchesDirectForm)
{
    const int64_t d = 8, H = 2, D = 4, T = 3, cache = 2, Tk = T + cache;
    NemoRelPositionMultiHeadAttention attn(H, d, true);
    randomise(attn, 5);
    NemoRelPositionalEncoding pos(d, 16, false);
    Array keys = randomArray({1, Tk, d}, 21);
    // The queries are the last T rows of the keys, as when two cached frames stand in front of the
    // new ones.
    Array query = t::slice(keys, 1, cache, Tk);
    Array emb = pos.embedding(Tk, t::DType::float32);
    ASSERT_EQ(emb.dim(1), 2 * Tk - 1);
    Array mask = Array::zeros({1, 1, T, Tk});
    {
        auto mv = mask.toFloats();
        mv[0 * Tk + 4] = -1e9f; // query 0 may not see the last key
        mask = Array::fromFloats(mv, {1, 1, T, Tk});
    }
    const auto got = attn.forward(query, keys, keys, emb, mask).toFloats();

    // Direct form: score(i, j) = s·(q_i+u)·k_j + s·(q_i+v)·p(rel = (cache+i) - j).
    auto proj = [](const t::Linear& l, const Array& x) { return l.forward(x).toFloats(); };
    const auto q = proj(*attn.linear_q, query), k = proj(*attn.linear_k, keys), v = proj(*attn.linear_v, keys);
    // Both biases are read as one row of D values per head; u goes with the content score and w
    // with the position score.
    const auto u = attn.posBiasU.toFloats(), w = attn.posBiasV.toFloats();
    const float s = 1.0f / std::sqrt(static_cast<float>(D));
    std::vector<float> ctx(static_cast<size_t>(T * d));
    for (int64_t h = 0; h < H; ++h)
        for (int64_t i = 0; i < T; ++i) {
            std::vector<double> score(Tk);
            for (int64_t j = 0; j < Tk; ++j) {
                // Query i stands at key position cache + i, so query 2 against key 0 gives 4 and
                // query 0 against key 4 gives -2.
                const int64_t rel = (cache + i) - j;
                // The embedding's row for relative position rel, projected by linear_pos.
                std::vector<float> pe(static_cast<size_t>(d));
                for (int64_t c = 0; c < d; c += 2) {
                    // This equals 10000^(-c/d), so with d = 8 the four sine and cosine pairs use
                    // the frequencies 1, 0.1, 0.01 and 0.001.
                    const double freq = std::exp(-static_cast<double>(c) * std::log(10000.0) / d);
                    pe[c] = static_cast<float>(std::sin(rel * freq));
                    pe[c + 1] = static_cast<float>(std::cos(rel * freq));
                }
                const auto p = proj(*attn.linear_pos, Array::fromFloats(pe, {1, 1, d}));
                double ac = 0, bd = 0;
                for (int64_t e = 0; e < D; ++e) {
                    const double qi = q[i * d + h * D + e];
                    ac += (qi + u[h * D + e]) * k[j * d + h * D + e];
                    bd += (qi + w[h * D + e]) * p[h * D + e];
                }
                score[j] = s * ac + s * bd + (i == 0 && j == 4 ? -1e9 : 0.0);
            }
            // Subtracting the largest score first makes the largest exponent 0, so exp cannot
            // overflow and the sum is at least 1. The masked key ends with a weight of 0.
            double mx = -1e300, sum = 0;
            for (double x : score)
                mx = std::max(mx, x);
            for (double& x : score)
                sum += (x = std::exp(x - mx));
            for (int64_t e = 0; e < D; ++e) {
                double acc = 0;
                for (int64_t j = 0; j < Tk; ++j)
                    acc += score[j] / sum * v[j * d + h * D + e];
                // Heads lie side by side in the context row: head 0 fills columns 0 to 3 and head
                // 1 columns 4 to 7, the layout linear_out expects.
                ctx[i * d + h * D + e] = static_cast<float>(acc);
            }
        }
    const auto expected = attn.linear_out->forward(Array::fromFloats(ctx, {1, T, d})).toFloats();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-4) << i;
}

TEST(ConformerEncoder, PositionalEncoding)
{
    NemoRelPositionalEncoding pos(8, 100, false);
    Array x = randomArray({1, 14, 8}, 3);
    // The 14 input frames and 56 cached ones make 70 positions, so the table has 2 * 70 - 1 = 139
    // rows, from 69 down to -69.
    auto [same, emb] = pos.forward(x, 56);
    EXPECT_EQ(same.toFloats(), x.toFloats());
    ASSERT_EQ(emb.shape(), (t::Shape{1, 139, 8}));
    const auto e = emb.toFloats();
    // The frequency of columns 2 and 3 is 10000^(-2/8) = 0.1.
    const double f2 = std::exp(-2.0 * std::log(10000.0) / 8);
    EXPECT_NEAR(e[0], std::sin(69.0), 1e-4); // first row: position 69
    EXPECT_NEAR(e[3], std::cos(69.0 * f2), 1e-4);
    EXPECT_NEAR(e[69 * 8 + 1], 1.0, 1e-6);              // position 0: cos 0
    EXPECT_NEAR(e[138 * 8 + 0], std::sin(-69.0), 1e-4); // last row: position -69

    // A longer input grows the table, never shrinks it.
    auto [_, longEmb] = pos.forward(randomArray({1, 150, 8}, 4), 0);
    EXPECT_EQ(longEmb.dim(1), 299);
    EXPECT_EQ(pos.maxLen(), 151);
    pos.forward(x, 0);
    EXPECT_EQ(pos.maxLen(), 151);

    NemoRelPositionalEncoding scaled(16, 10, true);
    // With scaling on, the input is multiplied by the square root of the width, and sqrt(16) = 4.
    EXPECT_FLOAT_EQ(scaled.forward(Array::ones({1, 1, 16}), 0).first.toFloats()[0], 4.0f);
}

TEST(ConformerEncoder, SubsamplingLengths)
{
    NemotronASRConformerConfig c = smallConfig();
    c.featIn = 128;
    c.subsamplingConvChannels = 2;
    NemotronASRCausalDwStridingSubsampling sub(c);
    EXPECT_EQ(sub.samplingNum, 3);
    // Each halving turns a length n into n / 2 + 1, rounded down before the addition. The 128
    // features become 65, 33 and 17, times 2 channels. Time shrinks the same way, so 112 frames
    // become 57, 29 and 15, and a single frame stays one.
    EXPECT_EQ(sub.out->inputDims(), 17 * 2);
    EXPECT_EQ(sub.depthwise_layers.size(), 2u);
    for (auto [in, out] : {std::pair<int64_t, int64_t>{112, 15}, {128, 17}, {1, 1}, {9, 2}, {16, 3}}) {
        SCOPED_TRACE(in);
        auto [h, lens] = sub.forward(Array::zeros({1, in, 128}), Array::fromInts({static_cast<int32_t>(in)}, {1}));
        EXPECT_EQ(h.shape(), (t::Shape{1, out, c.dModel}));
        EXPECT_EQ(lens.toInts(), std::vector<int32_t>{static_cast<int32_t>(out)});
    }
}

TEST(ConformerEncoder, CausalConvolutionSeesOnlyThePast)
{
    NemotronASRConvolution conv(8, 9, NemotronASRConvContextSize::causal(), true);
    randomise(conv, 9);
    // Kernel 9 needs 8 frames of padding on the left for output i to end its view at input i.
    EXPECT_EQ(conv.padLeft, 8);
    EXPECT_EQ(conv.padRight, 0);
    Array x = randomArray({1, 20, 8}, 1);
    auto base = rows(conv.forward(x));
    ASSERT_EQ(base.size(), 20u);
    auto v = x.toFloats();
    // Only one feature of frame 12 changes. The kernel carries it to the 8 frames after it, which
    // reaches past the last frame, so every output from 12 on must differ.
    v[12 * 8 + 3] += 1.0f;
    auto changed = rows(conv.forward(Array::fromFloats(v, {1, 20, 8})));
    for (int i = 0; i < 20; ++i) {
        if (i < 12)
            EXPECT_EQ(base[i], changed[i]) << i;
        else
            EXPECT_NE(base[i], changed[i]) << i;
    }
    NemotronASRConvolution symmetric(8, 9, NemotronASRConvContextSize::explicitSize(4, 4), false);
    EXPECT_EQ(symmetric.forward(x).dim(1), 20);
    // The output length is input + left + right - (kernel - 1), here 20 + 2 + 0 - 8 = 14.
    NemotronASRConvolution shortened(8, 9, NemotronASRConvContextSize::explicitSize(2, 0), false);
    EXPECT_EQ(shortened.forward(x).dim(1), 14);
}

TEST(ConformerEncoder, WholePassKeepsChunksFromTheFuture)
{
    // With the chunked-limited mask and causal convolutions, frames of a chunk never depend on
    // features of later chunks; without the mask they do.
    NemotronASRConformerConfig c = smallConfig();
    NemotronASRConformer encoder(c);
    randomise(encoder, 2);
    const int64_t frames = 96; // 13 encoder frames, chunks of 2
    Array features = randomArray({1, frames, 16}, 8);
    auto perturbed = features.toFloats();
    // The change starts at feature frame 64, the first one that subsampled frame 8 reads and frame
    // 7 does not. Frame 8 also opens chunk 4, so no earlier chunk may notice.
    for (int64_t i = 64 * 16; i < frames * 16; ++i)
        perturbed[i] += 0.5f;
    Array later = Array::fromFloats(perturbed, {1, frames, 16});

    auto [h, lens] = encoder.forward(features);
    EXPECT_EQ(h.shape(), (t::Shape{1, 13, 16}));
    EXPECT_EQ(lens.toInts(), std::vector<int32_t>{13});
    auto a = rows(h), b = rows(encoder.forward(later).first);
    // Subsampled frame t reads features up to 8t, so frames 0..7 (chunks 0..3) are untouched.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(a[i], b[i]) << i;
    EXPECT_NE(a[8], b[8]);

    // An explicit context list replaces the configured one.
    auto wide = rows(encoder.forward(later, std::nullopt, std::vector<int64_t>{-1, 3}).first);
    auto wideBase = rows(encoder.forward(features, std::nullopt, std::vector<int64_t>{-1, 3}).first);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(wide[i], wideBase[i]) << i;

    NemotronASRConformerConfig unmasked = c;
    unmasked.attContextStyle = "Chunked_Limited"; // compared exactly: no mask
    NemotronASRConformer open(unmasked);
    // The seed matches the masked encoder's, so both hold the same weights and only the mask can
    // make their outputs differ.
    randomise(open, 2);
    auto oa = rows(open.forward(features).first), ob = rows(open.forward(later).first);
    EXPECT_NE(a[0], oa[0]);
    EXPECT_NE(oa[0], ob[0]);
}

TEST(ConformerEncoder, RefusesSettingsItCannotComputeWith)
{
    struct Case {
        const char* key;
        void (*change)(NemotronASRConformerConfig&);
    };
    // Three heads do not divide a width of 16, and zero heads would divide by zero. The factors 6
    // and 1 fail because subsampling works by repeated halving.
    const Case cases[] = {
        {"encoder.n_heads", [](NemotronASRConformerConfig& c) { c.nHeads = 3; }},
        {"encoder.n_heads", [](NemotronASRConformerConfig& c) { c.nHeads = 0; }},
        {"encoder.subsampling_factor", [](NemotronASRConformerConfig& c) { c.subsamplingFactor = 6; }},
        {"encoder.subsampling_factor", [](NemotronASRConformerConfig& c) { c.subsamplingFactor = 1; }},
        {"encoder.pos_emb_max_len", [](NemotronASRConformerConfig& c) { c.posEmbMaxLen = 0; }},
        {"encoder.conv_context_size",
         [](NemotronASRConformerConfig& c) { c.convContextSize = NemotronASRConvContextSize::explicitSize(-1, 0); }},
    };
    for (const Case& k : cases) {
        NemotronASRConformerConfig c = smallConfig();
        k.change(c);
        // The constructor itself has to throw, before any input is run. Another exception type is
        // not caught here and fails the test as well.
        try {
            NemotronASRConformer encoder(c);
            ADD_FAILURE() << k.key;
        } catch (const ConfigDecodingError& e) {
            EXPECT_EQ(e.keyPath(), k.key);
        }
    }
    NemotronASRConformerConfig four = smallConfig();
    four.subsamplingFactor = 4;
    NemotronASRConformer encoder(four);
    EXPECT_EQ(encoder.pre_encode->samplingNum, 2);
    // Two halvings take 16 frames to 9 and then 5.
    EXPECT_EQ(encoder.forward(randomArray({1, 16, 16}, 1)).first.dim(1), 5);
}

// The streaming steps' kernel-1 product must agree with the convolution layer itself, for weights
// stored in float32 and in bfloat16 and widths that are not a whole number of vectors.
TEST(ConformerEncoder, PointwiseProductMatchesTheConvolution)
{
    for (const t::DType type : {t::DType::float32, t::DType::bfloat16}) {
        NemotronASRConvolution conv(40, 5, NemotronASRConvContextSize::causal(), true);
        randomise(conv, 17);
        // The random values are float32, so the cast comes after them and the input is cast to
        // match. A bfloat16 number has only 8 significant bits, which is why its tolerance below
        // is much wider.
        conv.castParameters(type);
        const Array x = randomArray({1, 7, 40}, 3).astype(type);
        for (const auto* layer : {conv.pointwise_conv1.get(), conv.pointwise_conv2.get()})
            EXPECT_LT(t::maxAbsDifference(conv.pointwise(*layer, x).astype(t::DType::float32),
                                          layer->forward(x).astype(t::DType::float32)),
                      type == t::DType::float32 ? 1e-5f : 2e-2f)
                << t::dtypeName(type);
    }
}
