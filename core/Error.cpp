/*
 * Classifies a stored exception by rethrowing it and seeing which handler catches it, since an
 * exception_ptr offers no direct look at its object.
 */
#include "core/Error.h"

#include "core/Cancellation.h"

namespace parlune {

std::string describeException(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

bool isCancellation(const std::exception_ptr& error)
{
    // Rethrowing a null pointer is undefined behaviour, so it is answered first.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace parlune
