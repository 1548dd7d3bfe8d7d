/*
 * Builds a small tree of nested modules and checks how its parameters are named, replaced,
 * quantized and cast. Most tests load seeded weights through an update, act on the tree, then read
 * the result both from the path-keyed map and from the struct members, so the two views have to
 * agree. Quantizing a layer puts a new object behind its member pointer, which is why layers are
 * looked up again afterwards. Numeric comparisons use either exact equality, when both sides hold
 * the same bits, or a bound derived from the quantization step.
 */
#include "tensor/Layers.h"
#include "tensor/Module.h"
#include "tensor/Safetensors.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace parlune::tensor;
using namespace parlune::tensor::testing;

namespace {

struct Block : Module {
    // Registration has to bind to this pointer itself and not to a copy: after quantize() the
    // tests find a QuantizedLinear behind the same member, which also means that type must derive
    // from Linear.
    std::shared_ptr<Linear> linear_q = std::make_shared<Linear>(64, 32);
    std::shared_ptr<LayerNorm> norm = std::make_shared<LayerNorm>(32);
    // Built without a bias, so the only path it adds is "convs.0.weight".
    std::vector<std::shared_ptr<Conv1d>> convs{std::make_shared<Conv1d>(4, 4, 3, 1, 0, 1, 4, false)};
    Array posBiasU = Array::zeros({2, 16});
    Block()
    {
        registerModule("linear_q", linear_q);
        registerModule("norm", norm);
        registerModules("convs", convs);
        registerParameter("posBiasU", posBiasU);
    }
};

struct Model : Module {
    // Two separate Block objects, so that quantizing a layer in one can be seen to leave the other
    // as it was.
    std::vector<std::shared_ptr<Block>> layers{std::make_shared<Block>(), std::make_shared<Block>()};
    std::shared_ptr<Embedding> embed = std::make_shared<Embedding>(10, 64);
    std::shared_ptr<Linear> out = std::make_shared<Linear>(32, 10, false);
    Model()
    {
        registerModules("layers", layers);
        registerModule("embed", embed);
        registerModule("out", out);
    }
};

// Fills every parameter with seeded values so that products are not trivially zero.
ArrayMap randomWeights(const Module& m, unsigned seed)
{
    ArrayMap w;
    // The seed advances with each parameter, so arrays of equal shape, such as the same weight in
    // both blocks, still differ. A start of 1 gives the 14 parameters seeds 1 to 14, and a value
    // stored under the wrong path shows up.
    for (const auto& [path, a] : m.parameters())
        w[path] = randomArray(a.shape(), seed++);
    return w;
}

} // namespace

TEST(ModuleTest, ParameterPathsFollowTheModuleKeys)
{
    Model m;
    std::vector<std::string> paths;
    for (const auto& [p, a] : m.parameters())
        paths.push_back(p);
    // A module's own parameters come before those of its children, whatever the registration
    // order: posBiasU is registered last in Block yet listed first. Children follow in the order
    // they were registered, and list members get their index as a path component.
    const std::vector<std::string> expected{"layers.0.posBiasU",      "layers.0.linear_q.weight",
                                            "layers.0.linear_q.bias", "layers.0.norm.weight",
                                            "layers.0.norm.bias",     "layers.0.convs.0.weight",
                                            "layers.1.posBiasU",      "layers.1.linear_q.weight",
                                            "layers.1.linear_q.bias", "layers.1.norm.weight",
                                            "layers.1.norm.bias",     "layers.1.convs.0.weight",
                                            "embed.weight",           "out.weight"};
    EXPECT_EQ(paths, expected);
    std::vector<std::string> modulePaths;
    for (const auto& [p, mod] : m.modules())
        modulePaths.push_back(p);
    // The walk includes the root itself, first and under an empty path.
    EXPECT_EQ(modulePaths.front(), "");
    EXPECT_NE(std::find(modulePaths.begin(), modulePaths.end(), "layers.1.convs.0"), modulePaths.end());
    // A new LayerNorm starts with a weight of ones, one for each of its 32 features.
    EXPECT_EQ(m.parameterMap().at("layers.0.norm.weight").toFloats(), std::vector<float>(32, 1.0f));
}

TEST(ModuleTest, StrictUpdateNamesTheOffendingPathAndChangesNothing)
{
    Model m;
    // The one complete, valid map. Each case below edits its own copy, so a rejection has a single
    // cause.
    const ArrayMap good = randomWeights(m, 1);
    struct Case {
        const char* name;
        std::function<void(ArrayMap&)> edit;
        const char* mention;
    } cases[] = {
        {"missing", [](ArrayMap& w) { w.erase("layers.1.norm.bias"); }, "layers.1.norm.bias"},
        {"unused",
         [](ArrayMap& w) {
             w["layers.0.linear_q.scales"] = Array::zeros({32, 1});
         },
         "layers.0.linear_q.scales"},
        {"shape",
         [](ArrayMap& w) {
             w["out.weight"] = Array::zeros({10, 33});
         },
         "out.weight"},
        {"integer for float",
         [](ArrayMap& w) {
             w["embed.weight"] = Array::zeros({10, 64}, DType::uint32);
         },
         "embed.weight"},
    };
    // All cases share the model m, so each one also relies on the earlier failures having left it
    // untouched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayMap w = good;
        c.edit(w);
        try {
            m.update(w);
            // Records a failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const ModuleError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mention), std::string::npos) << e.what();
        }
        // A new Linear weight is all zeros, here 10 * 32 = 320 of them, while most cases offer
        // valid nonzero values for it. An update that wrote entries before checking the whole map
        // could therefore leave nonzero values here.
        EXPECT_EQ(m.out->weight.toFloats(), std::vector<float>(320, 0.0f)) << "a failed update changed parameters";
    }
    // After four refusals the same model still takes the unedited map.
    m.update(good);
    EXPECT_EQ(m.layers[1]->linear_q->weight.toFloats(), good.at("layers.1.linear_q.weight").toFloats());

    // A partial update only needs every key to name a parameter.
    m.update({{"out.weight", Array::ones({10, 32})}}, Module::UpdateCheck::namesOnly);
    EXPECT_EQ(m.out->weight.toFloats()[0], 1.0f);
    // The looser check drops the demand for completeness, but an unknown key is still an error.
    EXPECT_THROW(m.update({{"nope", Array::ones({1})}}, Module::UpdateCheck::namesOnly), ModuleError);
}

TEST(ModuleTest, QuantizationFollowsThePredicateAndCastingSparesPackedWeights)
{
    Model m;
    m.update(randomWeights(m, 3));
    const Array x = randomArray({3, 64}, 9);
    // Must be computed before quantize(), which replaces this layer.
    const Array before = m.layers[0]->linear_q->forward(x);

    // The predicate is asked by module path; returning nullopt keeps that module as it is.
    quantize(m, [](const std::string& path, const Module&) -> std::optional<QuantizationSettings> {
        if (path == "layers.0.linear_q")
            return QuantizationSettings{32, 8, "affine"};
        if (path == "embed")
            return QuantizationSettings{64, 4, ""};
        return std::nullopt;
    });
    auto* q = dynamic_cast<QuantizedLinear*>(m.layers[0]->linear_q.get());
    // Fatal on failure, because q is dereferenced below.
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(dynamic_cast<QuantizedLinear*>(m.layers[1]->linear_q.get()), nullptr);
    ASSERT_NE(dynamic_cast<QuantizedEmbedding*>(m.embed.get()), nullptr);
    const auto params = m.parameterMap();
    // Codes are packed into 32-bit words along the last axis: 64 values of 8 bits are 512 bits, or
    // 16 words per row.
    EXPECT_EQ(params.at("layers.0.linear_q.weight").shape(), (Shape{32, 16}));
    // One scale per group: 64 columns in groups of 32 give 2 per row.
    EXPECT_EQ(params.at("layers.0.linear_q.scales").shape(), (Shape{32, 2}));
    // Here 64 values of 4 bits are 256 bits, or 8 words per row.
    EXPECT_EQ(params.at("embed.weight").shape(), (Shape{10, 8}));
    EXPECT_TRUE(params.count("layers.0.linear_q.bias"));
    // 8-bit groups over values in [-1, 1] keep each weight within a step (2/255) of the original,
    // so each of the 64-term dot products (|x| ≤ 1) moves by less than 64 steps.
    EXPECT_LT(maxAbsDifference(q->forward(x), before), 64 * (2.0f / 255));

    m.castParameters(DType::bfloat16);
    // The uint32 words hold packed codes, not numbers, so converting them to a float type would
    // destroy the weight. Only the floating-point parameters change type.
    EXPECT_EQ(q->weight.dtype(), DType::uint32);
    EXPECT_EQ(q->scales.dtype(), DType::bfloat16);
    EXPECT_EQ(m.out->weight.dtype(), DType::bfloat16);
    // The input x is float32, and bfloat16 scales do not pull the result down to their precision.
    EXPECT_EQ(q->forward(x).dtype(), DType::float32);

    Model bad;
    try {
        quantize(bad, [](const std::string& path, const Module&) -> std::optional<QuantizationSettings> {
            if (path == "out")
                return QuantizationSettings{64, 4, "mxfp4"};
            return std::nullopt;
        });
        ADD_FAILURE() << "no error";
    } catch (const QuantizationError& e) {
        // The message has to give both the module's path and the mode that was refused.
        EXPECT_NE(std::string(e.what()).find("\"out\""), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("mxfp4"), std::string::npos) << e.what();
    }
    // Each call changes one field of {64, 4, "affine"}, a combination used successfully in this
    // suite, so the group size 48 and the width of 7 bits are each refused on their own account.
    EXPECT_THROW(validateQuantization({48, 4, "affine"}), QuantizationError);
    EXPECT_THROW(validateQuantization({64, 7, "affine"}), QuantizationError);
}

TEST(ModuleTest, AQuantizedModelSurvivesAFileRoundTripThroughPlaceholders)
{
    // The loader's road: make a model, quantise it where the file has ".scales", update strictly.
    Model source;
    source.update(randomWeights(source, 5));
    quantize(source, [](const std::string& path, const Module&) -> std::optional<QuantizationSettings> {
        if (path.find("linear_q") != std::string::npos)
            return QuantizationSettings{64, 4, "affine"};
        return std::nullopt;
    });
    source.castParameters(DType::bfloat16);
    const auto dir = std::filesystem::temp_directory_path() / ("parlune-module-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "model.safetensors";
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(file, std::ios::binary) << serializeSafetensors(source.parameterMap());
    }
    const ArrayMap weights = loadSafetensors(file);
    std::filesystem::remove_all(dir); // the mapping keeps the data alive

    Model loaded;
    quantize(
        loaded,
        [&](const std::string& path, const Module&) -> std::optional<QuantizationSettings> {
            // Only quantized layers have saved a ".scales" entry, so the file itself tells which
            // layers to convert: "layers.0.linear_q.scales" exists, "embed.scales" does not.
            if (weights.count(path + ".scales"))
                return QuantizationSettings{64, 4, "affine"};
            return std::nullopt;
        },
        /*convertWeights=*/false);
    // Strict, so a layer the predicate missed would fail here on its unexpected scales. It also
    // fills in every value that the unconverted placeholders lack.
    loaded.update(weights);
    const Array x = randomArray({2, 64}, 21);
    // Exact equality is fair because both models hold the same packed words, scales and biases.
    EXPECT_EQ(loaded.layers[1]->linear_q->forward(x).toFloats(), source.layers[1]->linear_q->forward(x).toFloats());
    const Array idx = Array::fromInts({3, 9}, {2});
    EXPECT_EQ(loaded.embed->forward(idx).toFloats(), source.embed->forward(idx).toFloats());
}

TEST(ModuleTest, QuantizedEmbeddingLooksUpDequantizedRowsAndServesAsTheOutputProjection)
{
    Embedding e(6, 64);
    e.weight = randomArray({6, 64}, 17);
    const QuantizationSettings s{32, 4, "affine"};
    auto q = QuantizedEmbedding::fromEmbedding(e, s);
    // Unpacks the whole table as the reference for both uses of the embedding.
    const Array full = dequantize(q->weight, q->scales, q->biases, s);
    // Row 5 is the last one and is asked for twice, with row 0 between. The index shape {1, 3}
    // gains the row width as a final axis, giving {1, 3, 64}.
    const Array rows = q->forward(Array::fromInts({5, 0, 5}, {1, 3}));
    EXPECT_EQ(rows.shape(), (Shape{1, 3, 64}));
    expectClose(rows, concatenate({slice(full, 0, 5, 6), slice(full, 0, 0, 1), slice(full, 0, 5, 6)}, 0).toFloats(),
                1e-6f);
    // Index 6 is one past the last of the 6 rows.
    EXPECT_THROW(q->forward(Array::fromInts({6}, {1})), QuantizationError);

    const Array x = randomArray({2, 64}, 18);
    // As an output projection the table is used transposed: {2, 64} times {64, 6} gives one score
    // per row for each input.
    expectClose(q->asLinear(x), matmul(x, full, false, true).toFloats(), 1e-4f);
    // 4-bit groups of 32 over [-1, 1]: every weight within one step (2/15) of the original (the
    // format snaps the group's edge to a whole step, so the far end may clip by up to a step).
    EXPECT_LT(maxAbsDifference(full, e.weight), 2.0f / 15);
}
