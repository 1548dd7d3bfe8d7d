#pragma once

// Text as Python's str methods and printing treat it: characters of UTF-8 strings, whitespace, case
// mappings, repr and json.dumps of template values.

#include "platform/language_model/detail/TemplateValue.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace parlune::language_model::detail {

// What Python's str.isspace takes for whitespace, and so strip(), split() and the trim filter.
bool isPythonSpace(char32_t c);

// One character of a string: its length in bytes and its code point. An ill-formed byte is a unit
// of its own, with a code point no character has.
struct Char {
    std::size_t length;
    char32_t cp;
};
constexpr char32_t kNoCharacter = 0x110000;

Char charAt(std::string_view s, std::size_t i);
// The character that ends at byte `end` (> 0).
Char charBefore(std::string_view s, std::size_t end);

// Full Unicode case mappings, as Python's str methods apply them (ß → SS, final sigma).
std::string upperText(std::string_view s);
std::string lowerText(std::string_view s);
// Python's str.title (`title`) or str.capitalize.
std::string recase(const std::string& s, bool title);
// The title filter: words begin after runs of whitespace, '-', '(', '{', '[' or '<'.
std::string titleFilter(const std::string& s);
// Strips whole characters from either end: those of `chars` when it is a string, else whitespace.
std::string stripChars(const std::string& s, const Value* chars, bool left, bool right);

// Code points of a string, for indexing and slicing as Python does.
std::u32string codePoints(const std::string& s);
std::string fromCodePoints(const std::u32string& s);
bool isAscii(const std::string& s);

// A float as Python prints it (1.0, 1e+20, nan, inf).
std::string numberText(double d);
// A value as text; lists and dicts as Python prints them, refused past `max` bytes (SizeLimitReached).
std::string toText(const Value& v, std::size_t max);
// A value as Python's repr writes it.
std::string pythonRepr(const Value& v, std::size_t max, int depth = 0);
// JSON as Python's json.dumps writes it (", " and ": " separators; with an indent, "," at line ends).
// `indent` < 0 writes one line. Dict members keep their order unless `sortKeys` (then by code point, at
// every level). Refused once `out` passes `max` bytes.
void toJson(const Value& v, std::int64_t indent, std::size_t level, std::string& out, std::size_t max,
            bool sortKeys = false);

} // namespace parlune::language_model::detail
