/*
 * Steers greedy decoding towards a list of phrases by adding small boosts to the tokens that could
 * start or continue one of them. The constructor puts the vocabulary and the accepted phrases into
 * two character tries, then walks both together to build a graph whose edges are whole tokens.
 * During decoding, boosts reads the graph at the active nodes of a State, chooseToken compares the
 * boosted scores, and advance moves the nodes along the emitted token. Node numbers have meaning
 * only within one bias object, so a State must not be used with another. The graph is not changed
 * after construction.
 */
#include "streaming_recognizer/VocabularyBias.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace parlune::asr {
namespace {

const std::string kWordMark = "\u2581";

icu::UnicodeString fromUtf8(const std::string& s)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u)
{
    std::string out;
    u.toUTF8String(out);
    return out;
}

icu::UnicodeString nfc(const icu::UnicodeString& u)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return u;
    icu::UnicodeString out = n->normalize(u, status);
    return U_FAILURE(status) ? u : out;
}

// NFC of the full, locale-independent lowercase mapping.
std::string keyOf(const icu::UnicodeString& u)
{
    // Lowercasing can leave sequences that still compose, so NFC comes last. Pieces and phrases
    // both get their keys here; two different foldings would keep them from matching.
    icu::UnicodeString lower(u);
    lower.toLower(icu::Locale::getRoot());
    return toUtf8(nfc(lower));
}

// Extended grapheme clusters of a UTF-8 string, each as UTF-8.
std::vector<std::string> graphemes(const std::string& s)
{
    const icu::UnicodeString u = fromUtf8(s);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::vector<std::string> out;
    if (U_FAILURE(status))
        return out;
    it->setText(u);
    int32_t start = it->first();
    // The substring is only a view into u, so it is converted to UTF-8 while u is still alive.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.push_back(toUtf8(u.tempSubStringBetween(start, end)));
    return out;
}

std::size_t graphemeCount(const icu::UnicodeString& u)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Falls back to code points, which are never fewer than the clusters, so the length limits
    // only become stricter.
    if (U_FAILURE(status))
        return static_cast<std::size_t>(u.countChar32());
    it->setText(u);
    std::size_t n = 0;
    for (it->first(); it->next() != icu::BreakIterator::DONE;)
        ++n;
    return n;
}

template <typename Pred>
bool anyScalar(const icu::UnicodeString& u, Pred pred)
{
    // Moves by whole code points, so a surrogate pair is tested as one character.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        if (pred(u.char32At(i)))
            return true;
    return false;
}

bool isLetterMarkNumber(UChar32 c)
{
    const auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isControlOrFormat(UChar32 c)
{
    const auto type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Serves both tries: the vocabulary trie uses tokenIDs, the phrase trie uses depth and
// isPhraseEnd. Children are indices because the vector moves its nodes as it grows; node 0 is the
// root. One node can hold several tokens, as "The" and "the" share a key.
struct CharacterNode {
    std::unordered_map<std::string, int> children;
    std::vector<std::int64_t> tokenIDs;
    int depth = 0;
    bool isPhraseEnd = false;
};

using Trie = std::vector<CharacterNode>;

int childOrAppend(Trie& trie, int node, const std::string& c, int depth)
{
    auto found = trie[static_cast<std::size_t>(node)].children.find(c);
    if (found != trie[static_cast<std::size_t>(node)].children.end())
        return found->second;
    // A new node goes to the end, so a child has a higher index than its parent. The pruning pass
    // in the constructor depends on this.
    const int index = static_cast<int>(trie.size());
    trie[static_cast<std::size_t>(node)].children.emplace(c, index);
    CharacterNode child;
    child.depth = depth;
    trie.push_back(std::move(child));
    return index;
}

int child(const Trie& trie, int node, const std::string& c)
{
    const auto& children = trie[static_cast<std::size_t>(node)].children;
    const auto found = children.find(c);
    return found == children.end() ? -1 : found->second;
}

// Tells whether the characters can be split completely into vocabulary pieces; reachable[j] means
// the first j can. For "new" with the pieces "ne" and "w", position 0 reaches 2 and 2 reaches 3,
// so the answer is true. Without "w", position 3 stays false.
bool tiles(const Trie& pieces, const std::vector<std::string>& chars)
{
    std::vector<bool> reachable(chars.size() + 1, false);
    reachable[0] = true;
    for (std::size_t j = 0; j < chars.size(); ++j) {
        if (!reachable[j])
            continue;
        int node = 0;
        for (std::size_t k = j; k < chars.size(); ++k) {
            node = child(pieces, node, chars[k]);
            if (node < 0)
                break;
            if (!pieces[static_cast<std::size_t>(node)].tokenIDs.empty())
                reachable[k + 1] = true;
        }
    }
    return reachable[chars.size()];
}

// Whitespace-normalised text: NFC, split at White_Space runs, joined by one space.
icu::UnicodeString joinedWords(const icu::UnicodeString& raw)
{
    const icu::UnicodeString text = nfc(raw);
    icu::UnicodeString joined;
    icu::UnicodeString word;
    auto flush = [&] {
        // An empty word means a repeated or leading space, so "  new   york " becomes "new york".
        if (word.isEmpty())
            return;
        if (!joined.isEmpty())
            joined.append(UChar(0x20));
        joined.append(word);
        word.remove();
    };
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
            flush();
        else
            word.append(c);
    }
    // The last word has no white space after it when the text ends there, so it is added here.
    flush();
    return joined;
}

} // namespace

NemotronVocabularyBias::NemotronVocabularyBias(const std::vector<std::string>& phrases,
                                               std::vector<std::string> vocabulary, std::int64_t blankTokenID)
    : m_vocabulary(std::move(vocabulary)), m_blankTokenID(blankTokenID)
{
    // The root exists even without phrases, so boosts and advance can index node 0
    // unconditionally.
    m_edges.resize(1);
    m_depths = {0};
    if (phrases.empty())
        return;

    Trie pieces(1);
    for (std::size_t j = 0; j < m_vocabulary.size(); ++j) {
        const auto id = static_cast<std::int64_t>(j);
        const std::string& p = m_vocabulary[j];
        // These tokens stay out of the piece trie, so no edge of the graph can carry them.
        if (id == m_blankTokenID || p.empty() || (p.front() == '<' && p.back() == '>')) {
            m_specialTokens.insert(id);
            continue;
        }
        const icu::UnicodeString u = fromUtf8(p);
        // Pieces without a letter, mark or number, such as a comma or the bare word mark, still
        // join the trie and can carry a phrase forward, but they are never boosted.
        if (anyScalar(u, isLetterMarkNumber))
            m_lexicalTokens.insert(id);
        int node = 0;
        for (const auto& c : graphemes(keyOf(u)))
            node = childOrAppend(pieces, node, c, 0);
        pieces[static_cast<std::size_t>(node)].tokenIDs.push_back(id);
    }

    Trie graph(1);
    std::unordered_set<std::string> seenKeys;
    std::size_t total = 0;
    // Caps how many inputs are looked at, apart from the cap on accepted phrases, so a long list
    // of rejected ones also ends.
    const std::size_t visit = std::min(phrases.size(), maxInputPhrases);
    for (std::size_t i = 0; i < visit; ++i) {
        if (m_phrases.size() >= maxPhraseCount)
            break;
        const icu::UnicodeString raw = fromUtf8(phrases[i]);
        if (graphemeCount(raw) > maxRawPhraseCharacters)
            continue;
        // A tab or line break counts as a control character, so it rejects the phrase here, before
        // joinedWords could treat it as white space.
        if (anyScalar(raw, isControlOrFormat))
            continue;
        if (phrases[i].find('<') != std::string::npos || phrases[i].find('>') != std::string::npos ||
            phrases[i].find(kWordMark) != std::string::npos)
            continue;
        const icu::UnicodeString joined = joinedWords(raw);
        if (joined.isEmpty())
            continue;
        const std::size_t length = graphemeCount(joined);
        if (length > maxPhraseCharacters)
            continue;
        if (!anyScalar(joined, isLetterMarkNumber))
            continue;
        // Skips rather than stops, since a shorter phrase later in the list may still fit the
        // total.
        if (total + length > maxTotalCharacters)
            continue;
        const std::string key = keyOf(joined);
        // "Berlin" and "berlin" share a key; the first accepted spelling is the one kept.
        if (seenKeys.count(key))
            continue;
        std::string graphForm = kWordMark;
        // Going byte by byte works because a space byte never occurs inside a multi-byte UTF-8
        // sequence. "new york" becomes both words with a word mark before each.
        for (char c : key) {
            if (c == ' ')
                graphForm += kWordMark;
            else
                graphForm += c;
        }
        const auto chars = graphemes(graphForm);
        // A phrase the vocabulary cannot spell could never be completed by tokens, so it is
        // dropped before it counts towards the limits.
        if (!tiles(pieces, chars))
            continue;

        m_phrases.push_back(toUtf8(joined));
        seenKeys.insert(key);
        total += length;
        int node = 0;
        for (const auto& c : chars)
            node = childOrAppend(graph, node, c, graph[static_cast<std::size_t>(node)].depth + 1);
        graph[static_cast<std::size_t>(node)].isPhraseEnd = true;
    }

    m_edges.assign(graph.size(), {});
    for (std::size_t k = 0; k < graph.size(); ++k) {
        // Follows equal characters through both tries, starting at graph node k and the root of
        // the pieces. Wherever a piece ends, its tokens get an edge from k to the graph node
        // reached. With "ne" as token 5, a node standing before "new" gets the edge 5 to the node
        // after "e".
        std::vector<std::pair<int, int>> stack = {{static_cast<int>(k), 0}};
        while (!stack.empty()) {
            const auto [v, w] = stack.back();
            stack.pop_back();
            for (const auto& [c, o] : graph[static_cast<std::size_t>(v)].children) {
                const int w2 = child(pieces, w, c);
                if (w2 < 0)
                    continue;
                for (const auto t : pieces[static_cast<std::size_t>(w2)].tokenIDs)
                    m_edges[k][t] = o;
                // The walk goes on even after a piece has ended here, because a longer piece may
                // share this beginning.
                stack.emplace_back(o, w2);
            }
        }
    }

    std::vector<bool> live(graph.size(), false);
    // Removes edges into nodes from which whole tokens cannot reach a phrase end. Edges lead to
    // higher indices, so going backwards settles each target before its sources. If "n" is a piece
    // but nothing spells "ew", the edge for "n" towards "new" goes away.
    for (std::size_t n = graph.size(); n-- > 0;) {
        auto& e = m_edges[n];
        for (auto it = e.begin(); it != e.end();)
            it = live[static_cast<std::size_t>(it->second)] ? std::next(it) : e.erase(it);
        live[n] = graph[n].isPhraseEnd || !e.empty();
    }

    m_depths.clear();
    for (const auto& node : graph)
        m_depths.push_back(node.depth);
}

std::map<std::int64_t, float> NemotronVocabularyBias::boosts(const State& state) const
{
    std::map<std::int64_t, float> out;
    auto collect = [&](int n) {
        // At depth 0 or 1 at most the leading word mark has matched, so the boost is weaker than
        // for a phrase already under way.
        const float boost = m_depths[static_cast<std::size_t>(n)] <= 1 ? 0.65f : 0.9f;
        for (const auto& [t, target] : m_edges[static_cast<std::size_t>(n)]) {
            (void)target;
            if (!m_lexicalTokens.count(t))
                continue;
            auto [it, inserted] = out.emplace(t, boost);
            // A token that both starts one phrase and continues another gets the larger boost, not
            // the sum.
            if (!inserted && it->second < boost)
                it->second = boost;
        }
    };
    // The root is always included, so a phrase can begin after any token.
    collect(0);
    for (const int n : state.activeNodes)
        if (n != 0)
            collect(n);
    return out;
}

std::int64_t NemotronVocabularyBias::chooseToken(std::int64_t greedy,
                                                 const std::vector<std::pair<std::int64_t, float>>& candidates,
                                                 float greedyLogit, const State& state) const
{
    // A greedy blank, special token or punctuation piece is final, so the bias can only swap one
    // lexical token for another.
    if (greedy == m_blankTokenID || m_specialTokens.count(greedy) || !m_lexicalTokens.count(greedy) ||
        !std::isfinite(greedyLogit))
        return greedy;
    const auto b = boosts(state);
    const auto boostOf = [&](std::int64_t t) {
        const auto it = b.find(t);
        return it == b.end() ? 0.0f : it->second;
    };
    std::int64_t chosen = greedy;
    // The greedy token counts its own boost too, so a phrase token that already leads is not
    // overtaken just because a rival is boosted.
    float best = greedyLogit + boostOf(greedy);
    for (const auto& [t, l] : candidates) {
        if (b.empty() || !b.count(t) || !std::isfinite(l))
            continue;
        const float gap = greedyLogit - l;
        // The limit applies to raw logits. Against an unboosted greedy 5.0, a candidate at 4.3
        // with boost 0.9 scores 5.2 and wins; one at 4.15 would score 5.05 but is refused, its gap
        // being 0.85.
        if (std::isnan(gap) || gap > 0.8f)
            continue;
        const float score = l + b.at(t);
        // The strict comparison leaves a tie with the greedy token or the earlier candidate.
        if (best < score) {
            chosen = t;
            best = score;
        }
    }
    return chosen;
}

std::optional<std::int64_t> NemotronVocabularyBias::chooseToken(const std::vector<float>& logits,
                                                                const State& state) const
{
    if (logits.empty())
        return std::nullopt;
    // The position in logits is the token identifier; among equal maxima the lowest wins.
    std::size_t g = 0;
    for (std::size_t i = 1; i < logits.size(); ++i)
        if (logits[i] > logits[g])
            g = i;
    std::vector<std::pair<std::int64_t, float>> candidates;
    // Only boosted tokens become candidates, as the other overload skips the rest anyway.
    for (const auto& [t, boost] : boosts(state)) {
        (void)boost;
        if (t >= 0 && static_cast<std::size_t>(t) < logits.size())
            candidates.emplace_back(t, logits[static_cast<std::size_t>(t)]);
    }
    return chooseToken(static_cast<std::int64_t>(g), candidates, logits[g], state);
}

void NemotronVocabularyBias::advance(State& state, std::int64_t token) const
{
    // A blank emits no text, so phrases in progress survive it.
    if (token == m_blankTokenID)
        return;
    std::set<int> next;
    auto step = [&](int n) {
        const auto& e = m_edges[static_cast<std::size_t>(n)];
        const auto it = e.find(token);
        if (it != e.end())
            next.insert(it->second);
    };
    // Each token may start a phrase as well as continue one. After "new" of "new york", a second
    // "new" finds no edge from the active node, but the root starts the phrase again.
    step(0);
    for (const int n : state.activeNodes)
        if (n != 0)
            step(n);
    // Nodes without an edge for the token drop out, so a token that fits no phrase empties the
    // set. The new set is built apart because the loop still reads the old one.
    state.activeNodes = std::move(next);
}

} // namespace parlune::asr
