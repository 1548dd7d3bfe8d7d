#pragma once

// The faults a tokenizer file can have, as TokenizerErrors with their fixed wording.

#include "platform/language_model/Tokenizer.h"

#include <string>

namespace parlune::language_model::detail {

[[noreturn]] inline void fail(TokenizerErrorKind kind, const std::string& message)
{
    throw TokenizerError(kind, message);
}

[[noreturn]] inline void unsupported(const std::string& what)
{
    fail(TokenizerErrorKind::unsupported, "Unsupported tokenizer: " + what + ".");
}

[[noreturn]] inline void invalid(const std::string& what)
{
    fail(TokenizerErrorKind::invalidFile, "Invalid tokenizer file: " + what + ".");
}

} // namespace parlune::language_model::detail
