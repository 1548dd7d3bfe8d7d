/*
 * Converts text to token ids and back using the tables built at load time. Encoding cuts the raw
 * text at added tokens, normalises what lies between, cuts again at added tokens that match
 * normalised text, pre-tokenises the rest into words and runs BPE on each word, with a
 * mutex-guarded cache of recent results. Decoding turns each id into bytes through the decoder
 * steps and checks UTF-8 only after joining them, because a character may be spread over several
 * tokens. Whole-sequence and incremental decoding share the same helpers, so they treat byte runs
 * alike.
 */
#include "platform/language_model/Tokenizer.h"

#include "platform/language_model/Utf8.h"
#include "platform/language_model/detail/TokenizerErrors.h"
#include "platform/language_model/detail/TokenizerImpl.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <queue>
#include <tuple>

// The encode and decode pipeline: normalisation, added-token splitting, pre-tokenisation and BPE one
// way; token pieces through the decoder steps, with byte-fallback runs, the other.

namespace parlune::language_model {

using namespace detail;

namespace {

// The GPT-2 table mapping every byte to a printable code point.
struct ByteTable {
    // toText is indexed by byte, and toByte is its exact inverse. The two ranges of code points do
    // not overlap, so no two bytes share a character.
    std::array<std::string, 256> toText;
    std::unordered_map<char32_t, unsigned char> toByte;

    ByteTable()
    {
        // Counts the bytes without a printable form of their own, which take code points from 256
        // upwards in byte order. Bytes 0 to 32 come first, so a space (32) becomes 256 + 32 =
        // U+0120 and a newline (10) becomes U+010A.
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            char32_t cp = printable ? char32_t(b) : char32_t(256 + extra++);
            toText[b] = utf8::encode(cp);
            toByte[cp] = static_cast<unsigned char>(b);
        }
    }
};

// Built on first use; the language guarantees that concurrent first callers wait for a single
// initialisation.
const ByteTable& byteTable()
{
    static const ByteTable table;
    return table;
}

// Spans [begin, end) of every non-empty match of `regex` in `text`, in order.
std::vector<std::pair<std::size_t, std::size_t>> regexMatches(const icu::RegexPattern& regex, std::string_view text)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    UErrorCode status = U_ZERO_ERROR;
    // Matching runs directly on the UTF-8 bytes, so the positions returned are byte offsets that
    // can cut the text as they are. The UText refers to the caller's buffer without copying it, so
    // text must stay alive until the close.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::RegexMatcher> matcher(regex.matcher(status));
    // One check covers both calls, since ICU functions do nothing when handed a status that
    // already failed.
    if (U_FAILURE(status)) {
        utext_close(ut);
        fail(TokenizerErrorKind::unsupported, std::string("Regular expression failed: ") + u_errorName(status));
    }
    matcher->reset(ut);
    while (matcher->find(status) && U_SUCCESS(status)) {
        auto b = static_cast<std::size_t>(matcher->start64(status));
        auto e = static_cast<std::size_t>(matcher->end64(status));
        // Patterns such as \s* can match nothing; such a match would only produce an empty span.
        if (e > b)
            spans.emplace_back(b, e);
    }
    // The matcher reads through ut, so it is destroyed before ut is closed.
    matcher.reset();
    utext_close(ut);
    return spans;
}

// Finds matches from left to right without overlap: "aa" in "aaa" gives only (0, 2). An empty
// literal is turned away first, because the search would find it at the same position forever.
std::vector<std::pair<std::size_t, std::size_t>> literalMatches(std::string_view literal, std::string_view text)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (literal.empty())
        return spans;
    for (std::size_t pos = text.find(literal); pos != std::string_view::npos;
         pos = text.find(literal, pos + literal.size()))
        spans.emplace_back(pos, pos + literal.size());
    return spans;
}

// Searches the original text and writes to a new string, so inserted text is not scanned again:
// replacing "a" by "aa" ends. An empty from returns the text unchanged.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to)
{
    std::string out;
    if (from.empty())
        return std::string(s);
    out.reserve(s.size());
    std::size_t start = 0;
    for (std::size_t pos = s.find(from); pos != std::string_view::npos; pos = s.find(from, start)) {
        out.append(s, start, pos - start);
        out += to;
        start = pos + from.size();
    }
    out.append(s, start);
    return out;
}

// A run of byte-fallback pieces stands for its bytes when they are well-formed UTF-8 as a whole,
// else for one U+FFFD per piece.
void endFallbackRun(std::string& run, std::size_t& pieces, std::string& out)
{
    if (pieces == 0)
        return;
    // The run is judged as a whole: E2 96 81 gives the character U+2581, but 41 FF gives two
    // replacement characters, although 41 alone would be a valid "A".
    if (utf8::isValid(run))
        out += run;
    else
        for (std::size_t i = 0; i < pieces; ++i)
            out += "\xEF\xBF\xBD";
    run.clear();
    pieces = 0;
}

} // namespace

// Applies the steps in list order, each to the full result of the one before. fromJson also runs
// it over added-token texts, so a change here affects what the normalised trie matches.
std::string Tokenizer::Impl::normalize(std::string_view text) const
{
    std::string s(text);
    for (const auto& step : normalizer) {
        switch (step.kind) {
        case NormStep::replace: s = replaceAll(s, step.from, step.to); break;
        // Offsets refer to s as it was searched, so the result is built separately and swapped in
        // at the end. The replacement is inserted literally, without expanding group references.
        case NormStep::replaceRegex: {
            std::string out;
            std::size_t last = 0;
            for (auto [b, e] : regexMatches(*step.regex, s)) {
                out.append(s, last, b - last);
                out += step.to;
                last = e;
            }
            out.append(s, last);
            s = std::move(out);
            break;
        }
        case NormStep::nfc:
        case NormStep::nfd:
        case NormStep::nfkc:
        case NormStep::nfkd: {
            UErrorCode status = U_ZERO_ERROR;
            const icu::Normalizer2* n = step.kind == NormStep::nfc    ? icu::Normalizer2::getNFCInstance(status)
                                        : step.kind == NormStep::nfd  ? icu::Normalizer2::getNFDInstance(status)
                                        : step.kind == NormStep::nfkc ? icu::Normalizer2::getNFKCInstance(status)
                                                                      : icu::Normalizer2::getNFKDInstance(status);
            if (U_FAILURE(status))
                fail(TokenizerErrorKind::unsupported, "Unicode normalisation is not available.");
            // Text that is already in the wanted form skips the conversion and the copy.
            if (n->isNormalizedUTF8(s, status) && U_SUCCESS(status))
                break;
            // The check above may have left an error behind, and ICU calls return at once on a
            // failed status, so it is cleared before the next one.
            status = U_ZERO_ERROR;
            std::string out;
            icu::StringByteSink<std::string> sink(&out);
            n->normalizeUTF8(0, s, sink, nullptr, status);
            if (U_FAILURE(status)) {
                // Invalid UTF-8 in the input: normalise what ICU can read through UTF-16 instead.
                icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
                status = U_ZERO_ERROR;
                // toUTF8String appends, so whatever the failed attempt already wrote must go
                // first.
                out.clear();
                n->normalize(u, status).toUTF8String(out);
            }
            s = std::move(out);
            break;
        }
        case NormStep::prepend:
            // Empty text stays empty rather than turning into a lone prefix.
            if (!s.empty())
                s.insert(0, step.to);
            break;
        }
    }
    return s;
}

// Each step maps the whole list of pieces to a new list. Pieces are owned strings, not views,
// because steps may insert a space or rewrite the bytes.
std::vector<std::string> Tokenizer::Impl::preTokenize(std::string text) const
{
    std::vector<std::string> pieces;
    pieces.push_back(std::move(text));
    const auto& table = byteTable();
    for (const auto& step : preTokenizer) {
        std::vector<std::string> next;
        next.reserve(pieces.size());
        for (auto& piece : pieces) {
            // Applies to each piece that reaches the step, not just the first one: "hi" becomes "
            // hi", while " hi" stays as it is.
            if (step.addPrefixSpace && !piece.empty() && piece[0] != ' ')
                piece.insert(0, " ");
            if (step.kind == PreStep::byteLevel) {
                std::string mapped;
                // The table's code points all lie below U+0800 and take at most two UTF-8 bytes,
                // so this reserve is an upper bound.
                mapped.reserve(piece.size() * 2);
                for (unsigned char c : piece)
                    mapped += table.toText[c];
                next.push_back(std::move(mapped));
                continue;
            }
            auto matches = step.regex ? regexMatches(*step.regex, piece) : literalMatches(step.literal, piece);
            // (begin, end, is the span a match)
            std::vector<std::tuple<std::size_t, std::size_t, bool>> spans;
            // Fills the gaps between matches so that the spans cover the piece completely and in
            // order. For "a-b" split at "-" they are (0, 1, false), (1, 2, true) and (2, 3,
            // false).
            std::size_t last = 0;
            for (auto [b, e] : matches) {
                if (b > last)
                    spans.emplace_back(last, b, false);
                spans.emplace_back(b, e, true);
                last = e;
            }
            if (last < piece.size())
                spans.emplace_back(last, piece.size(), false);
            // Only the flags flip, the boundaries stay; the behaviours below then treat the text
            // between matches as the matches.
            if (step.invert)
                for (auto& s : spans)
                    std::get<2>(s) = !std::get<2>(s);

            std::vector<std::pair<std::size_t, std::size_t>> out;
            // For "a-b" split at "-": removed gives "a" "b", isolated gives "a" "-" "b",
            // mergedWithPrevious gives "a-" "b" and mergedWithNext gives "a" "-b".
            switch (step.behavior) {
            case PreStep::removed:
                for (auto [b, e, m] : spans)
                    if (!m)
                        out.emplace_back(b, e);
                break;
            case PreStep::isolated:
                for (auto [b, e, m] : spans)
                    out.emplace_back(b, e);
                break;
            case PreStep::mergedWithPrevious: {
                bool previousMatch = false;
                for (auto [b, e, m] : spans) {
                    // Only the first match after ordinary text is attached; a match directly after
                    // another stands alone, so "a--b" gives "a-", "-", "b". A match at the very
                    // start has nothing to join.
                    if (m && !previousMatch && !out.empty())
                        out.back().second = e;
                    else
                        out.emplace_back(b, e);
                    previousMatch = m;
                }
                break;
            }
            case PreStep::mergedWithNext: {
                bool previousMatch = false;
                // Mirrors the previous case by walking backwards, so "a--b" gives "a", "-", "-b".
                // The spans are collected last to first and must be reversed afterwards.
                for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
                    auto [b, e, m] = *it;
                    if (m && !previousMatch && !out.empty())
                        out.back().first = b;
                    else
                        out.emplace_back(b, e);
                    previousMatch = m;
                }
                std::reverse(out.begin(), out.end());
                break;
            }
            case PreStep::contiguous: {
                bool previousMatch = false;
                bool first = true;
                for (auto [b, e, m] : spans) {
                    // Neighbours with equal flags become one piece: "a--b" gives "a", "--", "b",
                    // where isolated would keep the two dashes apart. The first flag keeps the
                    // test away from an empty out.
                    if (!first && m == previousMatch)
                        out.back().second = e;
                    else
                        out.emplace_back(b, e);
                    previousMatch = m;
                    first = false;
                }
                break;
            }
            }
            for (auto [b, e] : out)
                if (e > b)
                    next.push_back(piece.substr(b, e - b));
        }
        pieces = std::move(next);
    }
    return pieces;
}

// Starts with one symbol per character, or per byte where the fallback applies, then repeatedly
// joins the adjacent pair with the lowest merge rank. Ids are appended to out, whose earlier
// contents are left alone.
void Tokenizer::Impl::bpe(std::string_view word, std::vector<TokenId>& out) const
{
    // A doubly linked list stored in a vector: prev and next are indices, with -1 at either end.
    // Merging unlinks a symbol without erasing it, so the positions held by queued candidates stay
    // valid.
    struct Symbol {
        TokenId id;
        int prev, next;
        bool alive;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    auto addSymbol = [&](TokenId id) {
        int index = static_cast<int>(symbols.size());
        symbols.push_back({id, index - 1, -1, true});
        if (index > 0)
            symbols[index - 1].next = index;
    };
    bool lastWasUnk = false;
    for (std::size_t i = 0; i < word.size();) {
        std::size_t len = utf8::sequenceLength(word, i);
        std::optional<TokenId> id;
        auto c = static_cast<unsigned char>(word[i]);
        // ASCII goes through the direct table; other characters, and stray bytes from 128 up, need
        // a lookup.
        if (len == 1 && c < 128) {
            if (asciiIds[c] >= 0)
                id = asciiIds[c];
        } else {
            id = lookup(word.substr(i, len));
        }
        if (id) {
            addSymbol(*id);
            lastWasUnk = false;
        } else {
            bool fellBack = false;
            // All bytes of the character must have a fallback piece before any is added, so a
            // character is not half encoded. C3 A9 becomes the two pieces for C3 and A9.
            if (byteFallback) {
                fellBack = true;
                for (std::size_t k = 0; k < len; ++k)
                    if (byteFallbackIds[static_cast<unsigned char>(word[i + k])] < 0)
                        fellBack = false;
                if (fellBack)
                    for (std::size_t k = 0; k < len; ++k)
                        addSymbol(byteFallbackIds[static_cast<unsigned char>(word[i + k])]);
            }
            if (fellBack) {
                lastWasUnk = false;
            } else if (modelUnk) {
                // With fuseUnk, a run of unknown characters yields one unknown token; a known or
                // byte-encoded character in between starts a new run. Without an unknown token,
                // the character adds no symbol.
                if (!(fuseUnk && lastWasUnk))
                    addSymbol(*modelUnk);
                lastWasUnk = true;
            }
        }
        i += len;
    }

    struct Candidate {
        std::int32_t rank;
        int pos;
        TokenId merged;
        // Reversed for std::greater, so the queue's top is the lowest rank and, among equals, the
        // leftmost position. With "aaa" and a merge of "a" with "a", the pair at 0 goes first and
        // the result is "aa", "a".
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
    // Queues the pair that starts at left if the model has a merge for it. It must be called again
    // whenever either side of a pair changes.
    auto consider = [&](int left) {
        int right = symbols[left].next;
        if (right < 0)
            return;
        if (auto m = merges.find(symbols[left].id, symbols[right].id))
            queue.push({m->rank, left, m->merged});
    };
    for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i)
        consider(i);

    while (!queue.empty()) {
        auto top = queue.top();
        queue.pop();
        // References into symbols stay valid here because the vector no longer grows.
        auto& left = symbols[top.pos];
        // Outdated candidates are not removed from the queue but recognised when popped: the
        // symbol may be gone or have lost its right neighbour, or, as tested next, the pair may
        // have changed since. In the "aaa" example the pair at 1 is dropped because symbol 1 was
        // absorbed.
        if (!left.alive || left.next < 0)
            continue;
        auto m = merges.find(left.id, symbols[left.next].id);
        if (!m || m->merged != top.merged || m->rank != top.rank)
            continue; // stale candidate
        auto& right = symbols[left.next];
        // The left symbol takes over the merged id and the right one leaves the list. The links
        // must be repaired before the two new neighbouring pairs are considered, as consider reads
        // them.
        left.id = top.merged;
        right.alive = false;
        left.next = right.next;
        if (right.next >= 0)
            symbols[right.next].prev = top.pos;
        if (left.prev >= 0)
            consider(left.prev);
        consider(top.pos);
    }
    // A merged symbol keeps its left index, so vector order is still text order.
    for (const auto& s : symbols)
        if (s.alive)
            out.push_back(s.id);
}

// Encodes one pre-tokenised word, going to bpe only when neither the whole-word lookup nor the
// cache answers.
void Tokenizer::Impl::encodeWord(std::string_view word, std::vector<TokenId>& out) const
{
    if (word.empty())
        return;
    // With ignoreMerges a word found whole in the vocabulary is taken as it is, even if the merges
    // would not lead to it; other words still go through bpe.
    if (ignoreMerges) {
        if (auto id = lookup(word)) {
            out.push_back(*id);
            return;
        }
    }
    // Long words are unlikely to repeat and would take up room, so they bypass the cache both
    // ways.
    bool cacheable = word.size() <= kCacheWordBytes;
    if (cacheable) {
        std::lock_guard lock(cacheMutex);
        auto it = cache.find(std::string(word));
        if (it != cache.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    // out may already hold ids of earlier words; start marks where this word's ids begin, so that
    // only they are cached.
    std::size_t start = out.size();
    bpe(word, out);
    if (cacheable) {
        // The lock is not held during bpe, so two threads may work out the same word. Their
        // results are equal, and emplace keeps the entry that arrived first.
        std::lock_guard lock(cacheMutex);
        // The cache is bounded by emptying it completely once full, which needs no record of use.
        if (cache.size() >= kCacheLimit)
            cache.clear();
        cache.emplace(std::string(word),
                      std::vector<TokenId>(out.begin() + static_cast<std::ptrdiff_t>(start), out.end()));
    }
}

// Walks the text once, passing ordinary stretches to onText and pushing matched token ids to out.
// Ids come out in text order only if onText appends to the same out before returning, as both
// callers do.
void Tokenizer::Impl::splitAdded(std::string_view text, const TokenTrie& trie,
                                 const std::function<void(std::string_view)>& onText, std::vector<TokenId>& out) const
{
    if (trie.empty()) {
        onText(text);
        return;
    }
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    // Looks at the character that ends at pos or the one that starts there. The edges of the text
    // and ill-formed UTF-8, for which cp is negative, do not count as word characters.
    auto isWordAt = [&](std::size_t pos, bool before) {
        if (before ? pos == 0 : pos >= text.size())
            return false;
        UChar32 cp;
        if (before) {
            int32_t i = static_cast<int32_t>(pos);
            U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, cp);
        } else {
            int32_t i = static_cast<int32_t>(pos);
            U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), cp);
        }
        return cp >= 0 && (u_isalnum(cp) || cp == '_');
    };
    std::size_t textStart = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The longest token at a position wins, so a token that is a prefix of another does not
        // hide it.
        auto [index, length] = trie.longestAt(text, pos);
        if (index < 0) {
            ++pos;
            continue;
        }
        const auto& token = added[static_cast<std::size_t>(index)];
        std::size_t end = pos + length;
        // Tested on the match itself, before whitespace is stripped: a singleWord token "cat" is
        // rejected inside "concat". textStart does not move, so the rejected text remains part of
        // the ordinary stretch.
        if (token.singleWord && (isWordAt(pos, true) || isWordAt(end, false))) {
            ++pos;
            continue;
        }
        std::size_t textEnd = pos;
        // Whitespace taken by lstrip or rstrip belongs to the token and reaches neither onText nor
        // the output. The left side stops at textStart, so it cannot reach back into the previous
        // token.
        if (token.lstrip)
            while (textEnd > textStart && isSpace(text[textEnd - 1]))
                --textEnd;
        if (token.rstrip)
            while (end < text.size() && isSpace(text[end]))
                ++end;
        if (textEnd > textStart)
            onText(text.substr(textStart, textEnd - textStart));
        out.push_back(token.id);
        pos = textStart = end;
    }
    if (textStart < text.size())
        onText(text.substr(textStart));
}

// Handles one stretch between raw added tokens. Normalisation runs per stretch, so a prepend step
// adds its prefix to each of them, not once per text.
void Tokenizer::Impl::encodeSegment(std::string_view text, std::vector<TokenId>& out) const
{
    auto normalized = normalize(text);
    splitAdded(
        normalized, normalizedTrie,
        [&](std::string_view piece) {
            for (const auto& word : preTokenize(std::string(piece)))
                encodeWord(word, out);
        },
        out);
}

// Appends the decoded bytes of one id and says how the caller must treat them: fallbackByte joins
// the current run, text ends it, skipped does neither. Ids outside the table, and gaps in it, are
// skipped.
Tokenizer::Impl::PieceKind Tokenizer::Impl::appendTokenBytes(TokenId id, bool skipSpecial, std::string& out) const
{
    if (id < 0 || static_cast<std::size_t>(id) >= idToToken.size() || idToToken[id].empty())
        return PieceKind::skipped;
    auto added = addedById.find(id);
    // The local iterator hides the member of the same name, hence this->added.
    if (skipSpecial && added != addedById.end() && this->added[added->second].special)
        return PieceKind::skipped;
    std::string piece(idToToken[id]);
    PieceKind kind = PieceKind::text;
    for (const auto& step : decoder) {
        switch (step.kind) {
        case DecodeStep::replace: piece = replaceAll(piece, step.from, step.to); break;
        case DecodeStep::byteFallback:
            // Recognises exactly the spelling that buildModel looks up, with upper-case digits.
            // "<0x0A>" gives hi 0 and lo 10, so the byte 10; any other piece passes through as
            // text.
            if (piece.size() == 6 && piece.starts_with("<0x") && piece[5] == '>') {
                auto hex = [](char c) -> int {
                    if (c >= '0' && c <= '9')
                        return c - '0';
                    if (c >= 'A' && c <= 'F')
                        return c - 'A' + 10;
                    return -1;
                };
                int hi = hex(piece[3]), lo = hex(piece[4]);
                if (hi >= 0 && lo >= 0) {
                    piece = std::string(1, static_cast<char>(hi * 16 + lo));
                    kind = PieceKind::fallbackByte;
                }
            }
            break;
        case DecodeStep::fuse: break; // pieces are concatenated anyway
        case DecodeStep::byteLevel: {
            const auto& table = byteTable();
            std::string bytes;
            bool mapped = true;
            // Undoes the mapping of preTokenize character by character. If one character is not in
            // the table, the piece stays whole as stored; a plain space is such a case, since byte
            // 32 is written as U+0120.
            for (std::size_t i = 0; i < piece.size();) {
                std::size_t len = utf8::sequenceLength(piece, i);
                auto cp = utf8::decode(std::string_view(piece).substr(i, len));
                auto it = table.toByte.find(cp);
                if (it == table.toByte.end()) {
                    mapped = false;
                    break;
                }
                bytes += static_cast<char>(it->second);
                i += len;
            }
            if (mapped)
                piece = std::move(bytes);
            break;
        }
        }
    }
    out += piece;
    return kind;
}

// Added tokens are matched here on the raw text first, so normalisation cannot alter them. Prefix
// and suffix ids are added outside the split and do not depend on the text, so empty text still
// receives them.
std::vector<TokenId> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const
{
    const auto& d = *m_impl;
    std::vector<TokenId> out;
    out.reserve(text.size() / 3 + 4);
    if (addSpecialTokens)
        out.insert(out.end(), d.prefixIds.begin(), d.prefixIds.end());
    d.splitAdded(
        text, d.rawTrie, [&](std::string_view piece) { d.encodeSegment(piece, out); }, out);
    if (addSpecialTokens)
        out.insert(out.end(), d.suffixIds.begin(), d.suffixIds.end());
    return out;
}

std::string Tokenizer::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const
{
    std::string bytes, run, piece;
    std::size_t runPieces = 0;
    for (auto id : ids) {
        piece.clear();
        switch (m_impl->appendTokenBytes(id, skipSpecialTokens, piece)) {
        // A skipped id leaves the run open, so fallback bytes on both sides of it are still judged
        // together.
        case Impl::PieceKind::skipped: break;
        case Impl::PieceKind::fallbackByte:
            run += piece;
            ++runPieces;
            break;
        case Impl::PieceKind::text:
            endFallbackRun(run, runPieces, bytes);
            bytes += piece;
            break;
        }
    }
    // The sequence may end inside a run, which no text piece has closed yet.
    endFallbackRun(run, runPieces, bytes);
    std::string out;
    // UTF-8 is checked on the joined bytes, since byte-level tokens can end in the middle of a
    // character. The final flag means that nothing follows, so an incomplete tail is replaced too.
    utf8::appendValid(bytes, out, true);
    return out;
}

// The decoder shares ownership of the tables and may outlive the Tokenizer that made it.
IncrementalDecoder Tokenizer::incrementalDecoder(bool skipSpecialTokens) const
{
    return IncrementalDecoder(m_impl, skipSpecialTokens);
}

IncrementalDecoder::IncrementalDecoder(std::shared_ptr<const Tokenizer::Impl> impl, bool skipSpecialTokens)
    : m_impl(std::move(impl)), m_skipSpecial(skipSpecialTokens)
{
}

std::string IncrementalDecoder::push(TokenId id)
{
    // A byte-fallback run is held back until it ends: only then is it known whether it is
    // well-formed as a whole.
    std::string piece;
    switch (m_impl->appendTokenBytes(id, m_skipSpecial, piece)) {
    case Tokenizer::Impl::PieceKind::skipped: return {};
    case Tokenizer::Impl::PieceKind::fallbackByte:
        m_run += piece;
        ++m_runPieces;
        return {};
    case Tokenizer::Impl::PieceKind::text:
        // The closed run goes in front of the new piece, which keeps the bytes in order.
        endFallbackRun(m_run, m_runPieces, m_pending);
        m_pending += piece;
        break;
    }
    std::string out;
    // Takes the finished characters and leaves an incomplete tail in m_pending. If one token
    // brings E2 and the next 96 81, the first call returns nothing and the second returns the
    // whole character.
    auto consumed = utf8::appendValid(m_pending, out, false);
    m_pending.erase(0, consumed);
    return out;
}

// Must follow the last push, or a held-back run or partial character is lost. Both buffers are
// empty afterwards, so the decoder can start on a new sequence.
std::string IncrementalDecoder::finish()
{
    endFallbackRun(m_run, m_runPieces, m_pending);
    std::string out;
    utf8::appendValid(m_pending, out, true);
    m_pending.clear();
    return out;
}

} // namespace parlune::language_model
