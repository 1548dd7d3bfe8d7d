/*
 * Splits UTF-8 text into byte ranges and guesses its language. Paragraphs are found by scanning
 * the bytes, while sentences and words go through UTF-16, which ICU works on, and their boundaries
 * are mapped back to byte offsets. The recogniser only gathers text at first: cld2 runs when a
 * result is asked for, and the result is kept until more text or a reset drops it. Const methods
 * fill that cache without a lock, so threads must not share a recogniser unguarded.
 */
#include "platform/language_detection/NaturalLanguage.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "core/Error.h"

// The code-to-name table is only declared in cld2's internal header.
namespace CLD2 {
const char* LanguageCode(Language lang);
}

namespace parlune::language_detection {
namespace {

// Maps UTF-16 offsets of `u` back to UTF-8 byte offsets of the text it was made from.
std::vector<std::size_t> utf8OffsetsOfUtf16(const icu::UnicodeString& u)
{
    // One entry more than there are units, because the end of the last range is u.length() itself.
    std::vector<std::size_t> offsets(static_cast<std::size_t>(u.length()) + 1, 0);
    std::size_t bytes = 0;
    int32_t i = 0;
    while (i < u.length()) {
        const UChar32 c = u.char32At(i);
        const int32_t units = U16_LENGTH(c);
        // The UTF-8 length of the character. For "aä😀" the widths are 1, 2 and 4 and the table
        // becomes 0, 1, 3, 3, 7: both halves of the surrogate pair point to the start of their
        // character.
        const std::size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        for (int32_t k = 0; k < units; ++k)
            offsets[static_cast<std::size_t>(i + k)] = bytes;
        bytes += width;
        i += units;
    }
    offsets[static_cast<std::size_t>(u.length())] = bytes;
    return offsets;
}

std::vector<TextRange> paragraphRanges(std::string_view text)
{
    // A paragraph ends after a line feed, carriage return (or CR LF), U+2029 or U+0085.
    std::vector<TextRange> ranges;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // 0 means no break here; a real value is at least 1. Near the end of the text the substr
        // calls below just give shorter pieces, which match nothing.
        std::size_t next = 0;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            next = i + 1;
        } else if (c == '\r') {
            next = (i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1;
        } else if (text.substr(i, 3) == "\xE2\x80\xA9") {
            next = i + 3;
        } else if (text.substr(i, 2) == "\xC2\x85") {
            next = i + 2;
        }
        if (next) {
            // The break belongs to the paragraph it ends, and an empty line is a paragraph of its
            // own: "a\r\n\nb" gives [0,3), [3,4) and [4,5).
            ranges.push_back({start, next});
            start = i = next;
        } else {
            ++i;
        }
    }
    // The last paragraph may lack a break. Text that ends in one gets no empty range after it.
    if (start < text.size())
        ranges.push_back({start, text.size()});
    return ranges;
}

} // namespace

std::vector<TextRange> tokenize(std::string_view text, TokenUnit unit)
{
    if (text.empty())
        return {};
    if (unit == TokenUnit::paragraph)
        return paragraphRanges(text);

    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the boundaries independent of the user's settings.
    std::unique_ptr<icu::BreakIterator> it(
        unit == TokenUnit::sentence ? icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status)
                                    : icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status))
        throw Error(std::string("The text tokenizer could not be created: ") + u_errorName(status));
    // The iterator refers to u and does not copy it, so u has to outlive it unchanged.
    it->setText(u);

    const auto offsets = utf8OffsetsOfUtf16(u);
    std::vector<TextRange> ranges;
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        // The status describes the piece that ends at the current position; UBRK_WORD_NONE marks
        // spaces and punctuation. The loop header still moves start on, so the next word does not
        // begin with the skipped piece.
        if (unit == TokenUnit::word && it->getRuleStatus() == UBRK_WORD_NONE)
            continue;
        ranges.push_back({offsets[static_cast<std::size_t>(start)], offsets[static_cast<std::size_t>(end)]});
    }
    // Text with invalid UTF-8 converts to more bytes than it had; clamp to the original.
    for (auto& r : ranges) {
        r.begin = std::min(r.begin, text.size());
        r.end = std::min(r.end, text.size());
    }
    return ranges;
}

std::vector<std::string> sentences(std::string_view text)
{
    std::vector<std::string> out;
    for (const auto& r : tokenize(text, TokenUnit::sentence))
        out.emplace_back(text.substr(r.begin, r.end - r.begin));
    return out;
}

void LanguageRecognizer::processString(std::string_view text)
{
    // Pieces are joined without a separator, so a word may be split over two calls.
    m_text.append(text);
    m_result.reset();
}

void LanguageRecognizer::reset()
{
    m_text.clear();
    m_result.reset();
}

const LanguageRecognizer::Result& LanguageRecognizer::result() const
{
    if (m_result)
        return *m_result;
    Result r;
    CLD2::Language languages[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
    int percents[3] = {0, 0, 0};
    double scores[3] = {0, 0, 0};
    int textBytes = 0;
    bool reliable = false;
    int validPrefix = 0;
    CLD2::ResultChunkVector chunks;
    CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
    // The text is taken as plain text without hints. If it is not valid UTF-8, cld2 gives no
    // language, and the hypotheses stay empty.
    CLD2::ExtDetectLanguageSummaryCheckUTF8(m_text.data(), static_cast<int>(m_text.size()), true, &hints, 0, languages,
                                            percents, scores, &chunks, &textBytes, &reliable, &validPrefix);
    r.reliable = reliable;
    for (int i = 0; i < 3; ++i) {
        if (languages[i] == CLD2::UNKNOWN_LANGUAGE || languages[i] == CLD2::TG_UNKNOWN_LANGUAGE || percents[i] <= 0)
            continue;
        // cld2 uses plain "zh" for simplified Chinese and the old code "iw" for Hebrew.
        std::string code = CLD2::LanguageCode(languages[i]);
        if (code == "zh")
            code = "zh-Hans";
        else if (code == "iw")
            code = "he";
        // The number is the language's share of the text, 87 becoming 0.87, so the shares need not
        // add up to 1.
        r.hypotheses.emplace_back(std::move(code), percents[i] / 100.0);
    }
    m_result = std::move(r);
    return *m_result;
}

std::optional<std::string> LanguageRecognizer::dominantLanguage() const
{
    const auto& r = result();
    // An unreliable result can still hold candidates. languageHypotheses returns them, this method
    // does not.
    if (r.hypotheses.empty() || !r.reliable)
        return std::nullopt;
    return r.hypotheses.front().first;
}

std::vector<std::pair<std::string, double>> LanguageRecognizer::languageHypotheses(std::size_t maximum) const
{
    // A copy, so that cutting it short leaves the cached result whole.
    auto h = result().hypotheses;
    if (h.size() > maximum)
        h.resize(maximum);
    return h;
}

} // namespace parlune::language_detection
