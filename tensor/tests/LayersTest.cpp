/*
 * Compares layers, attention, rotary embedding and the real FFT with loops written from their
 * definitions, which add up in double and round to float at the end. The quantised layers are held
 * to a different reference: a product over their own dequantised weights, or their own results
 * from before packing. That order matters, since packAlone empties the source arrays and the
 * baseline can no longer be computed from them. The switch for packed products and the thread
 * count live outside the layers, so tests that change them set them back.
 */
#include "tensor/Fft.h"
#include "tensor/Layers.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <thread>

using namespace parlune::tensor;
using namespace parlune::tensor::testing;

namespace {

// Direct 2-D convolution in the channels-last layout, straight from the definition.
std::vector<float> naiveConv2d(const Array& x, const Array& w, const Array* bias, std::array<int, 2> s,
                               std::array<int, 2> p, std::array<int, 2> d, int groups)
{
    const auto xv = x.toFloats(), wv = w.toFloats();
    const std::int64_t N = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3);
    // Weights are stored as [out, kernel height, kernel width, in / groups], and Og is the number
    // of output channels in one group.
    const std::int64_t O = w.dim(0), KH = w.dim(1), KW = w.dim(2), Cg = w.dim(3), Og = O / groups;
    // Counts the kernel positions that fit into the padded input. For height 9, kernel 3, stride 2
    // and padding 1 this is (9 + 2 - 2 - 1) / 2 + 1 = 5. For width 8 the division rounds down: 7 /
    // 2 + 1 = 4.
    const std::int64_t OH = (H + 2 * p[0] - d[0] * (KH - 1) - 1) / s[0] + 1;
    const std::int64_t OW = (W + 2 * p[1] - d[1] * (KW - 1) - 1) / s[1] + 1;
    std::vector<float> out;
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t oh = 0; oh < OH; ++oh)
            for (std::int64_t ow = 0; ow < OW; ++ow)
                for (std::int64_t o = 0; o < O; ++o) {
                    // An output channel sees only the input channels of its own group. With 4
                    // inputs, 6 outputs and 2 groups, outputs 0 to 2 read channels 0 and 1, and
                    // outputs 3 to 5 read channels 2 and 3.
                    const std::int64_t g = o / Og;
                    double acc = bias ? bias->toFloats()[static_cast<std::size_t>(o)] : 0.0;
                    for (std::int64_t i = 0; i < KH; ++i)
                        for (std::int64_t j = 0; j < KW; ++j)
                            for (std::int64_t c = 0; c < Cg; ++c) {
                                // Maps a kernel tap back to the unpadded input, so the result is
                                // negative or past the end when the tap falls in the padding.
                                const std::int64_t ih = oh * s[0] + i * d[0] - p[0], iw = ow * s[1] + j * d[1] - p[1];
                                // Padding stands for zeros, so leaving the term out gives the same
                                // sum.
                                if (ih < 0 || ih >= H || iw < 0 || iw >= W)
                                    continue;
                                acc += xv[static_cast<std::size_t>(((n * H + ih) * W + iw) * C + g * Cg + c)] *
                                       wv[static_cast<std::size_t>(((o * KH + i) * KW + j) * Cg + c)];
                            }
                    out.push_back(static_cast<float>(acc));
                }
    return out;
}

} // namespace

TEST(LayersTest, LinearMatchesANaiveProductForFloatAndSixteenBitWeights)
{
    // The layer takes 5 features to 3, and its weight is stored as {out, in}, one row per output.
    Linear l(5, 3);
    l.weight = randomArray({3, 5}, 1);
    l.bias = randomArray({3}, 2);
    const Array x = randomArray({2, 4, 5}, 3);
    const auto xv = x.toFloats(), wv = l.weight.toFloats(), bv = l.bias.toFloats();
    std::vector<float> ref;
    // The layer works on the last axis alone. The leading axes 2 and 4 are treated as 8
    // independent rows.
    for (int r = 0; r < 8; ++r)
        for (int o = 0; o < 3; ++o) {
            double s = bv[static_cast<std::size_t>(o)];
            for (int k = 0; k < 5; ++k)
                s += xv[static_cast<std::size_t>(r * 5 + k)] * wv[static_cast<std::size_t>(o * 5 + k)];
            ref.push_back(static_cast<float>(s));
        }
    const Array y = l(x);
    EXPECT_EQ(y.shape(), (Shape{2, 4, 3}));
    expectClose(y, ref, 1e-5f);
    // bfloat16 weights: the result is bfloat16 for bfloat16 input, and a later weight replaces the cache.
    l.castParameters(DType::bfloat16);
    const Array yb = l(x.astype(DType::bfloat16));
    EXPECT_EQ(yb.dtype(), DType::bfloat16);
    // bfloat16 keeps only 8 significant bits, so the weights, the input and the result all carry
    // rounding the float reference lacks.
    expectClose(yb, ref, 0.05f);
    // With zero weights only the bias is left, so a stale copy of the old weight would show at
    // once. The bias is not in the update and must stay as it was.
    l.update({{"weight", Array::zeros({3, 5}, DType::bfloat16)}}, Module::UpdateCheck::namesOnly);
    std::vector<float> biasOnly;
    for (int r = 0; r < 8; ++r)
        for (int o = 0; o < 3; ++o)
            biasOnly.push_back(bv[static_cast<std::size_t>(o)]);
    // The expected values use the bias from before the cast to bfloat16; the tolerance covers its
    // rounding.
    expectClose(l(x), biasOnly, 0.01f);
    // Four features do not fit a layer built for five.
    EXPECT_THROW(l(randomArray({2, 4}, 1)), parlune::tensor::TensorError);
}

TEST(LayersTest, ConvolutionsMatchTheDirectDefinition)
{
    struct Case {
        const char* name;
        std::int64_t cin, cout;
        std::array<int, 2> k, s, p, d;
        int groups;
        Shape input; // [N, H, W, C]
    } cases[] = {
        {"plain 3x3", 3, 4, {3, 3}, {1, 1}, {0, 0}, {1, 1}, 1, {2, 6, 5, 3}},
        {"wide 3x3 through im2col", 8, 5, {3, 3}, {2, 1}, {1, 0}, {1, 1}, 1, {2, 7, 6, 8}},
        {"stride 2 with padding", 1, 8, {3, 3}, {2, 2}, {1, 1}, {1, 1}, 1, {1, 9, 8, 1}},
        {"depthwise stride 2", 6, 6, {3, 3}, {2, 2}, {0, 0}, {1, 1}, 6, {1, 7, 9, 6}},
        {"pointwise", 5, 7, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, {2, 3, 4, 5}},
        {"two groups, dilation", 4, 6, {2, 3}, {1, 2}, {1, 2}, {2, 1}, 2, {1, 6, 7, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conv2d conv(c.cin, c.cout, c.k, c.s, c.p, c.d, c.groups);
        // The constructor has already given the weight its shape for these groups and kernel
        // sizes; only the values are replaced.
        conv.weight = randomArray(conv.weight.shape(), 4);
        conv.bias = randomArray({c.cout}, 5);
        const Array x = randomArray(c.input, 6);
        const Array y = conv(x);
        expectClose(y, naiveConv2d(x, conv.weight, &conv.bias, c.s, c.p, c.d, c.groups), 1e-5f);
    }
    // 1-D: weights [out, kernel, in/groups] over [N, L, C], as a 2-D convolution with height 1.
    struct Case1 {
        const char* name;
        std::int64_t cin, cout;
        int k, s, p, d, groups;
    } cases1[] = {
        {"causal-style depthwise", 8, 8, 9, 1, 0, 1, 8},
        {"pointwise", 6, 12, 1, 1, 0, 1, 1},
        {"strided, padded, dilated", 4, 6, 3, 2, 2, 2, 2},
    };
    for (const auto& c : cases1) {
        SCOPED_TRACE(c.name);
        Conv1d conv(c.cin, c.cout, c.k, c.s, c.p, c.d, c.groups);
        conv.weight = randomArray(conv.weight.shape(), 7);
        conv.bias = randomArray({c.cout}, 8);
        const Array x = randomArray({2, 20, c.cin}, 9);
        const Array y = conv(x);
        // Inserting a height axis of 1 turns the 1-D weight into the layout naiveConv2d reads. The
        // input gets the same axis below, with stride 1, padding 0 and dilation 1 along it.
        const Array w2 = conv.weight.reshape({c.cout, 1, c.k, c.cin / c.groups});
        expectClose(y,
                    naiveConv2d(x.reshape({2, 1, 20, c.cin}), w2, &conv.bias, {1, c.s}, {0, c.p}, {1, c.d}, c.groups),
                    1e-5f);
        // For the strided case, the length is (20 + 4 - 4 - 1) / 2 + 1 = 10; the causal-style one
        // gives 12.
        EXPECT_EQ(y.dim(1), (20 + 2 * c.p - c.d * (c.k - 1) - 1) / c.s + 1);
    }
    // The weight expects 2 input channels with one group, but the input has 3.
    EXPECT_THROW(conv1d(randomArray({1, 5, 3}, 1), randomArray({4, 3, 2}, 2), nullptr, 1, 0, 1, 1), TensorError);
    // A signal of 2 steps is shorter than the kernel of 3, which gives (2 - 2 - 1) / 1 + 1 = 0
    // output steps. That is an empty result, not an error.
    EXPECT_EQ(conv1d(randomArray({1, 2, 3}, 1), randomArray({4, 3, 3}, 2), nullptr, 1, 0, 1, 1).shape(),
              (Shape{1, 0, 4}));
}

TEST(LayersTest, LstmFollowsTheGateOrderIfgoAndCarriesState)
{
    // One hidden unit, one input: the four weights address the gates i, f, g, o in that order.
    LSTM one(1, 1);
    one.Wx = Array::fromFloats({0.5f, -1.0f, 2.0f, 1.5f}, {4, 1});
    one.Wh = Array::fromFloats({0.3f, 0.2f, -0.4f, 0.1f}, {4, 1});
    one.bias = Array::fromFloats({0.1f, 0.2f, 0.3f, 0.4f}, {4});
    auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
    double h = 0, c = 0;
    std::vector<float> hs, cs;
    for (double x : {1.0, -2.0, 0.5}) {
        // All four gates read h from the step before, so they are computed before anything is
        // updated. At the first step h is 0 and x is 1, so i = sig(0.6), f = sig(-0.8), g =
        // tanh(2.3) and o = sig(1.9).
        const double i = sig(0.5 * x + 0.3 * h + 0.1), f = sig(-1.0 * x + 0.2 * h + 0.2);
        const double g = std::tanh(2.0 * x - 0.4 * h + 0.3), o = sig(1.5 * x + 0.1 * h + 0.4);
        // The cell has to be updated first, because the new hidden value is taken from the new
        // cell.
        c = f * c + i * g;
        h = o * std::tanh(c);
        hs.push_back(static_cast<float>(h));
        cs.push_back(static_cast<float>(c));
    }
    // The result holds the hidden and cell values of all steps, not just the last, so both
    // sequences can be compared in full.
    const auto r = one.forward(Array::fromFloats({1.0f, -2.0f, 0.5f}, {1, 3, 1}));
    EXPECT_EQ(r.hidden.shape(), (Shape{1, 3, 1}));
    expectClose(r.hidden, hs, 1e-6f);
    expectClose(r.cell, cs, 1e-6f);

    // Running in two pieces with the carried state equals one run; batches are independent.
    LSTM l(3, 4);
    l.Wx = randomArray({16, 3}, 1);
    l.Wh = randomArray({16, 4}, 2);
    l.bias = randomArray({16}, 3);
    const Array x = randomArray({2, 5, 3}, 4);
    const auto whole = l.forward(x);
    // The first piece covers steps 0 and 1, so its final state sits at index 1. Slicing that step
    // and squeezing the time axis gives the {2, 4} state the second call takes.
    const auto first = l.forward(slice(x, 1, 0, 2));
    const auto rest =
        l.forward(slice(x, 1, 2, 5), squeeze(slice(first.hidden, 1, 1, 2), 1), squeeze(slice(first.cell, 1, 1, 2), 1));
    expectClose(slice(whole.hidden, 1, 2, 5), rest.hidden.toFloats(), 1e-6f);
    expectClose(slice(whole.cell, 1, 2, 5), rest.cell.toFloats(), 1e-6f);
    // Sequence 1 run alone must match its part of the batched run, which fails if state leaks
    // between sequences.
    const auto single = l.forward(slice(x, 0, 1, 2));
    expectClose(slice(whole.hidden, 0, 1, 2), single.hidden.toFloats(), 1e-6f);
    // The initial state is for 3 sequences while the input holds 2.
    EXPECT_THROW(l.forward(x, Array::zeros({3, 4})), TensorError);
}

TEST(LayersTest, NormsMatchTheirDefinitions)
{
    // 40 features: two full 16-wide blocks of the row reductions plus a tail.
    const Array x = randomArray({3, 40}, 1, -3, 3);
    const Array w = randomArray({40}, 2), b = randomArray({40}, 3);
    const auto xv = x.toFloats(), wv = w.toFloats(), bv = b.toFloats();
    std::vector<float> ln, rms;
    for (int r = 0; r < 3; ++r) {
        // Mean, variance and mean square are accumulated as averages over the 40 features. The
        // variance therefore divides by 40, not 39, and needs the finished mean, hence the
        // separate loop.
        double m = 0, v = 0, sq = 0;
        for (int i = 0; i < 40; ++i)
            m += xv[static_cast<std::size_t>(r * 40 + i)] / 40.0;
        for (int i = 0; i < 40; ++i) {
            const double d = xv[static_cast<std::size_t>(r * 40 + i)] - m;
            v += d * d / 40.0;
            sq += xv[static_cast<std::size_t>(r * 40 + i)] * xv[static_cast<std::size_t>(r * 40 + i)] / 40.0;
        }
        for (int i = 0; i < 40; ++i) {
            const double xi = xv[static_cast<std::size_t>(r * 40 + i)];
            // The epsilon is added inside the square root. The RMS variant below neither subtracts
            // the mean nor adds a bias.
            ln.push_back(static_cast<float>((xi - m) / std::sqrt(v + 1e-5) * wv[static_cast<std::size_t>(i)] +
                                            bv[static_cast<std::size_t>(i)]));
            rms.push_back(static_cast<float>(xi / std::sqrt(sq + 1e-6) * wv[static_cast<std::size_t>(i)]));
        }
    }
    LayerNorm norm(40);
    norm.weight = w;
    norm.bias = b;
    expectClose(norm(x), ln, 1e-5f);
    // The epsilon is passed explicitly here, while LayerNorm above has to come with 1e-5 by
    // default to match.
    RMSNorm r(40, 1e-6f);
    r.weight = w;
    expectClose(r(x), rms, 1e-5f);
}

TEST(LayersTest, AttentionMatchesNaiveSoftmaxWithMasksAndGroupedHeads)
{
    // Four query heads share two key and value heads, and the query and key lengths differ, so a
    // mix-up of the two would show.
    const std::int64_t B = 2, Hq = 4, Hkv = 2, T = 3, Tk = 5, D = 6;
    const Array q = randomArray({B, Hq, T, D}, 1), k = randomArray({B, Hkv, Tk, D}, 2),
                v = randomArray({B, Hkv, Tk, D}, 3);
    // A float mask is added to the scores before the softmax. Its two leading axes of 1 spread it
    // over all batches and heads.
    const Array mask = randomArray({1, 1, T, Tk}, 4, -2, 0);
    const float scale = 0.4f;
    const auto qv = q.toFloats(), kv = k.toFloats(), vv = v.toFloats(), mv = mask.toFloats();
    std::vector<float> ref;
    for (std::int64_t b = 0; b < B; ++b)
        for (std::int64_t h = 0; h < Hq; ++h)
            for (std::int64_t i = 0; i < T; ++i) {
                // Two neighbouring query heads use the same key head: heads 0 and 1 read 0, heads
                // 2 and 3 read 1.
                const std::int64_t kh = h / (Hq / Hkv);
                std::vector<double> s(Tk);
                double mx = -1e30, z = 0;
                for (std::int64_t j = 0; j < Tk; ++j) {
                    double dot = 0;
                    for (std::int64_t d = 0; d < D; ++d)
                        dot += qv[static_cast<std::size_t>(((b * Hq + h) * T + i) * D + d)] *
                               kv[static_cast<std::size_t>(((b * Hkv + kh) * Tk + j) * D + d)];
                    s[static_cast<std::size_t>(j)] = dot * scale + mv[static_cast<std::size_t>(i * Tk + j)];
                    mx = std::max(mx, s[static_cast<std::size_t>(j)]);
                }
                // Replaces each score by its exponential while adding up the total. Subtracting
                // the maximum first keeps the exponentials at or below 1 and cancels out in the
                // division.
                for (auto& e : s)
                    z += (e = std::exp(e - mx));
                for (std::int64_t d = 0; d < D; ++d) {
                    double o = 0;
                    for (std::int64_t j = 0; j < Tk; ++j)
                        o += s[static_cast<std::size_t>(j)] / z *
                             vv[static_cast<std::size_t>(((b * Hkv + kh) * Tk + j) * D + d)];
                    ref.push_back(static_cast<float>(o));
                }
            }
    expectClose(scaledDotProductAttention(q, k, v, scale, mask), ref, 1e-5f);

    // A boolean mask keeps only the true entries; a row with nothing to attend to gives zeros.
    std::vector<std::int32_t> keep(static_cast<std::size_t>(T * Tk), 0);
    keep[0 * Tk + 2] = 1; // query 0 sees key 2 only; query 1 sees nothing; query 2 sees everything
    for (std::int64_t j = 0; j < Tk; ++j)
        keep[static_cast<std::size_t>(2 * Tk + j)] = 1;
    const Array boolMask = Array::fromInts(keep, {T, Tk}, DType::boolean);
    const Array out = scaledDotProductAttention(q, k, v, scale, boolMask);
    const Array v0 = slice(slice(slice(v, 0, 0, 1), 1, 0, 1), 2, 2, 3); // batch 0, kv head 0, key 2
    // With a single key allowed, its softmax weight is 1, so the output is that value row itself.
    expectClose(slice(slice(slice(out, 0, 0, 1), 1, 0, 1), 2, 0, 1), v0.toFloats(), 1e-6f);
    // A plain softmax would divide 0 by 0 here. The tolerance of 0 demands exact zeros for all
    // batches and heads.
    expectClose(slice(out, 2, 1, 2), std::vector<float>(static_cast<std::size_t>(B * Hq * D), 0.0f), 0.0f);
    // A mask row of all true values must act like no mask.
    expectClose(slice(out, 2, 2, 3), slice(scaledDotProductAttention(q, k, v, scale), 2, 2, 3).toFloats(), 1e-6f);
    // Three key heads cannot be shared evenly among four query heads.
    EXPECT_THROW(scaledDotProductAttention(q, randomArray({B, 3, Tk, D}, 1), randomArray({B, 3, Tk, D}, 1), scale),
                 TensorError);
}

TEST(LayersTest, RotaryEmbeddingRotatesPairsOrHalvesAndLeavesTheRestAlone)
{
    const std::int64_t T = 3, D = 8;
    // Only the first 4 of the 8 features are rotated. The reference starts as a copy of the input,
    // so features 4 to 7 are expected back unchanged.
    const int dims = 4;
    const Array x = randomArray({2, T, D}, 1);
    const auto xv = x.toFloats();
    for (bool traditional : {false, true}) {
        SCOPED_TRACE(traditional ? "traditional" : "halves");
        std::vector<float> ref = xv;
        for (int r = 0; r < 2; ++r)
            for (std::int64_t t = 0; t < T; ++t)
                for (int i = 0; i < dims / 2; ++i) {
                    // The offset 5 shifts the positions, so step t turns by the angle of position
                    // t + 5. Pair 0 turns by t + 5 radians, and pair 1 by a hundredth of that, as
                    // 10000^(-2/4) = 0.01.
                    const double theta = static_cast<double>(t + 5) * std::pow(10000.0, -2.0 * i / dims);
                    const std::size_t base = static_cast<std::size_t>((r * T + t) * D);
                    // With 4 rotated features, the traditional layout pairs (0, 1) and (2, 3), and
                    // the other one pairs (0, 2) and (1, 3).
                    const std::size_t a = base + static_cast<std::size_t>(traditional ? 2 * i : i);
                    const std::size_t b = base + static_cast<std::size_t>(traditional ? 2 * i + 1 : i + dims / 2);
                    // Both results read the untouched xv, so writing the first does not disturb
                    // the second.
                    ref[a] = static_cast<float>(xv[a] * std::cos(theta) - xv[b] * std::sin(theta));
                    ref[b] = static_cast<float>(xv[a] * std::sin(theta) + xv[b] * std::cos(theta));
                }
        expectClose(RoPE(dims, traditional)(x, 5), ref, 1e-5f);
    }
    // Ten features cannot be rotated when there are only eight.
    EXPECT_THROW(rope(x, 10, false, 10000.0f), TensorError);
}

TEST(LayersTest, RealFftMatchesTheDiscreteTransform)
{
    // One length is a power of two and the other is odd, which has no bin at half the sampling
    // rate. They give 257 and 5 bins.
    for (std::int64_t n : {512, 9}) {
        SCOPED_TRACE(n);
        const Array x = randomArray({2, n}, 3);
        const auto xv = x.toFloats();
        const ComplexArray X = rfft(x);
        ASSERT_EQ(X.real.shape(), (Shape{2, n / 2 + 1}));
        std::vector<float> re, im;
        for (int r = 0; r < 2; ++r)
            for (std::int64_t k = 0; k <= n / 2; ++k) {
                // Sums the transform term by term in double. Only bins up to n / 2 are needed,
                // since the others of a real signal are complex conjugates of these.
                std::complex<double> s = 0;
                for (std::int64_t t = 0; t < n; ++t)
                    s += static_cast<double>(xv[static_cast<std::size_t>(r * n + t)]) *
                         std::polar(1.0, -2 * M_PI * k * t / n);
                re.push_back(static_cast<float>(s.real()));
                im.push_back(static_cast<float>(s.imag()));
            }
        expectClose(X.real, re, 1e-3f);
        expectClose(X.imag, im, 1e-3f);
    }
    // A requested length pads with zeros or truncates.
    const Array ones = Array::ones({3});
    // Padded to 1, 1, 1, 0, the bins are 3, then 1 - i - 1 = -i, then 1 - 1 + 1 = 1. Truncated to
    // 1, 1, they are 2 and 0.
    expectClose(rfft(ones, 4).real, {3, 0, 1}, 1e-6f);
    expectClose(rfft(ones, 4).imag, {0, -1, 0}, 1e-6f);
    expectClose(rfft(ones, 2).real, {2, 0}, 1e-6f);
}

TEST(LayersTest, BlockFloatLayersComputeWithTheirPackedValues)
{
    // The fields are group size, bits and mode. The three combinations are the ones accepted; the
    // end of the test tries others.
    for (const QuantizationSettings& s : {QuantizationSettings{32, 4, "mxfp4"}, QuantizationSettings{16, 4, "nvfp4"},
                                          QuantizationSettings{32, 8, "mxfp8"}}) {
        SCOPED_TRACE(s.mode);
        Linear l(64, 5);
        l.weight = randomArray({5, 64}, 4);
        l.bias = randomArray({5}, 5);
        const auto q = QuantizedLinear::fromLinear(l, s);
        EXPECT_EQ(q->scales.dtype(), DType::uint8);
        // There is one scale per group along a row: 64 / 32 = 2 for the mx formats and 64 / 16 = 4
        // for nvfp4.
        EXPECT_EQ(q->scales.shape(), (Shape{5, 64 / s.groupSize}));
        const ArrayMap params = q->parameterMap();
        EXPECT_EQ(params.count("biases"), 0u); // the files hold weight and scales only
        EXPECT_EQ(params.count("scales"), 1u);

        // The product is checked against the weights as they come back from the codes, not the
        // originals. Quantisation error thus stays out of the reference, and a tolerance of 1e-5
        // is enough.
        const Array w = dequantize(q->weight, q->scales, Array(), s);
        const auto wv = w.toFloats(), original = l.weight.toFloats(), bv = l.bias.toFloats();
        for (std::size_t i = 0; i < wv.size(); ++i)
            ASSERT_NEAR(wv[i], original[i], 0.35f) << i; // half the widest E2M1 step at a scale of at most 1/4
        const Array x = randomArray({3, 64}, 6);
        const auto xv = x.toFloats();
        std::vector<float> ref, refNoBias;
        for (int r = 0; r < 3; ++r)
            for (int o = 0; o < 5; ++o) {
                double sum = 0.0;
                for (int k = 0; k < 64; ++k)
                    sum += double(xv[std::size_t(r * 64 + k)]) * wv[std::size_t(o * 64 + k)];
                refNoBias.push_back(float(sum));
                ref.push_back(float(sum + bv[std::size_t(o)]));
            }
        expectClose(q->forward(x), ref, 1e-5f);
        q->castParameters(DType::bfloat16); // leaves the uint8 codes alone
        EXPECT_EQ(q->scales.dtype(), DType::uint8);
        EXPECT_EQ(q->forward(x.astype(DType::bfloat16)).dtype(), DType::bfloat16);

        Embedding e(5, 64);
        e.weight = l.weight;
        // Built from the same weight and settings as the linear layer, so its rows must decode to
        // exactly the values in wv, with no tolerance.
        const auto qe = QuantizedEmbedding::fromEmbedding(e, s);
        const Array rows = qe->forward(Array::fromInts({4, 0, 4}, {3}));
        EXPECT_EQ(rows.dtype(), DType::float32);
        const auto rv = rows.toFloats();
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(rv[std::size_t(i)], wv[std::size_t(4 * 64 + i)]);
            EXPECT_EQ(rv[std::size_t(64 + i)], wv[std::size_t(i)]);
        }
        // Used as an output layer the embedding has no bias, hence the second reference.
        expectClose(qe->asLinear(x), refNoBias, 1e-5f);

        // Affine-shaped tensors do not pass for these formats.
        EXPECT_THROW(quantizedMatmul(x, q->weight, q->scales, Array::zeros(q->scales.shape()), s), QuantizationError);
        // Scales of another type are refused even when their values are the same, just as a biases
        // array is above.
        EXPECT_THROW(quantizedMatmul(x, q->weight, q->scales.astype(DType::float32), Array(), s), QuantizationError);
    }
    // Each case breaks one rule: mxfp4 with groups of 16, nvfp4 with groups of 32, mxfp8 with 4
    // bits, and a mode that does not exist.
    EXPECT_THROW(validateQuantization({16, 4, "mxfp4"}), QuantizationError);
    EXPECT_THROW(validateQuantization({32, 4, "nvfp4"}), QuantizationError);
    EXPECT_THROW(validateQuantization({32, 4, "mxfp8"}), QuantizationError);
    EXPECT_THROW(validateQuantization({32, 4, "fp3"}), QuantizationError);
}

// Prompt-sized inputs take the packed 8-bit product once asked for: it must follow weights replaced after its first
// use (as a loader's update does) and keep the float path's result type and bias.
TEST(LayersTest, QuantizedLinearOverManyRowsFollowsReplacedWeights)
{
    const QuantizationSettings s{64, 4, "affine"};
    const std::int64_t rows = 24, in = 128, out = 9;
    const bool packs = kernels::packedProductRows(4) <= rows; // not on a CPU without AVX2
    // The 24 rows are spread over two leading axes, so the layer has to count rows across both.
    const Array x = randomArray({2, rows / 2, in}, 20);
    const auto xv = x.toFloats();
    // Dequantises whatever arrays the layer holds at the moment of the call, so the same function
    // serves before and after the replacement.
    const auto reference = [&](const QuantizedLinear& q) {
        const auto wv = dequantize(q.weight, q.scales, q.biases, s).toFloats();
        const auto bv = q.bias.toFloats();
        std::vector<float> y;
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t o = 0; o < out; ++o) {
                double sum = bv[std::size_t(o)];
                for (std::int64_t k = 0; k < in; ++k)
                    sum += double(xv[std::size_t(r * in + k)]) * wv[std::size_t(o * in + k)];
                y.push_back(float(sum));
            }
        return y;
    };
    Linear first(in, out), second(in, out);
    first.weight = randomArray({out, in}, 21);
    first.bias = randomArray({out}, 22);
    second.weight = randomArray({out, in}, 23, -2.0f, 2.0f);
    auto q = QuantizedLinear::fromLinear(first, s);
    // Kept to show further down that the packed path really gave different numbers.
    const Array floatProduct = q->forward(x); // until asked for, the layer keeps float products
    EXPECT_EQ(q->packedBytes(), 0u);
    q->preparePacked();
    // Rounding x to 8-bit levels moves each product by at most half a step (1/127 of |x| ≤ 1) on
    // each of 128 weights of magnitude up to 1 (2 once replaced).
    const float tolerance = 128 * 1.0f / 127 / 2;
    // The tolerance comes to 128 / 127 / 2, about 0.5.
    const Array y = q->forward(x);
    EXPECT_EQ(y.shape(), (Shape{2, rows / 2, out}));
    EXPECT_EQ(y.dtype(), DType::float32);
    expectClose(y, reference(*q), tolerance);
    EXPECT_GT(q->packedBytes(), 0u);
    // The float product would pass the tolerance as well, so only a difference from it proves that
    // the packed path ran. Where packing is not available there is nothing to tell apart.
    if (packs) {
        EXPECT_NE(y.toFloats(), floatProduct.toFloats()) << "the packed product must have been taken";
    }

    const auto replacement = QuantizedLinear::fromLinear(second, s);
    // The members are assigned directly, with no call that tells the layer. The next forward has
    // to notice that its packed copy belongs to other arrays.
    q->weight = replacement->weight;
    q->scales = replacement->scales;
    q->biases = replacement->biases;
    // The new weights reach 2 instead of 1, so the same rounding of x can move a product twice as
    // far.
    expectClose(q->forward(x), reference(*q), 2 * tolerance);
}

// Once its packed copy holds the weights alone, a layer multiplies every number of rows over it: few
// rows as exactly as the float products, many in 8 bits, with the result type and bias as before.
TEST(LayersTest, QuantizedLinearPackedAloneServesEveryRowCount)
{
    const QuantizationSettings s{64, 4, "affine"};
    const std::int64_t in = 256, out = 21;
    Linear plain(in, out);
    plain.weight = randomArray({out, in}, 31).astype(DType::bfloat16);
    plain.bias = randomArray({out}, 32).astype(DType::bfloat16);
    auto q = QuantizedLinear::fromLinear(plain, s);
    EXPECT_TRUE(q->packable());
    struct RowCase {
        std::int64_t rows;
        float tolerance;
    };
    // The 8-bit rounding of x moves a product by up to 256 · (1/127)/2 · max|w|; float rounding far less.
    const RowCase cases[] = {{1, 1e-4f}, {3, 1e-4f}, {40, 256.0f / 127 / 2}};
    // Inputs and baselines are kept, because the source arrays will be gone when the packed layer
    // is run on the same inputs.
    std::vector<Array> inputs, before;
    for (const RowCase& c : cases) {
        inputs.push_back(randomArray({c.rows, in}, 33 + std::uint32_t(c.rows)));
        // Turns the 8-bit products off for the baseline, which would otherwise carry the same
        // rounding error it is meant to measure.
        kernels::setPackedProducts(false);
        before.push_back(q->forward(inputs.back())); // over the source arrays, in float
        kernels::setPackedProducts(true);
    }
    const DType type = before.front().dtype();
    // Stops the test on failure, since the checks that follow mean something only for a layer that
    // has given up its arrays.
    ASSERT_TRUE(q->packAlone());
    EXPECT_EQ(q->weight.size(), 0);
    EXPECT_EQ(q->scales.size(), 0);
    EXPECT_GT(q->packedBytes(), 0u);
    ASSERT_TRUE(q->packedAlone());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::to_string(cases[i].rows) + " rows");
        const Array y = q->forward(inputs[i]);
        EXPECT_EQ(y.shape(), before[i].shape());
        // With the weight array empty, the result type must come from what the packed layer
        // remembers, not from the array.
        EXPECT_EQ(y.dtype(), type);
        expectClose(y, before[i].toFloats(), cases[i].tolerance);
    }
    // Switched off, the 8-bit products give way to the exact ones over the packed layout.
    kernels::setPackedProducts(false);
    // This is the 40-row input, now held to 1e-4 instead of about 1.0, which only an exact product
    // can meet.
    expectClose(q->forward(inputs.back()), before.back().toFloats(), 1e-4f);
    kernels::setPackedProducts(true);
    // The input width must still be checked although the weight array that had it is empty.
    EXPECT_THROW(q->forward(randomArray({2, 128}, 40)), QuantizationError);

    Linear sixBits(in, out);
    sixBits.weight = randomArray({out, in}, 41);
    // Six-bit codes have no packed form here. packAlone must then return false and leave the layer
    // usable.
    const auto six = QuantizedLinear::fromLinear(sixBits, {64, 6, "affine"});
    EXPECT_FALSE(six->packable());
    EXPECT_FALSE(six->packAlone());
    EXPECT_EQ(six->weight.dim(0), out) << "without a packed product the layer keeps its arrays";
}

// A token embedding whose packed copy holds it alone looks up the same rows, bit for bit, and as the
// output layer multiplies every number of rows as a quantised layer does.
TEST(LayersTest, QuantizedEmbeddingPackedAloneServesLookupsAndProducts)
{
    const std::int64_t count = 37, dims = 256;
    Embedding plain(count, dims);
    plain.weight = randomArray({count, dims}, 51).astype(DType::bfloat16);
    // With 37 rows the valid indices run from -37 to 36, so 36 and -1 name the same last row.
    const Array indices = Array::fromInts({0, 36, -1, 17, 16}, {5});
    for (const int bits : {4, 8}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        auto q = QuantizedEmbedding::fromEmbedding(plain, {64, bits, "affine"});
        ASSERT_TRUE(q->packable());
        // All baselines are taken before packAlone. The lookups come first, and the products below
        // run with the 8-bit path turned off.
        const Array rows = q->forward(indices), floatRows = q->floatRows(indices);
        const Array one = randomArray({1, dims}, 52), many = randomArray({40, dims}, 53);
        kernels::setPackedProducts(false);
        const Array oneBefore = q->asLinear(one), manyBefore = q->asLinear(many);
        kernels::setPackedProducts(true);

        ASSERT_TRUE(q->packAlone());
        EXPECT_EQ(q->weight.size(), 0);
        EXPECT_EQ(q->scales.size(), 0);
        // The scales array is empty by now, so the type has to be remembered apart from it.
        EXPECT_EQ(q->scaleType(), DType::bfloat16);
        EXPECT_GT(q->packedBytes(), 0u);
        const Array after = q->forward(indices);
        EXPECT_EQ(after.dtype(), rows.dtype());
        EXPECT_EQ(after.shape(), rows.shape());
        // Lookups only decode stored values, so they are compared for equality and not within a
        // tolerance.
        EXPECT_EQ(after.toFloats(), rows.toFloats());
        EXPECT_EQ(q->floatRows(indices).toFloats(), floatRows.toFloats());
        // 37 and -38 are the first indices outside the valid range on either side, and the bounds
        // must survive the loss of the weight array.
        EXPECT_THROW(q->forward(Array::fromInts({37}, {1})), QuantizationError);
        EXPECT_THROW(q->forward(Array::fromInts({-38}, {1})), QuantizationError);

        // A single row takes the exact product even with the 8-bit path on, so the close tolerance
        // applies. The 40 rows below are allowed the rounding of x.
        EXPECT_EQ(q->asLinear(one).dtype(), oneBefore.dtype());
        expectClose(q->asLinear(one), oneBefore.toFloats(), 1e-4f);
        // Many rows are rounded to 8-bit levels (see QuantizedLinearPackedAloneServesEveryRowCount).
        expectClose(q->asLinear(many), manyBefore.toFloats(), 256.0f / 127 / 2);
    }
}

// A layer's copy is packed on the pool while pool jobs of another thread ask the layer for it:
// packing must not hold the layer while it waits for the pool those jobs hold.
TEST(LayersTest, PackingWhilePoolJobsOfAnotherThreadAskForTheCopy)
{
    const QuantizationSettings s{64, 4, "affine"};
    Linear plain(256, 128);
    plain.weight = randomArray({128, 256}, 51);
    const auto q = QuantizedLinear::fromLinear(plain, s);
    if (!q->packable())
        GTEST_SKIP() << "no packed product for this format";
    // Puts the thread count back when the test ends, also when it ends early.
    struct ThreadCount {
        int saved = kernels::threadCount();
        ~ThreadCount() { kernels::setThreadCount(saved); }
    } restore;
    // Needs several threads, so that pool jobs can be asking for the copy while another thread
    // packs.
    kernels::setThreadCount(std::max(restore.saved, 4));
    // One slot per job index, atomic because the jobs run on different threads. The collected
    // sizes are touched by the calling thread alone, after parallelFor has returned, and need no
    // lock.
    std::vector<std::atomic<std::size_t>> seen(64);
    std::vector<std::size_t> sizes;
    const auto askOnThePool = [&] {
        kernels::parallelFor(0, 64, 1, [&](std::int64_t b, std::int64_t e) {
            // Slow enough that the calling thread, which holds the pool, takes some of them too.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            for (std::int64_t i = b; i < e; ++i)
                seen[std::size_t(i)] = q->packedBytes();
        });
        for (const auto& bytes : seen)
            sizes.push_back(bytes);
    };
    // Runs once before the packing thread exists, so the sizes also cover a layer that has no copy
    // yet.
    askOnThePool();
    std::atomic<bool> made{false};
    std::thread packer([&] {
        q->preparePacked();
        made = true;
    });
    // Keeps the pool busy for at least three rounds and on until the copy is made. If packing held
    // the layer while it waited for the pool, neither side could go on, and the failure would show
    // as a hang.
    for (int round = 0; round < 3 || !made; ++round)
        askOnThePool();
    packer.join();
    // Read after the join, so this is the size of the finished copy. A job may have seen either
    // that or 0; anything between would be a copy published half packed.
    const std::size_t whole = q->packedBytes();
    EXPECT_GT(whole, 0u);
    for (std::size_t bytes : sizes)
        EXPECT_TRUE(bytes == 0 || bytes == whole) << bytes << " bytes: a copy seen before it was whole";
}
