/*
 * Checks how a phrase list becomes a graph over token pieces and how that graph shifts token
 * choice. A Bias is built from phrases, a vocabulary and the blank id, and is const in these
 * tests; what changes while decoding sits in a separate State, which advance() moves and boosts()
 * and chooseToken() read. The first tests pin the graph and its boosts, the middle ones which
 * phrases are accepted, and the last ones the choice between a greedy token and its rivals. Much
 * of it uses one phrase, "Acme Corp", so the node numbers and boosts recur.
 */
#include "streaming_recognizer/VocabularyBias.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace parlune::asr;
using Bias = NemotronVocabularyBias;

namespace {
// The worked vocabulary: 0 special marker, 1 ▁ac, 2 me, 3 ▁acme, 4 ▁corp, 5 comma, 6 blank.
const std::vector<std::string> kVocabulary = {"<unk>", "\u2581ac", "me", "\u2581acme", "\u2581corp", ",", ""};
constexpr std::int64_t kBlank = 6;

// A vocabulary of single letters plus the word mark, so a lowercase phrase can be spelled whatever
// its letters. Index 0 is the blank, which is why the tests using it pass 0 as blank id.
std::vector<std::string> letters()
{
    std::vector<std::string> v = {"<blank>", "\u2581"};
    for (char c = 'a'; c <= 'z'; ++c)
        v.emplace_back(1, c);
    v.emplace_back("é");
    return v;
}
} // namespace

TEST(VocabularyBias, WorkedExampleGraphBoostsAndAdvance)
{
    const Bias bias({"Acme Corp"}, kVocabulary, kBlank);
    ASSERT_EQ(bias.phraseCount(), 1u);
    EXPECT_EQ(bias.phrases()[0], "Acme Corp");
    // One node per character of "▁acme▁corp" plus the root: 10 + 1 = 11. A node's number here
    // equals the characters matched so far, so node 5 stands after "▁acme" and has depth 5.
    ASSERT_EQ(bias.edges().size(), 11u);
    EXPECT_EQ(bias.depths()[5], 5);
    // A piece jumps over as many nodes as it has characters: from the root "▁ac" leads to 3 and
    // "▁acme" to 5. "me" then leads from 3 to 5, so both spellings meet before "▁corp" goes on to
    // 10.
    EXPECT_EQ(bias.edges()[0], (std::map<std::int64_t, int>{{1, 3}, {3, 5}}));
    EXPECT_EQ(bias.edges()[3], (std::map<std::int64_t, int>{{2, 5}}));
    EXPECT_EQ(bias.edges()[5], (std::map<std::int64_t, int>{{4, 10}}));
    for (int n : {1, 2, 4, 6, 7, 8, 9, 10})
        EXPECT_TRUE(bias.edges()[static_cast<std::size_t>(n)].empty()) << n;
    // The comma, token 5, is in neither set: it is not special, yet it cannot spell part of a
    // phrase.
    EXPECT_EQ(bias.specialTokens(), (std::set<std::int64_t>{0, 6}));
    EXPECT_EQ(bias.lexicalTokens(), (std::set<std::int64_t>{1, 2, 3, 4}));

    Bias::State state;
    const std::map<std::int64_t, float> rootBoosts = {{1, 0.65f}, {3, 0.65f}};
    EXPECT_EQ(bias.boosts(state), rootBoosts);
    bias.advance(state, 3);
    EXPECT_EQ(state.activeNodes, (std::set<int>{5}));
    // Root boosts stay on offer while a phrase is under way, since a new phrase may start at any
    // token; the continuation from node 5 is added with the larger 0.9.
    EXPECT_EQ(bias.boosts(state), (std::map<std::int64_t, float>{{1, 0.65f}, {3, 0.65f}, {4, 0.9f}}));
    bias.advance(state, 4);
    EXPECT_EQ(state.activeNodes, (std::set<int>{10}));
    // Node 10 ends the phrase and has no edges, so only the root boosts remain.
    EXPECT_EQ(bias.boosts(state), rootBoosts);
    // A token that continues no active node and starts no phrase clears the match, unlike the
    // blank below.
    bias.advance(state, 5);
    EXPECT_TRUE(state.activeNodes.empty());
    bias.advance(state, 1);
    bias.advance(state, kBlank); // blank changes nothing
    bias.advance(state, 2);
    EXPECT_EQ(state.activeNodes, (std::set<int>{5}));
    state.reset();
    EXPECT_TRUE(state.activeNodes.empty());
}

TEST(VocabularyBias, EmptyListNeverBoosts)
{
    const Bias bias({}, kVocabulary, kBlank);
    EXPECT_TRUE(bias.isEmpty());
    EXPECT_EQ(bias.edges().size(), 1u);
    EXPECT_EQ(bias.depths(), std::vector<int>{0});
    EXPECT_TRUE(bias.lexicalTokens().empty()); // the vocabulary is not examined
    Bias::State state;
    EXPECT_TRUE(bias.boosts(state).empty());
    // Token 1 leads by 99 and still loses: without phrases the greedy token is returned as it
    // came.
    EXPECT_EQ(bias.chooseToken(3, {{1, 100.0f}}, 1.0f, state), 3);
}

TEST(VocabularyBias, PhraseSelectionTable)
{
    const std::string long193(193, 'a');
    // 193 raw characters that would trim to 96. It is refused like long193, so length is tested
    // before spaces are removed, while a phrase of exactly 96 passes.
    const std::string raw193With96 = std::string(96, 'b') + std::string(97, ' ');
    const std::string exactly96(96, 'c');
    struct Case {
        std::vector<std::string> input;
        std::vector<std::string> accepted;
    };
    // In the first two rows, control characters reject a phrase, runs of ordinary and no-break
    // spaces collapse to one, and phrases differing only in case or spacing count once, keeping
    // the first spelling.
    const std::vector<Case> cases = {
        {{"tab\there", "line\nbreak", "  spaced\u00A0\u00A0out  "}, {"spaced out"}},
        {{"Acme  Corp", "acme corp", "ACME\u00A0corp"}, {"Acme Corp"}},
        {{long193, raw193With96, exactly96}, {exactly96}},
        {{"...", "a<b", "a>b", "a\u2581b", "日本"}, {}},
        {{"cafe\u0301", "café"}, {"café"}}, // composed to one key: the second is a duplicate
    };
    for (const auto& c : cases) {
        const Bias bias(c.input, letters(), 0);
        EXPECT_EQ(bias.phrases(), c.accepted) << c.input.front();
    }
}

// A distinct lowercase phrase of `length` letters for each i.
static std::string distinctPhrase(int i, std::size_t length)
{
    // The first two letters encode i in base 26, so 27 gives "bb". They stay distinct for i below
    // 676, provided length is at least 2.
    std::string p = {static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26)};
    p.resize(length, 'z');
    return p;
}

TEST(VocabularyBias, CountAndTotalLimits)
{
    // 33 phrases of 95 characters make 3135 > 3072: the 33rd is skipped, a short one after it still fits.
    std::vector<std::string> input;
    for (int i = 0; i < 33; ++i)
        input.push_back(distinctPhrase(i, 95));
    input.push_back("short");
    const Bias filled(input, letters(), 0);
    // 32 phrases take 32 × 95 = 3040 characters; "short" brings that to 3045, so 33 are kept
    // although input[32] is not among them.
    EXPECT_EQ(filled.phraseCount(), 33u);
    EXPECT_EQ(filled.phrases()[31], input[31]);
    EXPECT_EQ(filled.phrases().back(), "short");

    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i)
        many.push_back(distinctPhrase(i, 3));
    const Bias capped(many, letters(), 0);
    // 64 phrases of 3 letters are only 192 characters, so it is the count limit that stops here,
    // not the total.
    EXPECT_EQ(capped.phraseCount(), 64u);
    EXPECT_EQ(capped.phrases().back(), many[63]);

    // Refused entries use up the scan too: after 512 of them a valid phrase is no longer reached.
    std::vector<std::string> late(512, "...");
    late.push_back("never");
    EXPECT_TRUE(Bias(late, letters(), 0).isEmpty());
}

TEST(VocabularyBias, ChooseTokenTable)
{
    // Vocabulary where the greedy token 1 has no boost and token 3 (▁acme) gets 0.65 from the root,
    // token 4 (▁corp) gets 0.9 after ▁acme.
    const Bias bias({"Acme Corp"}, kVocabulary, kBlank);
    Bias::State afterAcme;
    bias.advance(afterAcme, 3);
    const Bias::State fresh;
    struct Case {
        std::int64_t greedy;
        float greedyLogit;
        std::vector<std::pair<std::int64_t, float>> candidates;
        const Bias::State* state;
        std::int64_t expected;
    };
    const float nan = std::nanf("");
    // Rows are greedy token, its logit, candidates, state and expected token. In the fourth, 1.0f
    // - 0.2f rounds to 0.8f, which is slightly above the double 0.8, so the gap test depends on
    // float arithmetic. In the row with equal boosted scores, tokens 1 and 3 both get 0.65 and tie
    // at 10.65.
    const std::vector<Case> cases = {
        {2, 10.0f, {{4, 9.25f}}, &afterAcme, 4},          // 9.25 + 0.9 beats 10.0
        {2, 10.0f, {{3, 9.25f}}, &afterAcme, 2},          // 9.25 + 0.65 does not
        {2, 10.0f, {{4, 9.0f}}, &afterAcme, 2},           // gap 1.0 is never considered
        {2, 1.0f, {{4, 0.2f}}, &afterAcme, 4},            // a float gap of exactly 0.8 qualifies
        {kBlank, 10.0f, {{4, 9.9f}}, &afterAcme, kBlank}, // blank kept
        {0, 10.0f, {{4, 9.9f}}, &afterAcme, 0},           // special kept
        {5, 10.0f, {{4, 9.9f}}, &afterAcme, 5},           // punctuation kept
        {2, nan, {{4, 9.9f}}, &afterAcme, 2},             // non-finite greedy logit
        {2, 10.0f, {{4, nan}}, &afterAcme, 2},
        {1, 10.0f, {{3, 10.0f}}, &fresh, 1},           // equal boosted scores: greedy wins
        {2, 10.0f, {{1, 9.5f}, {3, 9.5f}}, &fresh, 1}, // equal candidates: first passed wins
    };
    for (const auto& c : cases)
        EXPECT_EQ(bias.chooseToken(c.greedy, c.candidates, c.greedyLogit, *c.state), c.expected)
            << c.greedy << " " << c.greedyLogit;
}

TEST(VocabularyBias, FullRowChoice)
{
    const Bias bias({"Acme Corp"}, kVocabulary, kBlank);
    Bias::State state;
    bias.advance(state, 3);
    // An empty row has no maximum, so there is no token to return.
    EXPECT_FALSE(bias.chooseToken(std::vector<float>{}, state).has_value());
    // First maximum is token 2; token 4 at 9.3 + 0.9 beats it.
    EXPECT_EQ(bias.chooseToken(std::vector<float>{0, 1, 10, 1, 9.3f, 10, 0}, state), 4);
    // At 8.0 the gap is 2.0 and even 8.9 stays below 10, so the first maximum stands. Token 5 has
    // the same logit as token 2 but comes later.
    EXPECT_EQ(bias.chooseToken(std::vector<float>{0, 1, 10, 1, 8.0f, 10, 0}, state), 2);
}
