/*
 * Groups timed tokens into sentences and a transcript, and joins two token lists whose time spans
 * overlap. Both merges take a as the earlier list and b as the later one, and share one path: find
 * the overlap, pair up tokens that agree, then build the result around the pairs. They differ in
 * how they pair, and in that the contiguous one throws when agreement is weak. The lists must
 * already be in time order, since the ends of each are read from its first and last tokens.
 */
#include "streaming_recognizer/AlignedResult.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/Text.h"

namespace parlune::asr {

NemoAlignedSentence::NemoAlignedSentence(std::string text, std::vector<NemoAlignedToken> tokens)
    : m_text(std::move(text)), m_tokens(std::move(tokens))
{
    // start() and end() read the first and last token, so the order matters; tokens with equal
    // starts keep their given order. The text is stored as passed, not rebuilt from the sorted
    // tokens.
    std::stable_sort(m_tokens.begin(), m_tokens.end(),
                     [](const NemoAlignedToken& x, const NemoAlignedToken& y) { return x.start < y.start; });
}

double NemoAlignedSentence::start() const
{
    return m_tokens.empty() ? 0 : m_tokens.front().start;
}
double NemoAlignedSentence::end() const
{
    // The end of the token that starts last, not the largest end among the tokens.
    return m_tokens.empty() ? 0 : m_tokens.back().end();
}
double NemoAlignedSentence::duration() const
{
    return m_tokens.empty() ? 0 : end() - start();
}

NemoAlignedResult::NemoAlignedResult(std::string_view text, std::vector<NemoAlignedSentence> sentences)
    : m_text(text::trimmed(text)), m_sentences(std::move(sentences))
{
}

std::vector<SegmentRecord> segmentRecords(const std::vector<NemoAlignedSentence>& sentences)
{
    std::vector<SegmentRecord> out;
    out.reserve(sentences.size());
    for (const auto& s : sentences)
        out.push_back({s.text(), s.start(), s.end()});
    return out;
}

// The marks in the list end a sentence wherever they occur in the token. A full stop does so only
// at the last token or when the next token contains a space: "." before " The" ends one, while "."
// before "5" does not, which keeps "3.5" together.
bool endsSentence(const std::vector<NemoAlignedToken>& tokens, std::size_t index)
{
    const std::string_view t = tokens[index].text;
    for (std::string_view mark : {"!", "?", "\u3002", "\uFF1F", "\uFF01"})
        if (t.find(mark) != std::string_view::npos)
            return true;
    if (t.find('.') == std::string_view::npos)
        return false;
    if (index + 1 == tokens.size())
        return true;
    return tokens[index + 1].text.find(' ') != std::string::npos;
}

std::vector<NemoAlignedSentence> groupTokensIntoSentences(const std::vector<NemoAlignedToken>& tokens)
{
    std::vector<NemoAlignedSentence> sentences;
    std::vector<NemoAlignedToken> group;
    std::string text;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        group.push_back(tokens[i]);
        text += tokens[i].text;
        if (endsSentence(tokens, i)) {
            sentences.emplace_back(std::move(text), std::move(group));
            // A moved-from string or vector has an unspecified value, so both are cleared before
            // the next sentence.
            text.clear();
            group.clear();
        }
    }
    // Trailing tokens without a closing mark still form a sentence, so no token is lost.
    if (!group.empty())
        sentences.emplace_back(std::move(text), std::move(group));
    return sentences;
}

NemoAlignedResult makeAlignedResult(std::vector<NemoAlignedSentence> sentences)
{
    // The text is gathered before the sentences are moved away. Nothing is put between them;
    // spacing comes from the tokens' own text.
    std::string text;
    for (const auto& s : sentences)
        text += s.text();
    return NemoAlignedResult(text, std::move(sentences));
}

namespace {

using Tokens = std::vector<NemoAlignedToken>;
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>; // indices into overlapA, overlapB

struct Overlap {
    std::size_t aOffset = 0; // position in a of overlapA[0]
    std::size_t countA = 0;
    std::size_t countB = 0; // overlapB is b[0, countB)
};

// Either a finished result (an empty side, a gap between the lists) or the overlap to merge across.
struct Selection {
    std::optional<Tokens> result;
    Overlap overlap;
};

Selection selectOverlap(const Tokens& a, const Tokens& b, double d)
{
    if (a.empty())
        return {b, {}};
    if (b.empty())
        return {a, {}};
    const double aEnd = a.back().end();
    const double bStart = b.front().start;
    // Lists that merely touch count as not overlapping and are joined whole.
    if (bStart >= aEnd) {
        Tokens joined = a;
        joined.insert(joined.end(), b.begin(), b.end());
        return {joined, {}};
    }
    // With a ending at 10, b starting at 8 and d = 0.5, the overlap takes tokens of a that end
    // after 7.5 and tokens of b that start before 10.5.
    Overlap o;
    for (const auto& t : a)
        if (t.end() > bStart - d)
            ++o.countA;
    for (const auto& t : b)
        if (t.start < aEnd + d)
            ++o.countB;
    // Treats the counted tokens as the last ones of a, which holds only if end times never
    // decrease along a.
    o.aOffset = a.size() - o.countA;
    return {std::nullopt, o};
}

Tokens cutFallback(const Tokens& a, const Tokens& b)
{
    // The cut falls midway: a ending at 10 and b starting at 8 give 9. Tokens of a must end by
    // then and tokens of b start no earlier, so one that spans 9 is taken from neither list.
    const double cutoff = (a.back().end() + b.front().start) * 0.5;
    Tokens out;
    for (const auto& t : a)
        if (t.end() <= cutoff)
            out.push_back(t);
    for (const auto& t : b)
        if (t.start >= cutoff)
            out.push_back(t);
    return out;
}

// The same id and starts less than half of d apart: for d = 0.5, under 0.25. The comparison is
// strict, so d = 0 matches nothing.
bool tokensMatch(const NemoAlignedToken& x, const NemoAlignedToken& y, double d)
{
    return x.id == y.id && std::abs(x.start - y.start) < d * 0.5;
}

// Needs at least one pair, with both indices rising from pair to pair. Everything before the first
// pair comes from a, everything after the last from b, and each paired token is copied once, from
// a.
Tokens buildFromPairs(const Tokens& a, const Tokens& b, const Overlap& o, const Pairs& pairs)
{
    Tokens out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(o.aOffset + pairs.front().first));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const std::size_t pa = o.aOffset + pairs[k].first;
        out.push_back(a[pa]);
        if (k + 1 < pairs.size()) {
            const std::size_t nextA = o.aOffset + pairs[k + 1].first;
            const std::size_t pb = pairs[k].second;
            const std::size_t nextB = pairs[k + 1].second;
            const std::size_t gapA = nextA - pa - 1;
            const std::size_t gapB = nextB - pb - 1;
            // Between two pairs the side with more unpaired tokens wins, and a tie goes to a. With
            // aOffset 2 and pairs (1, 0) and (3, 3), a has one token between them and b has two,
            // so b[1] and b[2] are inserted.
            if (gapA >= gapB)
                out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(pa + 1),
                           a.begin() + static_cast<std::ptrdiff_t>(nextA));
            else
                out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pb + 1),
                           b.begin() + static_cast<std::ptrdiff_t>(nextB));
        }
    }
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pairs.back().second + 1), b.end());
    return out;
}

// The frame both merges share: selectOverlap settles the trivial cases, overlaps shorter than two
// tokens on either side and alignments that pair nothing fall back to a cut, and otherwise `align`
// pairs up tokens of the overlap that the merged result is built around.
template <class Align>
Tokens mergeAligned(const Tokens& a, const Tokens& b, double d, Align&& align)
{
    auto sel = selectOverlap(a, b, d);
    if (sel.result)
        return std::move(*sel.result);
    const Overlap& o = sel.overlap;
    if (o.countA < 2 || o.countB < 2)
        return cutFallback(a, b);
    const Pairs pairs = align(o);
    if (pairs.empty())
        return cutFallback(a, b);
    return buildFromPairs(a, b, o, pairs);
}

} // namespace

// Tries each pair of starting points in the overlap and extends the match token by token, keeping
// the longest run.
Tokens mergeByContiguousRun(const Tokens& a, const Tokens& b, double d)
{
    return mergeAligned(a, b, d, [&](const Overlap& o) {
        std::size_t bestI = 0, bestJ = 0, bestLength = 0;
        for (std::size_t i = 0; i < o.countA; ++i) {
            for (std::size_t j = 0; j < o.countB; ++j) {
                std::size_t length = 0;
                while (i + length < o.countA && j + length < o.countB &&
                       tokensMatch(a[o.aOffset + i + length], b[j + length], d))
                    ++length;
                // Strictly longer, so among equal runs the one found first stays: the earliest in
                // a, then in b.
                if (length > bestLength) {
                    bestLength = length;
                    bestI = i;
                    bestJ = j;
                }
            }
        }
        // The run must cover at least half of a's overlap, rounded down: of 7 tokens, 3 are enough
        // and 2 throw. Throwing here, rather than returning no pairs, keeps a weak match from
        // ending in cutFallback.
        if (bestLength == 0 || bestLength < o.countA / 2)
            throw NemoAlignmentError(NemoAlignmentErrorKind::noStrongOverlap);

        Pairs pairs;
        for (std::size_t k = 0; k < bestLength; ++k)
            pairs.emplace_back(bestI + k, bestJ + k);
        return pairs;
    });
}

// Pairs tokens by their longest common subsequence, so unmatched tokens may lie between pairs.
// Overlaps with ids 5, 6, 7 and 5, 7 at matching times pair as (0, 0) and (2, 1), and
// buildFromPairs then keeps the 6 from a. If nothing matches, the pairs stay empty and
// mergeAligned cuts instead.
Tokens mergeByCommonSubsequence(const Tokens& a, const Tokens& b, double d)
{
    return mergeAligned(a, b, d, [&](const Overlap& o) {
        const std::size_t rows = o.countA + 1, cols = o.countB + 1;
        // Cell (i, j) holds the best length for the first i overlap tokens of a and the first j of
        // b; row 0 and column 0 stay zero as the base.
        std::vector<int> table(rows * cols, 0);
        auto at = [&](std::size_t i, std::size_t j) -> int& { return table[i * cols + j]; };
        auto matches = [&](std::size_t i, std::size_t j) { return tokensMatch(a[o.aOffset + i], b[j], d); };
        for (std::size_t i = 1; i < rows; ++i)
            for (std::size_t j = 1; j < cols; ++j)
                at(i, j) = matches(i - 1, j - 1) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));

        Pairs pairs;
        // Walks back from the full overlap, following the larger neighbour where tokens differ; on
        // a tie it steps back in b.
        for (std::size_t i = o.countA, j = o.countB; i > 0 && j > 0;) {
            if (matches(i - 1, j - 1)) {
                pairs.emplace_back(i - 1, j - 1);
                --i;
                --j;
            } else if (at(i - 1, j) > at(i, j - 1)) {
                --i;
            } else {
                --j;
            }
        }
        // The walk finds the last pair first, while buildFromPairs needs them in rising order.
        std::reverse(pairs.begin(), pairs.end());
        return pairs;
    });
}

} // namespace parlune::asr
