#pragma once

// A tokenizer read from a model folder's tokenizer.json and tokenizer_config.json.
//
// Supported: the BPE model with merges, either SentencePiece-style (normalizer Replace " " → "▁",
// byte fallback to <0xNN> pieces) or byte-level (regex pre-tokenizer, GPT-2 byte table, NFC).
// Added tokens are matched atomically on the raw text before anything else. Every other kind of
// tokenizer is refused with TokenizerErrorKind::unsupported naming what is missing.
//
// A Tokenizer is immutable after loading and cheap to copy; its const members may be called from
// several threads at once.

#include "core/Error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::language_model {

using TokenId = std::int32_t;

enum class TokenizerErrorKind {
    missingFile,         // the folder lacks tokenizer.json
    invalidFile,         // a file is not valid JSON or lacks a required member
    unsupported,         // a model, normalizer, pre-tokenizer, decoder or option we do not implement
    missingChatTemplate, // the model ships no chat template
};

class TokenizerError : public TypedError<TokenizerErrorKind> {
public:
    using TypedError::TypedError;
};

struct ChatTemplateOptions {
    bool addGenerationPrompt = true;
    // Further template variables, e.g. {"enable_thinking": false}; a JSON object or null.
    nlohmann::ordered_json extraContext;
};

class IncrementalDecoder;

class Tokenizer {
public:
    // Reads <folder>/tokenizer.json, <folder>/tokenizer_config.json (optional) and
    // <folder>/chat_template.jinja (optional; it takes precedence over the config's template).
    static Tokenizer load(const std::filesystem::path& folder);
    // The same from file contents; an empty config means none.
    static Tokenizer fromJson(std::string_view tokenizerJson, std::string_view configJson = {},
                              std::optional<std::string> chatTemplate = std::nullopt);

    // Text to ids. With addSpecialTokens the post-processor's template is applied (e.g. <bos> first).
    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens = true) const;
    // Ids to text. Incomplete or invalid UTF-8 from byte pieces becomes U+FFFD; unknown ids are skipped.
    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens = false) const;
    // A decoder for generated tokens that only ever returns whole UTF-8 characters.
    IncrementalDecoder incrementalDecoder(bool skipSpecialTokens = true) const;

    std::optional<TokenId> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(TokenId id) const;
    // Number of ids: the model's vocabulary plus added tokens beyond it.
    std::size_t vocabularySize() const;
    bool isSpecial(TokenId id) const;

    const std::optional<std::string>& bosToken() const;
    const std::optional<std::string>& eosToken() const;
    const std::optional<std::string>& unkToken() const;
    std::optional<TokenId> bosTokenId() const;
    std::optional<TokenId> eosTokenId() const;
    std::optional<TokenId> unkTokenId() const;

    // The model's own chat template source, if it has one.
    const std::optional<std::string>& chatTemplate() const;
    // Renders the chat template for `messages` (a JSON array of {"role", "content"} objects, where
    // content is a string or a list of typed content objects), in the order their members are written.
    // Throws TokenizerError missingChatTemplate when there is none and ChatTemplateError when rendering
    // fails.
    std::string renderChatTemplate(const nlohmann::ordered_json& messages,
                                   const ChatTemplateOptions& options = {}) const;
    // The rendered template encoded without adding special tokens (the template writes its own).
    std::vector<TokenId> applyChatTemplate(const nlohmann::ordered_json& messages,
                                           const ChatTemplateOptions& options = {}) const;

    struct Impl;

private:
    explicit Tokenizer(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> m_impl;
    friend class IncrementalDecoder;
};

// Turns a stream of generated ids into text, as decode() would turn them all at once. Bytes of a
// character split across tokens are held back until the character is complete, and a run of
// byte-fallback pieces until it ends; what can never become valid UTF-8 comes out as U+FFFD.
class IncrementalDecoder {
public:
    // The text that became complete with this token (often empty for a partial character).
    std::string push(TokenId id);
    // The rest: a held-back incomplete character comes out as U+FFFD.
    std::string finish();

private:
    friend class Tokenizer;
    IncrementalDecoder(std::shared_ptr<const Tokenizer::Impl> impl, bool skipSpecialTokens);
    std::shared_ptr<const Tokenizer::Impl> m_impl;
    bool m_skipSpecial;
    std::string m_pending;
    std::string m_run; // bytes of the byte-fallback run in progress
    std::size_t m_runPieces = 0;
};

} // namespace parlune::language_model
