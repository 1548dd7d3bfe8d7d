// One-row products batched into one step against the layers' own forward passes: 4- and 8-bit,
// float and bfloat16 layers, with and without biases, and a format left to the general path, mixed
// in one batch.

#include "platform/language_model_runtime/RowBatch.h"

#include "tensor/Quantized.h"
#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace parlune::language_model::detail {
namespace {

namespace kn = tensor::kernels;
using tensor::Array;
using tensor::Linear;

// Builds a layer with normally distributed weights, stored as {out, in}, and quantizes that same
// layer through fromLinear when q is given. The draws come from the caller's generator, so the
// order of the calls decides which values each layer gets; a call put in between changes the
// layers after it.
std::shared_ptr<Linear> layer(std::int64_t in, std::int64_t out, std::optional<tensor::QuantizationSettings> q,
                              std::mt19937& random, bool bias = false, tensor::DType type = tensor::DType::bfloat16)
{
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<float> w(static_cast<std::size_t>(in * out));
    for (float& v : w)
        v = d(random);
    auto plain = std::make_shared<Linear>(in, out, bias);
    plain->weight = Array::fromFloats(w, {out, in}, type);
    if (bias) {
        std::vector<float> b(static_cast<std::size_t>(out));
        for (float& v : b)
            v = d(random);
        // The bias is bfloat16 whatever the weight type, so a float32 layer with a bias covers
        // mixed types.
        plain->bias = Array::fromFloats(b, {out}, tensor::DType::bfloat16);
    }
    if (!q)
        return plain;
    return tensor::QuantizedLinear::fromLinear(*plain, *q);
}

// The reference for the comparisons: the row goes through the layer's own forward as a {1, n}
// array.
std::vector<float> forward(const Linear& l, const std::vector<float>& x)
{
    return l.forward(Array::fromFloats(x, {1, std::int64_t(x.size())})).toFloats();
}

float tanhf_(float v)
{
    return std::tanh(v);
}
// The callback handed to addGated. It works in place: g holds the gate products on entry and
// tanh(g) * u on return. The gated lambda in the first test must compute the same formula, or the
// expected values no longer fit.
void tanhGate(float* g, const float* u, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        g[i] = std::tanh(g[i]) * u[i];
}

TEST(RowBatch, MixedLayersAndInputsMatchTheirForwardPasses)
{
    const std::int64_t K = 128;
    std::mt19937 random(9);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> x1(K), x2(K);
    for (float& v : x1)
        v = d(random);
    for (float& v : x2)
        v = d(random);
    // The second value of the settings is the bit width.
    const tensor::QuantizationSettings four{64, 4, "affine"}, eight{32, 8, "affine"};
    const auto big = layer(K, 3001, four, random); // cut into several tasks
    // Output counts such as 37, 9, 70 and 11 are not multiples of 8 or 16, the floats in an AVX2
    // or AVX-512 register, so a kernel that fills whole registers with rows has a remainder to
    // deal with.
    const auto other = layer(K, 37, tensor::QuantizationSettings{32, 4, "affine"}, random);
    const auto wide = layer(K, 20, eight, random);
    const auto plain = layer(K, 9, std::nullopt, random);
    const auto wideFloat = layer(K, 130, std::nullopt, random, true, tensor::DType::float32);
    const auto biased = layer(K, 70, four, random, true);
    const auto sixBits = layer(K, 11, tensor::QuantizationSettings{64, 6, "affine"}, random); // the general path
    const auto gateDense = layer(K, 40, std::nullopt, random), upFour = layer(K, 40, four, random);
    const auto gate = layer(K, 50, four, random), up = layer(K, 50, four, random);
    const auto gate8 = layer(K, 12, eight, random), up8 = layer(K, 12, eight, random);

    // One product of the batch: expected is computed once before the rounds, got is refilled for
    // each round.
    struct Want {
        std::vector<float> expected, got;
    };
    // The index ties an expected result to its call on the batch further down, so a new product
    // needs a larger count, an expected entry and a batch call with the same index.
    std::vector<Want> all(12);
    // Runs both layers on the same input and combines them element by element, outside the batch
    // code.
    auto gated = [&](const Linear& g, const Linear& u, const std::vector<float>& x) {
        std::vector<float> a = forward(g, x), b = forward(u, x);
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i] = tanhf_(a[i]) * b[i];
        return a;
    };
    std::vector<float> residual(37);
    for (float& v : residual)
        v = d(random);
    all[0].expected = forward(*big, x1);
    all[1].expected = forward(*other, x2); // another input of the same width in the same batch
    all[2].expected = forward(*wide, x1);
    all[3].expected = forward(*plain, x2);
    all[4].expected = gated(*gate, *up, x1);
    all[5].expected = gated(*gate8, *up8, x2);
    all[6].expected = forward(*big, x2);
    all[7].expected = forward(*wideFloat, x1);
    all[8].expected = forward(*biased, x2);
    all[9].expected = forward(*sixBits, x1);
    all[10].expected = gated(*gateDense, *upFour, x2);
    all[11].expected = forward(*other, x1);
    // addTo adds to what the output already holds, so the residual belongs in the expected sum: a
    // residual of 0.5 and a product of 0.25 must give 0.75.
    for (std::size_t i = 0; i < residual.size(); ++i)
        all[11].expected[i] += residual[i];

    // Over the layers' own arrays, then over packed copies standing in for them (the 6-bit layer
    // has none and stays on the general path).
    const kn::Isa original = kn::activeIsa();
    // The source layout has to come first, since packAlone changes the layers themselves and
    // nothing here changes them back. The expected values date from before the packing, so both
    // rounds are held to the same numbers.
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed copies alone" : "source layout");
        if (packed) {
            for (const auto* l : {&big, &other, &wide, &biased, &upFour, &gate, &up, &gate8, &up8})
                ASSERT_TRUE(std::dynamic_pointer_cast<tensor::QuantizedLinear>(*l)->packAlone());
        }
        // On every instruction set this CPU has.
        for (const kn::Isa isa : {kn::Isa::scalar, kn::Isa::avx2, kn::Isa::avx512}) {
            kn::setIsa(isa);
            if (kn::activeIsa() != isa)
                continue;
            SCOPED_TRACE("instruction set " + std::to_string(int(isa)));
            // NaN fails every ASSERT_NEAR, so a row that is never written, or is added to instead
            // of overwritten, cannot pass by chance. Entry 11 then gets the residual instead,
            // because addTo needs a real starting value.
            for (auto& w : all)
                w.got.assign(w.expected.size(), NAN);
            all[11].got = residual;

            RowBatch batch;
            batch.add(*big, x1.data(), all[0].got.data());
            batch.add(*other, x2.data(), all[1].got.data());
            batch.add(*wide, x1.data(), all[2].got.data());
            batch.add(*plain, x2.data(), all[3].got.data());
            batch.addGated(*gate, *up, tanhGate, x1.data(), all[4].got.data());
            batch.addGated(*gate8, *up8, tanhGate, x2.data(), all[5].got.data());
            batch.add(*big, x2.data(), all[6].got.data());
            batch.add(*wideFloat, x1.data(), all[7].got.data());
            batch.add(*biased, x2.data(), all[8].got.data());
            batch.add(*sixBits, x1.data(), all[9].got.data());
            batch.addGated(*gateDense, *upFour, tanhGate, x2.data(), all[10].got.data());
            batch.addTo(*other, x1.data(), all[11].got.data());
            batch.run();
            // The tolerance grows with the expected value: 1e-4 around 0, and 4e-4 for an expected
            // 3.
            for (std::size_t p = 0; p < all.size(); ++p)
                for (std::size_t i = 0; i < all[p].expected.size(); ++i)
                    ASSERT_NEAR(all[p].got[i], all[p].expected[i], 1e-4 * (1 + std::abs(all[p].expected[i])))
                        << "product " << p << " row " << i;

            // The batch is empty again: a second run computes nothing and touches no output.
            std::fill(all[0].got.begin(), all[0].got.end(), -1.0f);
            batch.run();
            EXPECT_EQ(all[0].got[0], -1.0f);
        }
        // Restores the starting instruction set, so that the next round packs its layers under it
        // and later tests are not left on the last one tried.
        kn::setIsa(original);
    }
}

// A normalised input made by the step's threads and products added to a residual, for the one-row
// kernels and for a layer left to the general path (which needs the row in memory).
TEST(RowBatch, NormalisedInputAndResidualProducts)
{
    const std::int64_t K = 128;
    std::mt19937 random(5);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> source(K), weight(K), residual(3001), sixResidual(11);
    for (float& v : source)
        v = 3.0f * d(random);
    for (float& v : weight)
        v = 1.0f + 0.1f * d(random);
    for (float& v : residual)
        v = d(random);
    for (float& v : sixResidual)
        v = d(random);
    // The reference norm: the sum of squares is taken in double, divided by K, raised by 1e-6 and
    // turned into an inverse root. If every source value were 2, the mean square would be 4 and
    // inv about 0.5, so each entry would come out close to its weight.
    std::vector<float> normed(K);
    double ss = 0;
    for (float v : source)
        ss += double(v) * v;
    const float inv = float(1.0 / std::sqrt(ss / K + 1e-6));
    for (std::int64_t i = 0; i < K; ++i)
        normed[size_t(i)] = source[size_t(i)] * inv * weight[size_t(i)];

    const tensor::QuantizationSettings four{64, 4, "affine"};
    const auto big = layer(K, 3001, four, random), plain = layer(K, 40, std::nullopt, random);
    const auto sixBits = layer(K, 11, tensor::QuantizationSettings{64, 6, "affine"}, random);
    const auto down = layer(K, 3001, four, random);
    const std::vector<float> wantBig = forward(*big, normed), wantPlain = forward(*plain, normed);
    const std::vector<float> wantSix = forward(*sixBits, normed);

    // x starts as NaN because the batch itself has to fill it. A product that read x before the
    // norm was written would carry NaN into its output and fail.
    std::vector<float> x(K, NAN), gotBig(3001, NAN), gotPlain(40, NAN), sixAdded = sixResidual;
    RowBatch batch;
    // The epsilon must equal the 1e-6 of the reference above, and x is the same pointer that the
    // products below take as their input.
    batch.normalizedInput(x.data(), source.data(), weight.data(), 1e-6f, K);
    batch.add(*big, x.data(), gotBig.data());
    batch.add(*plain, x.data(), gotPlain.data());
    batch.addTo(*sixBits, x.data(), sixAdded.data());
    batch.run();
    for (std::size_t i = 0; i < wantBig.size(); ++i)
        ASSERT_NEAR(gotBig[i], wantBig[i], 1e-4 * (1 + std::abs(wantBig[i]))) << i;
    for (std::size_t i = 0; i < wantPlain.size(); ++i)
        ASSERT_NEAR(gotPlain[i], wantPlain[i], 1e-4 * (1 + std::abs(wantPlain[i]))) << i;
    for (std::size_t i = 0; i < wantSix.size(); ++i)
        ASSERT_NEAR(sixAdded[i], sixResidual[i] + wantSix[i], 1e-4 * (1 + std::abs(wantSix[i]))) << i;

    // The norm of a residual with a normed block output added, for both paths; the new residual is
    // written out once.
    std::vector<float> addend(K), addendWeight(K);
    for (float& v : addend)
        v = d(random);
    for (float& v : addendWeight)
        v = 1.0f + 0.1f * d(random);
    std::vector<float> wantResidual(K), wantInput(K);
    double as = 0;
    for (float v : addend)
        as += double(v) * v;
    const float ainv = float(1.0 / std::sqrt(as / K + 1e-6));
    // Two norms in a row: the addend is scaled by its own norm and weight and added to source,
    // then the sum is normalised with weight. With source 1, addend 2 and addendWeight 1
    // throughout, ainv is about 0.5, the residual about 2, rinv about 0.5 and the input about
    // weight.
    for (std::int64_t i = 0; i < K; ++i)
        wantResidual[size_t(i)] = source[size_t(i)] + addend[size_t(i)] * ainv * addendWeight[size_t(i)];
    double rs = 0;
    for (float v : wantResidual)
        rs += double(v) * v;
    const float rinv = float(1.0 / std::sqrt(rs / K + 1e-6));
    for (std::int64_t i = 0; i < K; ++i)
        wantInput[size_t(i)] = wantResidual[size_t(i)] * rinv * weight[size_t(i)];
    // The first pass has only the 4-bit layer in the batch, the second adds the 6-bit one. The
    // updated residual and the 4-bit output must be the same in both.
    for (const bool withFallback : {false, true}) {
        std::vector<float> updated(K, NAN), gotSix(11, NAN);
        // gotBig still holds the earlier results, and clearing it keeps them from hiding a row
        // that is not written.
        std::fill(gotBig.begin(), gotBig.end(), NAN);
        batch.normalizedInput(x.data(), source.data(), weight.data(), 1e-6f, K, addend.data(), addendWeight.data(),
                              updated.data());
        batch.add(*big, x.data(), gotBig.data());
        if (withFallback)
            batch.add(*sixBits, x.data(), gotSix.data());
        batch.run();
        for (std::int64_t i = 0; i < K; ++i)
            ASSERT_NEAR(updated[size_t(i)], wantResidual[size_t(i)], 1e-5) << i;
        const std::vector<float> want = forward(*big, wantInput);
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(gotBig[i], want[i], 1e-4 * (1 + std::abs(want[i]))) << i;
        if (withFallback) {
            const std::vector<float> wantSixRow = forward(*sixBits, wantInput);
            for (std::size_t i = 0; i < wantSixRow.size(); ++i)
                ASSERT_NEAR(gotSix[i], wantSixRow[i], 1e-4 * (1 + std::abs(wantSixRow[i]))) << i;
        }
    }

    // Added to a residual by the one-row kernels, over several units; the next batch has no norm.
    const std::vector<float> wantDown = forward(*down, source);
    std::vector<float> added = residual;
    // The input is the raw source, so a norm left over from the previous batch would show up as a
    // wrong product.
    batch.addTo(*down, source.data(), added.data());
    batch.run();
    for (std::size_t i = 0; i < residual.size(); ++i)
        ASSERT_NEAR(added[i], residual[i] + wantDown[i], 1e-4 * (1 + std::abs(wantDown[i]))) << i;
}

// The token embedding as the output layer, over its source layout and over the packed copy that
// holds it alone (a partial last panel included); the announced memory then names the packed copy.
TEST(RowBatch, EmbeddingAsOutputLayerOverEitherLayout)
{
    const std::int64_t count = 1001, dims = 128;
    std::mt19937 random(13);
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<float> w(static_cast<std::size_t>(count * dims)), x(static_cast<std::size_t>(dims));
    for (float& v : w)
        v = d(random);
    for (float& v : x)
        v = d(random);
    tensor::Embedding plain(count, dims);
    plain.weight = Array::fromFloats(w, {count, dims}, tensor::DType::bfloat16);
    for (const int bits : {4, 8}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const auto q = tensor::QuantizedEmbedding::fromEmbedding(plain, {64, bits, "affine"});
        // Computed before any packing, so that both layouts are compared with the source layout's
        // result.
        const std::vector<float> want = q->asLinear(Array::fromFloats(x, {1, dims})).toFloats();
        for (const bool packed : {false, true}) {
            SCOPED_TRACE(packed ? "packed copy alone" : "source layout");
            if (packed) {
                ASSERT_TRUE(q->packAlone());
            }
            std::vector<float> got(static_cast<std::size_t>(count), NAN);
            RowBatch batch;
            // The output has one value for each row of the embedding, hence count entries.
            batch.addEmbedding(*q, x.data(), got.data());
            batch.run();
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::abs(want[i]))) << "row " << i;
            // The plan must hold a single entry covering all rows. Its key follows the layout in
            // use, so it has to change once the embedding is packed.
            Team::Prefetch plan;
            RowBatch::describeEmbedding(plan, *q);
            ASSERT_EQ(plan.entries, 1);
            EXPECT_EQ(plan.entry[0].rows, count);
            EXPECT_EQ(plan.key, packed ? static_cast<const void*>(q->packedAlone()->levels) : q->weight.rawData());
        }
    }
}

} // namespace
} // namespace parlune::language_model::detail
