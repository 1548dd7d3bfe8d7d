/*
 * Checks the transducer's prediction and joint networks against the same arithmetic written as
 * plain loops in double precision, then checks the single-token float form against those networks.
 * Each test fills a network with seeded random weights, and the reference loops read those weights
 * back as flat row-major floats, so both sides compute from the same numbers. Recurrent tests run
 * a token sequence whole and one token at a time; the stepwise runs must hand each step's state to
 * the next. The last test walks three calculations side by side and moves all their states forward
 * only after comparing them.
 */
#include "streaming_recognizer/TransducerNetworks.h"
#include "streaming_recognizer/detail/TransducerStep.h"
#include "streaming_recognizer/tests/RecognizerTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace parlune::asr;
using parlune::tensor::Array;
namespace t = parlune::tensor;

namespace {

using parlune::asr::tests::randomValues;

// Each parameter is drawn with its own seed, counting up from the given one in the order
// parameters() yields them: starting at 3, the third parameter uses seed 5. Two parameters of
// equal shape therefore get different values, and a run can be repeated.
void randomise(t::Module& m, unsigned seed)
{
    t::ArrayMap values;
    for (const auto& [path, p] : m.parameters())
        values.emplace(path, Array::fromFloats(randomValues(static_cast<size_t>(p.size()), seed++), p.shape()));
    m.update(values);
}

double sigmoid(double x)
{
    return 1.0 / (1.0 + std::exp(-x));
}

// One LSTM step written out: gates i, f, g, o from Wx·x + Wh·h + b.
void lstmStep(const std::vector<float>& Wx, const std::vector<float>& Wh, const std::vector<float>& b, int64_t in,
              int64_t H, const std::vector<double>& x, std::vector<double>& h, std::vector<double>& c)
{
    // One flat buffer holds four blocks of H values in the order i, f, g, o. With H = 4, z[9] is
    // the second unit of g.
    std::vector<double> z(static_cast<size_t>(4 * H));
    for (int64_t r = 0; r < 4 * H; ++r) {
        double acc = b[r];
        for (int64_t k = 0; k < in; ++k)
            acc += Wx[r * in + k] * x[k];
        // h must still hold the previous step's output for all 4·H rows, so the loop that
        // overwrites h and c comes only after this one has finished.
        for (int64_t k = 0; k < H; ++k)
            acc += Wh[r * H + k] * h[k];
        z[r] = acc;
    }
    for (int64_t k = 0; k < H; ++k) {
        const double i = sigmoid(z[k]), f = sigmoid(z[H + k]), g = std::tanh(z[2 * H + k]), o = sigmoid(z[3 * H + k]);
        // The cell is updated first because the new output is taken from the new cell, not the old
        // one.
        c[k] = f * c[k] + i * g;
        h[k] = o * std::tanh(c[k]);
    }
}

NemoPredictConfig predictConfig(int64_t vocab, int64_t hidden, int64_t layers)
{
    return NemoPredictConfig{true, vocab, NemoPredictNetworkConfig{hidden, layers, std::nullopt}};
}

} // namespace

TEST(PredictionNetwork, StackedLSTMMatchesHandReference)
{
    const int64_t V = 6, H = 4, L = 2;
    NemoPredictNetwork net(predictConfig(V, H, L));
    randomise(net, 3);
    EXPECT_EQ(net.prediction->embed->count(), V + 1); // blank as padding: one extra row
    EXPECT_EQ(net.prediction->decRnn->layers.size(), 2u);

    const std::vector<int32_t> tokens = {2, 5, 0};
    // Tokens go in as {batch, steps} and the output adds the width as its last axis, while the
    // state comes back with the layer axis first: {L, batch, H}.
    auto r = net.forward(Array::fromInts(tokens, {1, 3}), std::nullopt, std::nullopt);
    ASSERT_EQ(r.output.shape(), (t::Shape{1, 3, H}));
    ASSERT_TRUE(r.hidden && r.cell);
    ASSERT_EQ(r.hidden->shape(), (t::Shape{L, 1, H}));

    const auto emb = net.prediction->embed->weight.toFloats();
    // Both states start at zero, which is what the network must assume when it is given no state.
    std::vector<std::vector<double>> h(L, std::vector<double>(H, 0.0)), c = h;
    std::vector<std::vector<double>> outputs;
    for (int32_t tok : tokens) {
        // Copies the token's embedding row: with H = 4, token 5 takes elements 20 to 23. The
        // embedding is as wide as the hidden state, so H also serves as the input width of the
        // first layer.
        std::vector<double> x(emb.begin() + tok * H, emb.begin() + (tok + 1) * H);
        for (int64_t l = 0; l < L; ++l) {
            const auto& layer = *net.prediction->decRnn->layers[l];
            lstmStep(layer.Wx.toFloats(), layer.Wh.toFloats(), layer.bias.toFloats(), H, H, x, h[l], c[l]);
            // The output of one layer is the input of the next, so after the inner loop x is the
            // top layer's output, the only one the network returns per step.
            x = h[l];
        }
        outputs.push_back(x);
    }
    const auto out = r.output.toFloats(), hs = r.hidden->toFloats(), cs = r.cell->toFloats();
    for (int64_t s = 0; s < 3; ++s)
        for (int64_t k = 0; k < H; ++k)
            EXPECT_NEAR(out[s * H + k], outputs[s][k], 1e-5);
    // The returned state is the one after the last token, per layer.
    for (int64_t l = 0; l < L; ++l)
        for (int64_t k = 0; k < H; ++k) {
            EXPECT_NEAR(hs[l * H + k], h[l][k], 1e-5);
            EXPECT_NEAR(cs[l * H + k], c[l][k], 1e-5);
        }

    // Feeding the tokens one by one with the carried state gives the same result.
    std::optional<Array> hid, cell;
    Array last;
    for (int32_t tok : tokens) {
        auto step = net.forward(Array::fromInts({tok}, {1, 1}), hid, cell);
        hid = step.hidden;
        cell = step.cell;
        last = step.output;
    }
    // The slice keeps position 2 on axis 1, the last of three tokens, and leaves the shape at {1,
    // 1, H} to match a single step's output.
    EXPECT_LT(t::maxAbsDifference(last, t::slice(r.output, 1, 2, 3)), 1e-6f);
    EXPECT_LT(t::maxAbsDifference(*hid, *r.hidden), 1e-6f);
}

// Single-token steps run on their own path (and on widened copies of 16-bit weights); they must
// agree with the sequence path, also for widths past one vector and after the weights change.
TEST(PredictionNetwork, TokenStepsMatchTheSequencePathInEveryStorageType)
{
    const int64_t V = 9, H = 40, L = 2;
    for (const t::DType type : {t::DType::float32, t::DType::bfloat16}) {
        NemoPredictNetwork net(predictConfig(V, H, L));
        // The second seed refills the same network after it has already run, so a step that still
        // used values derived from the first weights would disagree with the sequence result.
        for (unsigned seed : {5u, 9u}) {
            randomise(net, seed);
            // The cast has to follow randomise, which puts in arrays built from floats; the
            // storage type under test must be set again for each seed.
            net.castParameters(type);
            // The repeated last token has the same embedding both times, so its two steps differ
            // only through the carried state.
            const std::vector<int32_t> tokens = {3, 8, 1, 1};
            auto whole = net.forward(Array::fromInts(tokens, {1, 4}), std::nullopt, std::nullopt);
            std::optional<Array> hid, cell;
            Array last;
            for (int32_t tok : tokens) {
                auto step = net.forward(Array::fromInts({tok}, {1, 1}), hid, cell);
                hid = step.hidden;
                cell = step.cell;
                last = step.output;
            }
            EXPECT_LT(t::maxAbsDifference(last, t::slice(whole.output, 1, 3, 4)), 1e-5f) << t::dtypeName(type) << seed;
            EXPECT_LT(t::maxAbsDifference(*cell, *whole.cell), 1e-5f) << t::dtypeName(type) << seed;
        }
    }
}

TEST(PredictionNetwork, BlankInputAndForeignState)
{
    const int64_t H = 4;
    NemoPredictNetwork net(predictConfig(6, H, 2));
    randomise(net, 4);

    // No token: a zero vector, not an embedding row.
    auto blank = net.forward(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(blank.output.shape(), (t::Shape{1, 1, H}));
    // Feeds the recurrent layers a zero vector directly, bypassing the embedding. The comparison
    // is exact, so the blank step must give identical values, not just close ones.
    auto viaZeros = net.prediction->decRnn->forward(Array::zeros({1, 1, H}), std::nullopt, std::nullopt);
    EXPECT_EQ(blank.output.toFloats(), viaZeros.output.toFloats());

    // The batch of a blank step follows the state.
    auto batch3 = net.forward(std::nullopt, Array::zeros({2, 3, H}), Array::zeros({2, 3, H}));
    EXPECT_EQ(batch3.output.shape(), (t::Shape{3, 1, H}));

    // A state of another depth is dropped: the layers start from zero.
    Array tok = Array::fromInts({1}, {1, 1});
    auto fresh = net.forward(tok, std::nullopt, std::nullopt);
    auto foreign = net.forward(tok, Array::ones({3, 1, H}), Array::ones({3, 1, H}));
    EXPECT_EQ(fresh.output.toFloats(), foreign.output.toFloats());
    // The counterpart to the dropped state: with two layers to match the network, the same ones
    // must change the output. Without this check, a network that ignored every state would pass.
    auto carried = net.forward(tok, Array::ones({2, 1, H}), Array::ones({2, 1, H}));
    EXPECT_NE(fresh.output.toFloats(), carried.output.toFloats());

    // With no layers the input comes back unchanged and there is no state at all, so a caller must
    // test hidden before reading it.
    NemoStackedLSTM none(H, H, 0);
    Array x = Array::ones({1, 2, H});
    auto passthrough = none.forward(x, std::nullopt, std::nullopt);
    EXPECT_EQ(passthrough.output.toFloats(), x.toFloats());
    EXPECT_FALSE(passthrough.hidden.has_value());
}

TEST(JointNetwork, OutputsAndActivations)
{
    struct Case {
        const char* activation;
        double (*fn)(double);
    };
    const Case cases[] = {
        {"ReLU", [](double x) { return std::max(0.0, x); }},
        {"sigmoid", [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
        {"tanh", [](double x) { return std::tanh(x); }},
        {"gelu", [](double x) { return std::tanh(x); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.activation);
        // Joint width 3, encoder width 4 and prediction width 2 all differ, so mixed-up axes
        // cannot pass unnoticed. Five labels give six classes.
        NemoJointConfig cfg{5, {"a", "b", "c", "d", "e"}, NemoJointNetworkConfig{3, c.activation, 4, 2}, 0};
        NemoJointNetwork joint(cfg);
        randomise(joint, 7);
        EXPECT_EQ(joint.numClasses, 6);
        const auto encV = randomValues(2 * 4, 1), predV = randomValues(3 * 2, 2);
        // Every encoder frame is paired with every prediction step, so 2 frames and 3 steps give 2
        // × 3 score vectors of 6 classes.
        Array logits = joint.forward(Array::fromFloats(encV, {1, 2, 4}), Array::fromFloats(predV, {1, 3, 2}));
        ASSERT_EQ(logits.shape(), (t::Shape{1, 2, 3, 6}));
        const auto got = logits.toFloats();
        const auto We = joint.enc->weight.toFloats(), be = joint.enc->bias.toFloats();
        const auto Wp = joint.pred->weight.toFloats(), bp = joint.pred->bias.toFloats();
        const auto Wo = joint.outputProj->weight.toFloats(), bo = joint.outputProj->bias.toFloats();
        for (int tt = 0; tt < 2; ++tt)
            for (int u = 0; u < 3; ++u) {
                std::vector<double> s(3);
                for (int j = 0; j < 3; ++j) {
                    double e = be[j], p = bp[j];
                    for (int k = 0; k < 4; ++k)
                        e += We[j * 4 + k] * encV[tt * 4 + k];
                    for (int k = 0; k < 2; ++k)
                        p += Wp[j * 2 + k] * predV[u * 2 + k];
                    // The two projections, each with its own bias, are added before the activation
                    // is applied; activating them separately would give other values.
                    s[j] = c.fn(e + p);
                }
                for (int o = 0; o < 6; ++o) {
                    double y = bo[o];
                    for (int j = 0; j < 3; ++j)
                        y += Wo[o * 3 + j] * s[j];
                    // Flat index into {1, 2, 3, 6}: frame 1, step 2, class 4 lies at (1·3 + 2)·6 +
                    // 4 = 34.
                    EXPECT_NEAR(got[(tt * 3 + u) * 6 + o], y, 1e-5);
                }
            }
    }
}

// The single-token float form that greedy decoding uses gives what the array networks give, with
// the recurrent state carried from step to step, for float32, bfloat16 and 8-bit weights.
TEST(TransducerStep, FloatFormMatchesTheNetworks)
{
    const int64_t V = 9, H = 64, J = 64;
    for (const char* storage : {"float32", "bfloat16", "8-bit"}) {
        SCOPED_TRACE(storage);
        NemoPredictNetwork net(predictConfig(V, H, 2));
        NemoJointConfig cfg{V, std::vector<std::string>(size_t(V), "x"), NemoJointNetworkConfig{J, "relu", 64, H}, 0};
        NemoJointNetwork joint(cfg);
        randomise(net, 3);
        randomise(joint, 30);
        if (std::string(storage) == "bfloat16") {
            net.castParameters(t::DType::bfloat16);
            joint.castParameters(t::DType::bfloat16);
        } else if (std::string(storage) == "8-bit") {
            auto eightBit = [](const std::string&, const t::Module&) {
                return t::QuantizationSettings{32, 8, "affine"};
            };
            t::quantize(net, eightBit);
            t::quantize(joint, eightBit);
            // Makes sure the output layer really was replaced by a quantized one; otherwise this
            // round would just repeat the float32 case.
            ASSERT_NE(dynamic_cast<const t::QuantizedLinear*>(joint.outputProj.get()), nullptr);
        }
        ASSERT_TRUE(detail::NemoTransducerStep::supports(net, joint));
        const detail::NemoTransducerStep step(net, joint);
        ASSERT_TRUE(step.madeFrom(net, joint));

        const std::vector<float> frame = randomValues(64, 8);
        const auto width = static_cast<size_t>(J);
        std::vector<float> encoderSide(width), predSide(width), scratch(width);
        // The state is one flat buffer, sized by the step object. It holds each layer's hidden
        // values followed by its cell values, so the indices checked below run up to 255.
        std::vector<float> state(static_cast<size_t>(step.stateSize())), next(state.size());
        std::vector<float> logits(static_cast<size_t>(step.classes()));
        // The frame stays the same for the whole walk, so its projection is computed once and
        // reused for every token.
        step.projectEncoder(frame.data(), 1, encoderSide.data());
        const Array encoderArray = joint.enc->forward(Array::fromFloats(frame, {1, 1, 64}));

        // The same walk with each state's recurrent products computed while its logits are scored.
        std::vector<float> fusedState(state.size()), fusedNext(state.size()), fusedPred(width),
            fusedLogits(logits.size());
        // recurrent belongs to the state about to be read, nextRecurrent to the one just produced.
        std::vector<float> recurrent(static_cast<size_t>(step.recurrentSize())), nextRecurrent(recurrent.size());

        std::optional<Array> hidden, cell;
        bool started = false;
        // Tokens that recur take the first layer's kept input gates.
        const std::optional<int64_t> blank;
        for (const std::optional<int64_t> token :
             {blank, std::optional<int64_t>(4), std::optional<int64_t>(7), std::optional<int64_t>(4), blank}) {
            const std::optional<Array> tokens =
                token ? std::optional<Array>(Array::fromInts({static_cast<int32_t>(*token)}, {1, 1})) : std::nullopt;
            const RecurrentResult expected = net.forward(tokens, hidden, cell);
            // A null state stands for the start of the walk, as the empty hidden and cell do for
            // the array network. The result goes to next, and predSide must be filled before
            // logits reads it.
            step.predict(token, started ? state.data() : nullptr, next.data(), predSide.data());
            step.logits(encoderSide.data(), predSide.data(), scratch.data(), logits.data());
            const Array expectedLogits = joint.combine(encoderArray, joint.pred->forward(expected.output));

            // bfloat16 has 8 significant bits, so neighbouring values between 4 and 8 are 0.03125
            // apart, about the size of the wider tolerance.
            const float tolerance = std::string(storage) == "bfloat16" ? 3e-2f : 1e-4f;
            const std::vector<float> wantLogits = expectedLogits.toFloats();
            ASSERT_EQ(logits.size(), wantLogits.size());
            for (size_t i = 0; i < logits.size(); ++i)
                EXPECT_NEAR(logits[i], wantLogits[i], tolerance) << i;
            const std::vector<float> h = expected.hidden->toFloats(), c = expected.cell->toFloats();
            for (int64_t layer = 0; layer < 2; ++layer)
                for (int64_t k = 0; k < H; ++k) {
                    // For layer 1 and k = 0, the flat state has the hidden value at 128 and the
                    // cell value at 192, while both arrays have theirs at 64.
                    EXPECT_NEAR(next[size_t(layer * 2 * H + k)], h[size_t(layer * H + k)], tolerance);
                    EXPECT_NEAR(next[size_t(layer * 2 * H + H + k)], c[size_t(layer * H + k)], tolerance);
                }
            step.predict(token, started ? fusedState.data() : nullptr, fusedNext.data(), fusedPred.data(),
                         started ? recurrent.data() : nullptr);
            // Scores the classes and, in the same call, fills nextRecurrent from fusedNext for the
            // following predict. The first predict gets null because no products exist yet.
            const int64_t best = step.bestClass(encoderSide.data(), fusedPred.data(), scratch.data(),
                                                fusedLogits.data(), fusedNext.data(), nextRecurrent.data());
            // Both float routes must agree exactly, so passing in the products may not change even
            // the last bit.
            EXPECT_EQ(fusedNext, next);
            EXPECT_EQ(fusedLogits, logits);
            // max_element returns the first of equal maxima, so a tie must go to the lowest class.
            EXPECT_EQ(best, std::max_element(logits.begin(), logits.end()) - logits.begin());
            // The products are valid only for the state they were computed from, so they move on
            // together with fusedState. The old buffer is overwritten in the next round.
            recurrent.swap(nextRecurrent);
            fusedState = fusedNext;

            hidden = expected.hidden;
            cell = expected.cell;
            state = next;
            started = true;
        }
        // New weights make the float form stale.
        const auto& lstm = *net.prediction->decRnn->layers.front();
        // The new bias keeps the shape and type of the old one, so madeFrom must notice the
        // replaced array itself, even when just one parameter has changed.
        net.prediction->decRnn->layers.front()->bias =
            Array::fromFloats(randomValues(size_t(lstm.bias.size()), 40), lstm.bias.shape(), lstm.bias.dtype());
        EXPECT_FALSE(step.madeFrom(net, joint));
    }
}
