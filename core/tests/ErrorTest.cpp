/*
 * Pins down that errors are told apart by their C++ type. A typed error can be caught as the base
 * class and still yield its case, and isCancellation() judges what an exception_ptr holds.
 */
#include "core/Error.h"

#include "core/Cancellation.h"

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
        // The cast recovers the case from a base reference. The fatal assertion after it stops the
        // test before kind() could be called through null.
        const auto* typed = dynamic_cast<const SampleError*>(&e);
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(typed->kind(), SampleKind::invalid);
    }
}

TEST(Error, OnlyACancelledErrorIsACancellation)
{
    // By type, not by text: an ordinary error with the same message is a failure.
    const struct {
        const char* name;
        // May hold a thrown int or be null; both must answer false.
        std::exception_ptr error;
        bool cancellation;
    } cases[] = {
        {"cancelled", std::make_exception_ptr(parlune::CancelledError()), true},
        {"same message", std::make_exception_ptr(parlune::Error(parlune::CancelledError().message())), false},
        {"runtime error", std::make_exception_ptr(std::runtime_error("Disk gone.")), false},
        {"not a std::exception", std::make_exception_ptr(42), false},
        {"empty", nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parlune::isCancellation(c.error), c.cancellation) << c.name;
}
