/*
 * Examines, changes and searches UTF-8 text through ICU. Trimming and validation decode code
 * points in place, while grapheme, lowercasing and regex search functions first turn malformed
 * input into U+FFFD by a round trip through UTF-32, so ICU works on that repaired copy. Grapheme
 * functions share one break iterator per thread, lent to a text for the lifetime of a guard
 * object. A Regex keeps only its compiled pattern, and its search functions build a new matcher
 * per call. ICU status codes become Error exceptions in one helper. Byte positions pass through
 * 32-bit integers, so a text must stay below 2 GiB.
 */
#include "core/Text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "core/Error.h"

namespace parlune::text {

namespace {

// Decodes the code point at byte `i` and advances; invalid sequences yield a negative value.
UChar32 next(std::string_view s, std::size_t& i)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    auto pos = static_cast<int32_t>(i);
    UChar32 c = 0;
    // U8_NEXT reads the byte at `pos` before testing anything, so callers must ensure i <
    // s.size(). It advances by at least one byte even on malformed input, which is what lets the
    // loops over it end.
    U8_NEXT(bytes, pos, length, c);
    i = static_cast<std::size_t>(pos);
    return c;
}

// Decodes the code point ending at byte `i` and moves back.
UChar32 previous(std::string_view s, std::size_t& i)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    auto pos = static_cast<int32_t>(i);
    UChar32 c = 0;
    // The mirror of next: `i` must be above 0, and the 0 passed here stops the backward scan at
    // the start of the text.
    U8_PREV(bytes, 0, pos, c);
    i = static_cast<std::size_t>(pos);
    return c;
}

// ICU functions return at once when handed a failed status, so one check after several calls still
// reports the first failure. Warnings are not failures and pass.
void check(UErrorCode status, const char* what)
{
    if (U_FAILURE(status))
        throw Error(std::string(what) + " failed: " + u_errorName(status));
}

icu::UnicodeString toUnicode(std::string_view s)
{
    // fromUTF8 substitutes U+FFFD for malformed sequences, so callers need no repair step of their
    // own.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u)
{
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string normalize(const icu::Normalizer2& normalizer, std::string_view s)
{
    // normalizeUTF8 requires valid input; malformed bytes are replaced first.
    std::string valid = isValidUtf8(s) ? std::string(s) : fromUtf32(toUtf32(s));
    // The sink appends to `out`, and the size given to it is only a capacity hint, since
    // normalising can lengthen or shorten the text.
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
    UErrorCode status = U_ZERO_ERROR;
    normalizer.normalizeUTF8(0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, nullptr,
                             status);
    check(status, "Unicode normalisation");
    return out;
}

// The instance is a singleton owned by ICU, so it is handed out by reference and must not be
// deleted.
const icu::Normalizer2& nfcNormalizer()
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    check(status, "Loading NFC data");
    return *n;
}

const icu::Normalizer2& nfdNormalizer()
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    check(status, "Loading NFD data");
    return *n;
}

// A character break iterator per thread: creating one loads rules, and they are not thread-safe.
icu::BreakIterator& graphemeIterator()
{
    // If creation fails, check throws out of the initialiser and the variable stays uninitialised,
    // so the next call on this thread tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "Creating a grapheme iterator");
        return it;
    }();
    return *iterator;
}

// Iterates grapheme boundaries over UTF-8 text in place; boundaries are byte offsets.
class GraphemeBoundaries {
public:
    // `valid` must be well-formed, must outlive this object and must not change meanwhile, because
    // the text is read in place. Only one instance may be in use per thread at a time: a second
    // would point the shared iterator at its own text.
    explicit GraphemeBoundaries(const std::string& valid) : m_iterator(graphemeIterator())
    {
        UErrorCode status = U_ZERO_ERROR;
        m_text = utext_openUTF8(nullptr, valid.data(), static_cast<int64_t>(valid.size()), &status);
        check(status, "Opening text");
        m_iterator.setText(m_text, status);
        check(status, "Setting grapheme text");
        m_iterator.first();
    }
    ~GraphemeBoundaries()
    {
        // Detach the shared iterator from the text that is about to go away.
        UErrorCode status = U_ZERO_ERROR;
        // The iterator keeps a shallow clone of the UText it is given, so both UTexts can be
        // closed once it has been switched to the empty text.
        UText* empty = utext_openUTF8(nullptr, "", 0, &status);
        m_iterator.setText(empty, status);
        utext_close(empty);
        utext_close(m_text);
    }
    GraphemeBoundaries(const GraphemeBoundaries&) = delete;
    GraphemeBoundaries& operator=(const GraphemeBoundaries&) = delete;

    int32_t next() { return m_iterator.next(); } // icu::BreakIterator::DONE at the end
    bool isBoundary(int32_t offset) { return m_iterator.isBoundary(offset); }

private:
    icu::BreakIterator& m_iterator;
    UText* m_text = nullptr;
};

// Well-formed text is copied unchanged. Otherwise decoding marks the bad sequences as U+FFFD and
// encoding writes each as three bytes, so the result can be longer than the input.
std::string validUtf8(std::string_view s)
{
    return isValidUtf8(s) ? std::string(s) : fromUtf32(toUtf32(s));
}

} // namespace

bool isWhitespaceOrNewline(char32_t c)
{
    // These are control characters or line and paragraph separators, which lie outside the space
    // separator category tested below. That category does include the no-break space U+00A0, but
    // not the zero-width space U+200B.
    if (c == U'\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029)
        return true;
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Moves two byte offsets inward and copies what lies between. For a space, a tab, "ab" and a
// newline, `begin` goes from 0 to 2 and `end` from 5 to 4, leaving "ab". A malformed sequence
// counts as content, so it stops the scan and is kept as it is.
std::string trimmed(std::string_view s)
{
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t after = begin;
        const UChar32 c = next(s, after);
        if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c)))
            break;
        begin = after;
    }
    std::size_t end = s.size();
    // Stopping at `begin` keeps the length below from going negative, and makes text of only
    // whitespace come out empty.
    while (end > begin) {
        std::size_t before = end;
        const UChar32 c = previous(s, before);
        if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c)))
            break;
        end = before;
    }
    return std::string(s.substr(begin, end - begin));
}

bool isBlank(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const UChar32 c = next(s, i);
        // Malformed bytes are not whitespace, so a text holding any is not blank.
        if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c)))
            return false;
    }
    return true;
}

std::size_t graphemeCount(std::string_view s)
{
    if (s.empty())
        return 0;
    const std::string valid = validUtf8(s);
    GraphemeBoundaries boundaries(valid);
    std::size_t count = 0;
    // The iterator starts at offset 0, so each step that is not DONE ends one cluster. "e"
    // followed by U+0301 gives the single boundary 3 and counts as 1.
    while (boundaries.next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

bool hasGraphemePrefix(std::string_view s, std::string_view prefix)
{
    // Canonically equivalent texts have equal decompositions, and decomposing never moves a
    // grapheme boundary, so the test is a byte prefix test on NFD plus a boundary check.
    const std::string whole = normalize(nfdNormalizer(), s);
    // Both sides are decomposed so that a precomposed "é" and "e" plus U+0301 have the same bytes.
    const std::string head = normalize(nfdNormalizer(), prefix);
    if (head.size() > whole.size() || whole.compare(0, head.size(), head) != 0)
        return false;
    // The start and the end of a text are boundaries anyway, so the iterator is needed only for a
    // cut in the middle.
    if (head.empty() || head.size() == whole.size())
        return true;
    GraphemeBoundaries boundaries(whole);
    // This rejects a prefix that ends inside a cluster. For "é" and the prefix "e", the decomposed
    // bytes do start with "e", but offset 1 lies before the combining accent and is no boundary.
    return boundaries.isBoundary(static_cast<int32_t>(head.size()));
}

std::string droppingGraphemes(std::string_view s, std::size_t count)
{
    // With nothing to drop the text is returned byte for byte, without the repair applied below.
    if (count == 0)
        return std::string(s);
    const std::string valid = validUtf8(s);
    GraphemeBoundaries boundaries(valid);
    int32_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        offset = boundaries.next();
        // DONE comes only on a step past the end. When `count` equals the number of clusters, the
        // last offset is the text's size and substr yields an empty string.
        if (offset == icu::BreakIterator::DONE)
            return {};
    }
    return valid.substr(static_cast<std::size_t>(offset));
}

std::string nfc(std::string_view s)
{
    return normalize(nfcNormalizer(), s);
}

std::string nfkc(std::string_view s)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    check(status, "Loading NFKC data");
    return normalize(*n, s);
}

std::string lowercased(std::string_view s)
{
    const std::string valid = validUtf8(s);
    std::string out;
    // The capacity is a hint, not a limit: "İ" takes two bytes and its lowercase form three.
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
    UErrorCode status = U_ZERO_ERROR;
    // The root locale ("") gives the language-independent full mapping.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, nullptr,
                              status);
    check(status, "Lowercasing");
    return out;
}

std::string folded(std::string_view s)
{
    // Full case folding, then canonical decomposition without the nonspacing marks, recomposed.
    icu::UnicodeString u = toUnicode(s);
    // Folding goes further than lowercasing: "ß" becomes "ss", so "Straße" and "STRASSE" fold
    // alike.
    u.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString decomposed = nfdNormalizer().normalize(u, status);
    check(status, "Unicode normalisation");
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Decomposition has split "é" into "e" and U+0301, so dropping the mark leaves "e".
        // Spacing combining marks belong to another category and stay.
        if (u_charType(c) != U_NON_SPACING_MARK)
            stripped.append(c);
        // Code points above U+FFFF take two UTF-16 units, so the index moves by the length of the
        // one just read.
        i += U16_LENGTH(c);
    }
    // Recomposing joins what decomposition split but stripping left in place, such as Hangul
    // syllables.
    icu::UnicodeString composed = nfcNormalizer().normalize(stripped, status);
    check(status, "Unicode normalisation");
    return toUtf8(composed);
}

std::u32string toUtf32(std::string_view s)
{
    std::u32string out;
    // A code point takes at least one byte, so the byte count is enough room for the whole result.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const UChar32 c = next(s, i);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string fromUtf32(std::u32string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        // U8_APPEND_UNSAFE does not validate its input, so surrogates and values above U+10FFFF
        // must be replaced first. This is what makes the output well-formed for any input, and
        // validUtf8 and normalize rely on it.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        uint8_t buffer[4];
        int32_t length = 0;
        U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    }
    return out;
}

// Stops at the first malformed sequence, and accepts the empty string.
bool isValidUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size())
        if (next(s, i) < 0)
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Regex

struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// A matcher over UTF-8 text in place, so that every index ICU reports is a byte offset.
class Utf8Matcher {
public:
    // Both `pattern` and `text` must outlive this object, since the matcher refers to them and
    // copies neither.
    Utf8Matcher(const icu::RegexPattern& pattern, const std::string& text)
    {
        UErrorCode status = U_ZERO_ERROR;
        m_text = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        check(status, "Opening text");
        m_matcher.reset(pattern.matcher(status));
        check(status, "Creating a matcher");
        m_matcher->reset(m_text);
    }
    ~Utf8Matcher()
    {
        // The matcher goes first because it refers to the text closed on the next line.
        m_matcher.reset();
        utext_close(m_text);
    }
    Utf8Matcher(const Utf8Matcher&) = delete;
    Utf8Matcher& operator=(const Utf8Matcher&) = delete;

    icu::RegexMatcher& operator*() { return *m_matcher; }
    icu::RegexMatcher* operator->() { return m_matcher.get(); }

private:
    UText* m_text = nullptr;
    std::unique_ptr<icu::RegexMatcher> m_matcher;
};

// Call this only after a successful find, with the same string the matcher runs over, because the
// offsets are used to cut `text`.
Regex::Match currentMatch(icu::RegexMatcher& matcher, const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    Regex::Match match;
    match.begin = static_cast<std::size_t>(matcher.start64(status));
    match.end = static_cast<std::size_t>(matcher.end64(status));
    const int32_t groups = matcher.groupCount();
    match.groups.reserve(static_cast<std::size_t>(groups) + 1);
    // groupCount leaves out group 0, hence the inclusive bound and the extra slot reserved above.
    for (int32_t g = 0; g <= groups; ++g) {
        const int64_t b = matcher.start64(g, status);
        const int64_t e = matcher.end64(g, status);
        // ICU reports -1 for a group that took no part in the match. For (a)|(b) on "b" the groups
        // are "b", nullopt and "b", which keeps "did not match" apart from "matched nothing".
        if (b < 0 || e < 0)
            match.groups.emplace_back(std::nullopt);
        else
            match.groups.emplace_back(text.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b)));
    }
    check(status, "Reading a match");
    return match;
}

} // namespace

Regex::Regex(std::string_view pattern, unsigned options) : m_impl(std::make_unique<Impl>())
{
    uint32_t flags = 0;
    if (options & caseInsensitive)
        flags |= UREGEX_CASE_INSENSITIVE;
    if (options & multiline)
        flags |= UREGEX_MULTILINE;
    if (options & dotAll)
        flags |= UREGEX_DOTALL;
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    m_impl->pattern.reset(icu::RegexPattern::compile(toUnicode(pattern), flags, parseError, status));
    if (U_FAILURE(status))
        throw Error("Invalid regular expression at offset " + std::to_string(parseError.offset) + ": " +
                    u_errorName(status));
}

// These are defined here because unique_ptr needs the complete Impl to destroy it. A moved-from
// Regex holds no pattern and may only be assigned to or destroyed.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::matches(std::string_view s) const
{
    const std::string text = validUtf8(s);
    Utf8Matcher matcher(*m_impl->pattern, text);
    UErrorCode status = U_ZERO_ERROR;
    const bool result = matcher->matches(status);
    check(status, "Matching");
    return result;
}

bool Regex::contains(std::string_view s) const
{
    return firstMatch(s).has_value();
}

// `from` and the offsets in the result count bytes of the repaired copy. If one bad byte precedes
// "a", searching for "a" reports begin 3, not 1. A `from` equal to the size is allowed and can
// still find an empty match at the end.
std::optional<Regex::Match> Regex::firstMatch(std::string_view s, std::size_t from) const
{
    if (from > s.size())
        return std::nullopt;
    const std::string text = validUtf8(s);
    if (from > text.size())
        return std::nullopt;
    Utf8Matcher matcher(*m_impl->pattern, text);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher->find(static_cast<int64_t>(from), status);
    check(status, "Matching");
    if (!found)
        return std::nullopt;
    return currentMatch(*matcher, text);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view s) const
{
    const std::string text = validUtf8(s);
    Utf8Matcher matcher(*m_impl->pattern, text);
    std::vector<Match> out;
    UErrorCode status = U_ZERO_ERROR;
    // Each find resumes where the last match ended, so matches do not overlap: "aa" is found once
    // in "aaa". ICU steps forward after an empty match, so a pattern that can match nothing still
    // ends.
    while (matcher->find(status)) {
        check(status, "Matching");
        out.push_back(currentMatch(*matcher, text));
    }
    // find also returns false on an error, so this check tells a failed search from a finished
    // one.
    check(status, "Matching");
    return out;
}

std::string Regex::replaceAll(std::string_view s, std::string_view replacement) const
{
    UErrorCode status = U_ZERO_ERROR;
    // No offsets are reported here, so the work is done in UTF-16. The matcher refers to `input`,
    // which therefore has to be a named variable that outlives it.
    const icu::UnicodeString input = toUnicode(s);
    std::unique_ptr<icu::RegexMatcher> matcher(m_impl->pattern->matcher(input, status));
    check(status, "Creating a matcher");
    const icu::UnicodeString result = matcher->replaceAll(toUnicode(replacement), status);
    check(status, "Replacing");
    return toUtf8(result);
}

} // namespace parlune::text
