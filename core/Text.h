#pragma once

// Unicode text helpers over ICU. Strings are UTF-8 std::string unless the name says otherwise.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::text {

// The whitespace-and-newline set: Unicode Zs, tab, U+000A–U+000D, U+0085, U+2028, U+2029.
bool isWhitespaceOrNewline(char32_t c);
// Removes leading and trailing whitespace-and-newline characters.
std::string trimmed(std::string_view s);
// True when the text is empty or holds only whitespace-and-newline characters.
bool isBlank(std::string_view s);

// Number of extended grapheme clusters.
std::size_t graphemeCount(std::string_view s);
// True when `prefix` is a prefix of `s` in whole grapheme clusters, compared by canonical equivalence.
bool hasGraphemePrefix(std::string_view s, std::string_view prefix);
// The text after the first `count` grapheme clusters (empty when `s` has fewer).
std::string droppingGraphemes(std::string_view s, std::size_t count);

std::string nfc(std::string_view s);
std::string nfkc(std::string_view s);
// Full, locale-independent lowercase mapping (ß stays ß; İ becomes i̇).
std::string lowercased(std::string_view s);
// Case-insensitive and diacritic-insensitive folding (e.g. "Émile" and "emile" fold alike).
std::string folded(std::string_view s);

// Code points of a UTF-8 string; invalid bytes become U+FFFD.
std::u32string toUtf32(std::string_view s);
std::string fromUtf32(std::u32string_view s);
bool isValidUtf8(std::string_view s);

// A compiled ICU regular expression (the flavour the application's patterns are written in).
// Patterns are immutable and may be shared between threads. Malformed UTF-8 in searched text is
// matched as if each bad byte were U+FFFD.
class Regex {
public:
    enum Option : unsigned { none = 0, caseInsensitive = 1, multiline = 2, dotAll = 4 };
    struct Match {
        std::size_t begin = 0; // byte offsets into the searched UTF-8 text
        std::size_t end = 0;
        std::vector<std::optional<std::string>> groups; // group 0 is the whole match
    };

    // Throws parlune::Error with ICU's reason when the pattern does not compile.
    explicit Regex(std::string_view pattern, unsigned options = none);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    bool matches(std::string_view s) const;  // the whole text matches
    bool contains(std::string_view s) const; // some part matches
    std::optional<Match> firstMatch(std::string_view s, std::size_t from = 0) const;
    std::vector<Match> allMatches(std::string_view s) const;
    // Replaces every match; `replacement` uses ICU's $1-style group references.
    std::string replaceAll(std::string_view s, std::string_view replacement) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace parlune::text
