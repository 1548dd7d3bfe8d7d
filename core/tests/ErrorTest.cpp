#include "core/Error.h"

#include <gtest/gtest.h>

namespace {
enum class SampleKind { missing, invalid };
using SampleError = parlune::TypedError<SampleKind>;
} // namespace

TEST(Error, TypedErrorIsCaughtAsBaseWithItsCaseAndMessage)
{
    try {
        throw SampleError(SampleKind::invalid, "The file is invalid.");
    } catch (const parlune::Error& e) {
        EXPECT_STREQ(e.message(), "The file is invalid.");
        const auto* typed = dynamic_cast<const SampleError*>(&e);
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(typed->kind(), SampleKind::invalid);
    }
}
