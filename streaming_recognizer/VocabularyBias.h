#pragma once

// Phrase boosting for greedy decoding: while the emitted tokens spell the start of a listed phrase, the
// tokens that continue it get a small bonus and may replace a close greedy choice.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace parlune::asr {

class NemotronVocabularyBias {
public:
    static constexpr std::size_t maxPhraseCount = 64;
    static constexpr std::size_t maxPhraseCharacters = 96;
    static constexpr std::size_t maxTotalCharacters = 3072;
    static constexpr std::size_t maxInputPhrases = 512;
    static constexpr std::size_t maxRawPhraseCharacters = 192;

    // Never fails: unusable phrases are left out.
    NemotronVocabularyBias(const std::vector<std::string>& phrases, std::vector<std::string> vocabulary,
                           std::int64_t blankTokenID);

    // The decoder's position in the phrase graph; used with the table that made it.
    struct State {
        std::set<int> activeNodes; // the root (0) is implicit
        void reset() { activeNodes.clear(); }
    };

    bool isEmpty() const { return m_phrases.empty(); }
    std::size_t phraseCount() const { return m_phrases.size(); }
    const std::vector<std::string>& phrases() const { return m_phrases; }
    const std::vector<std::string>& vocabulary() const { return m_vocabulary; }
    std::int64_t blankTokenID() const { return m_blankTokenID; }
    const std::vector<std::map<std::int64_t, int>>& edges() const { return m_edges; }
    const std::vector<int>& depths() const { return m_depths; }
    const std::set<std::int64_t>& lexicalTokens() const { return m_lexicalTokens; }
    const std::set<std::int64_t>& specialTokens() const { return m_specialTokens; }

    // Token id to boost, in ascending token-id order.
    std::map<std::int64_t, float> boosts(const State& state) const;
    std::int64_t chooseToken(std::int64_t greedy, const std::vector<std::pair<std::int64_t, float>>& candidates,
                             float greedyLogit, const State& state) const;
    std::optional<std::int64_t> chooseToken(const std::vector<float>& logits, const State& state) const;
    void advance(State& state, std::int64_t token) const;

private:
    std::vector<std::string> m_phrases;
    std::vector<std::string> m_vocabulary;
    std::int64_t m_blankTokenID;
    std::vector<std::map<std::int64_t, int>> m_edges;
    std::set<std::int64_t> m_lexicalTokens;
    std::set<std::int64_t> m_specialTokens;
    std::vector<int> m_depths;
};

} // namespace parlune::asr
