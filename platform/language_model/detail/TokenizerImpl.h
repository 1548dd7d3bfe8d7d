#pragma once

// What a loaded tokenizer holds: its tables, the steps of its pipeline and its special tokens. Built
// once by Tokenizer::fromJson, then only read (the word cache has its own lock).

#include "platform/language_model/ChatTemplate.h"
#include "platform/language_model/Tokenizer.h"
#include "platform/language_model/detail/TokenTables.h"
#include "platform/language_model/detail/TokenizerFile.h"

#include <nlohmann/json.hpp>
#include <unicode/regex.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace parlune::language_model {

namespace detail {

struct AddedToken {
    TokenId id;
    std::string content;
    bool special;
    bool lstrip;
    bool rstrip;
    bool singleWord;
    bool normalized;
};

} // namespace detail

struct Tokenizer::Impl {
    // Vocabulary of the model, then added tokens beyond it.
    std::string arena;
    std::vector<std::string_view> idToToken; // empty view: id unused
    detail::VocabTable tokenToId;
    detail::MergeTable merges;
    std::array<TokenId, 256> byteFallbackIds{};
    std::array<TokenId, 128> asciiIds{};
    std::optional<TokenId> modelUnk;
    bool byteFallback = false;
    bool fuseUnk = false;
    bool ignoreMerges = false;

    std::vector<detail::AddedToken> added;
    std::unordered_map<TokenId, std::size_t> addedById;
    std::vector<std::string> addedStorage;
    detail::TokenTrie rawTrie;        // added tokens matched on the raw text
    detail::TokenTrie normalizedTrie; // added tokens matched after normalisation

    struct NormStep {
        enum Kind { replace, replaceRegex, nfc, nfd, nfkc, nfkd, prepend } kind;
        std::string from, to;
        std::shared_ptr<icu::RegexPattern> regex;
    };
    std::vector<NormStep> normalizer;

    struct PreStep {
        enum Kind { split, byteLevel } kind;
        std::string literal;
        std::shared_ptr<icu::RegexPattern> regex;
        enum Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous } behavior = isolated;
        bool invert = false;
        bool addPrefixSpace = false;
    };
    std::vector<PreStep> preTokenizer;

    struct DecodeStep {
        enum Kind { replace, byteFallback, fuse, byteLevel } kind;
        std::string from, to;
    };
    std::vector<DecodeStep> decoder;

    // Post-processing for encode(addSpecialTokens): ids before and after the sequence.
    std::vector<TokenId> prefixIds, suffixIds;

    std::optional<std::string> bos, eos, unk;
    std::optional<std::string> chatTemplateSource;
    std::shared_ptr<ChatTemplate> chatTemplate;
    std::string chatTemplateError;

    // Encoded words, for the repeated words of byte-level text.
    mutable std::mutex cacheMutex;
    mutable std::unordered_map<std::string, std::vector<TokenId>> cache;
    static constexpr std::size_t kCacheLimit = 65536;
    static constexpr std::size_t kCacheWordBytes = 64;

    std::optional<TokenId> lookup(std::string_view token) const { return tokenToId.find(token, idToToken); }

    void buildModel(const nlohmann::json& model, detail::RawModel& raw);
    void buildAddedTokens(const nlohmann::json& list);
    void buildNormalizer(const nlohmann::json& node);
    void buildPreTokenizer(const nlohmann::json& node);
    void buildDecoder(const nlohmann::json& node);
    void buildPostProcessor(const nlohmann::json& node, const nlohmann::json& config);

    std::string normalize(std::string_view text) const;
    std::vector<std::string> preTokenize(std::string text) const;
    void encodeWord(std::string_view word, std::vector<TokenId>& out) const;
    void bpe(std::string_view word, std::vector<TokenId>& out) const;
    void encodeSegment(std::string_view text, std::vector<TokenId>& out) const;
    void splitAdded(std::string_view text, const detail::TokenTrie& trie,
                    const std::function<void(std::string_view)>& onText, std::vector<TokenId>& out) const;
    // What a token's piece turned into: nothing (skipped), text, or one byte of a byte-fallback run.
    enum class PieceKind { skipped, text, fallbackByte };
    PieceKind appendTokenBytes(TokenId id, bool skipSpecial, std::string& out) const;
};

} // namespace parlune::language_model
