#pragma once

// Sentence and paragraph tokenisation (ICU break iterators) and language recognition of text (cld2).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlune::language_detection {

// A half-open range of UTF-8 byte offsets into the tokenised text.
struct TextRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const TextRange&) const = default;
};

enum class TokenUnit { word, sentence, paragraph };

// The ranges of the units of `text`, in order. Sentence and paragraph ranges cover the text without gaps
// (trailing white space belongs to the unit before it); word ranges hold only words (no spaces or
// punctuation). Invalid UTF-8 is tokenised as if each bad byte were U+FFFD.
std::vector<TextRange> tokenize(std::string_view text, TokenUnit unit);

// The texts of the sentence ranges.
std::vector<std::string> sentences(std::string_view text);

// Language recognition. Languages are BCP 47 codes as the platform reports them ("en", "de",
// "zh-Hans", "zh-Hant", …).
class LanguageRecognizer {
public:
    // Adds text to what is being recognised.
    void processString(std::string_view text);
    // The most likely language, none when the text gives no reliable clue.
    std::optional<std::string> dominantLanguage() const;
    // Up to `maximum` candidate languages with probabilities in (0, 1], most likely first.
    std::vector<std::pair<std::string, double>> languageHypotheses(std::size_t maximum) const;
    void reset();

private:
    struct Result {
        std::vector<std::pair<std::string, double>> hypotheses;
        bool reliable = false;
    };
    const Result& result() const;

    std::string m_text;
    mutable std::optional<Result> m_result;
};

} // namespace parlune::language_detection
