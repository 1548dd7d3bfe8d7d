#pragma once

// Token generation over a ModelContext: the prompt is fed in steps, then one token at a time is
// sampled, streamed as text through the tokenizer's incremental decoder, and checked for an end of
// sequence, the token limit and cancellation (between tokens).

#include "core/Cancellation.h"
#include "platform/language_model_runtime/ModelFactory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace parlune::language_model {

struct GenerateParameters {
    int maxTokens = 256;       // new tokens at most
    int prefillStepSize = 512; // prompt tokens per forward pass
    float temperature = 0.6f;  // 0 = greedy
    float topP = 1.0f;         // 1 = off
    int topK = 0;              // 0 = off
    float minP = 0.0f;         // 0 = off; keeps tokens with p ≥ minP·max p
    std::optional<float> repetitionPenalty;
    std::optional<float> presencePenalty;
    std::optional<float> frequencyPenalty;
    int repetitionContextSize = 20; // the last tokens (prompt and output) the penalties look at
    std::uint64_t seed = 0;
};

enum class StopReason { endOfSequence, length, cancelled };
std::string_view stopReasonName(StopReason reason);

struct GenerationCompletion {
    StopReason stopReason = StopReason::endOfSequence;
    int promptTokens = 0;
    int generatedTokens = 0;
    double promptSeconds = 0;
    double generateSeconds = 0;
    int reusedPromptTokens = 0; // of promptTokens, those a PrefixCache's state held
    double promptTokensPerSecond() const { return promptSeconds > 0 ? promptTokens / promptSeconds : 0; }
    double tokensPerSecond() const { return generateSeconds > 0 ? generatedTokens / generateSeconds : 0; }
};

// One element of the output stream, in order: for each sampled token a Token, then any text it
// completed as a Chunk (tool-call markup is held back and comes out whole as a ToolCall); last, one
// Completion.
struct TokenEvent {
    TokenId id;
};
struct ChunkEvent {
    std::string text;
};
struct ToolCallEvent {
    std::string text; // what the model wrote between the tool-call markers
};
struct CompletionEvent {
    GenerationCompletion info;
};
using GenerationEvent = std::variant<TokenEvent, ChunkEvent, ToolCallEvent, CompletionEvent>;

// The greedy choice: the first largest logit, as std::max_element finds it (NaNs are passed over,
// unless the first logit is one). A vector scan: a plain loop over a vocabulary of 250k takes about a
// millisecond, several per cent of a token's time.
TokenId greedyToken(std::span<const float> logits);

// Chooses the next token from logits under the parameters' penalties and sampling settings.
class Sampler {
public:
    explicit Sampler(const GenerateParameters& parameters);
    // `history` is every token so far (prompt and output); logits are changed in place.
    TokenId sample(std::vector<float>& logits, std::span<const TokenId> history);

private:
    struct Candidate {
        float weight; // the logit, then the probability relative to the most probable candidate
        TokenId id;
    };
    GenerateParameters m_p;
    std::mt19937_64 m_random;
    std::vector<Candidate> m_candidates; // kept between calls: the vocabulary is large
};

// Splits generated ids into text and tool calls. A tokenizer whose chat template writes tool calls
// between "<tool_call>" and "</tool_call>" tokens gets those detected; others stream only text.
class OutputStream {
public:
    explicit OutputStream(const Tokenizer& tokenizer);
    // Events completed by this token (without the Token event itself).
    std::vector<GenerationEvent> push(TokenId id);
    std::vector<GenerationEvent> finish();

private:
    IncrementalDecoder m_decoder;
    std::optional<TokenId> m_toolStart, m_toolEnd;
    bool m_inTool = false;
    std::string m_tool;
};

using GenerationHandler = std::function<void(const GenerationEvent&)>;

// Generates after `prompt` (which must not be empty) and reports every event to `handler`, ending
// with the Completion it also returns. End-of-sequence tokens end the output and are not decoded.
// A cancelled token ends generation at the next check with stop reason `cancelled`.
GenerationCompletion generate(const ModelContext& context, std::span<const TokenId> prompt,
                              const GenerateParameters& parameters, const CancellationToken& cancellation,
                              const GenerationHandler& handler);

// The state of a sequence after the first tokens of a prompt, kept for later prompts that begin with
// them (a translation's instructions before its caption, the notes' instructions before a part of a
// transcript): such a call starts from a copy of it instead of feeding those tokens again. A state is
// kept only where feeding the prompt in two pieces gives every token the arithmetic of one piece
// (prefixSplitPoint), so that a call's logits and tokens are to the bit those of a call without it.
// One call at a time; the cache serves one model.
class PrefixCache {
public:
    // Tokens the kept state holds (0: none).
    std::size_t length() const { return m_tokens.size(); }
    void clear();

private:
    friend GenerationCompletion generate(const ModelContext&, std::span<const TokenId>, const GenerateParameters&,
                                         const CancellationToken&, const GenerationHandler&, PrefixCache&, std::size_t);
    std::vector<TokenId> m_tokens;
    std::unique_ptr<ModelState> m_state;
    const LanguageModel* m_model = nullptr;
};

// The most prompt tokens, at most `shared`, after which a prompt of `promptLength` tokens fed in
// steps of `step` may be cut without changing any token's arithmetic (0: nowhere). A prompt step
// runs its products over rows rounded to 8 bits from 4 rows on, each row alone, and its attention in
// blocks of queries against blocks of positions on a grid from position 0 from 16 queries on, each
// query alone, while no query is past a sliding `window` (0: none): so each piece of the step the
// cut falls in keeps 16 tokens or more, and the cut lies inside the window.
std::size_t prefixSplitPoint(std::size_t shared, std::size_t promptLength, std::size_t step, std::size_t window);

// generate() above, starting from `cache`'s state when the prompt begins with its tokens at a split
// point of this prompt; the state after the prompt's first `shared` tokens (cut down to a split
// point) is then kept in `cache` for the next call, unless it already holds that state.
GenerationCompletion generate(const ModelContext& context, std::span<const TokenId> prompt,
                              const GenerateParameters& parameters, const CancellationToken& cancellation,
                              const GenerationHandler& handler, PrefixCache& cache, std::size_t shared);

// The number of leading tokens `a` and `b` have in common.
std::size_t commonPrefix(std::span<const TokenId> a, std::span<const TokenId> b);

} // namespace parlune::language_model
