// Prompts whose products round the activations to 8-bit levels, against the float64 references.
// The references are of float activations, so every other test of this binary runs the products in
// float (the environment below); the tests here switch the 8-bit products back on.

#include "Fixtures.h"
#include "ReferenceDecoders.h"

#include "platform/language_model_runtime/ModelFactory.h"
#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace parlune::language_model::testing {
namespace {

class FloatProducts : public ::testing::Environment {
public:
    void SetUp() override { tensor::kernels::setPackedProducts(false); }
};
const auto* const kFloatProducts = ::testing::AddGlobalTestEnvironment(new FloatProducts);

struct PackedProductsOn {
    PackedProductsOn() { tensor::kernels::setPackedProducts(true); }
    ~PackedProductsOn() { tensor::kernels::setPackedProducts(false); }
};

const std::vector<std::int32_t> kPrompt = {2, 264, 290, 291, 17, 300, 5, 263, 311, 77, 150, 292, 9, 31, 280, 4};

double scaleOf(const Matrix& m)
{
    double s = 0;
    for (const auto& row : m)
        for (double v : row)
            s = std::max(s, std::abs(v));
    return s;
}

class PackedPromptTest : public ::testing::TestWithParam<Family> {};

// The largest logit error over the prompt, as a fraction of the largest logit, measured on these
// fixtures at 1.0 % (Gemma) and 5.2 % (Qwen, whose gates and exponentials amplify it); wrongly laid
// out weights or levels of x miss by the size of the logits themselves.
TEST_P(PackedPromptTest, EightBitActivationsStayNearTheFloatReference)
{
    if (tensor::kernels::packedProductIsa() == tensor::kernels::Isa::scalar)
        GTEST_SKIP() << "no packed products without AVX2";
    const TempModel folder(GetParam());
    const ModelContext context = loadModelContext({folder.path(), {}, {}});
    const Matrix reference = referenceLogits(folder.path(), kPrompt);
    auto floatState = context.model->newState();
    const auto floatLogits = context.model->forward(kPrompt, *floatState, true);
    PackedProductsOn on;
    auto state = context.model->newState();
    const auto logits = context.model->forward(kPrompt, *state, true);
    const double relative = maxAbsDifference(reference, logits) / scaleOf(reference);
    RecordProperty("relative_error", std::to_string(relative));
    EXPECT_LT(relative, GetParam() == Family::gemma3 ? 0.03 : 0.12);
    EXPECT_NE(logits, floatLogits) << "the prompt's products must take the packed path";
}

INSTANTIATE_TEST_SUITE_P(Families, PackedPromptTest, ::testing::Values(Family::gemma3, Family::qwen3_5),
                         [](const ::testing::TestParamInfo<Family>& p) { return familyName(p.param); });

} // namespace
} // namespace parlune::language_model::testing
