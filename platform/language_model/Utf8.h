#pragma once

// Small UTF-8 helpers for the tokenizer's byte-oriented paths.

#include <cstddef>
#include <string>
#include <string_view>

namespace parlune::language_model::utf8 {

// Length of the well-formed sequence at `i`, or 0 when the bytes there are a proper prefix of one
// that the text ends inside, or 1 when they can never form a character.
std::size_t wellFormedLength(std::string_view s, std::size_t i, bool* truncated);

// Length to step over at `i`: the well-formed sequence, else one byte.
inline std::size_t sequenceLength(std::string_view s, std::size_t i)
{
    bool truncated = false;
    std::size_t n = wellFormedLength(s, i, &truncated);
    return n == 0 ? 1 : n;
}

std::string encode(char32_t cp);
// The code point of one well-formed sequence (U+FFFD otherwise).
char32_t decode(std::string_view sequence);

// Whether `s` is well-formed UTF-8 as a whole.
bool isValid(std::string_view s);

// Appends the well-formed characters of `in` to `out`, each maximal ill-formed part (the longest
// run of bytes that begins some well-formed sequence, else one byte) as one U+FFFD. When not
// `final`, an incomplete character at the end is left unconsumed; returns the bytes consumed.
std::size_t appendValid(std::string_view in, std::string& out, bool final);

} // namespace parlune::language_model::utf8
