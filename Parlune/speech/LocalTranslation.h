#pragma once

// The pieces of a local model translation that do not depend on the manager's state: the language
// codes the model knows, the validated request, its chat message, greedy generation within fixed
// limits, and the default loader that turns a model folder (downloaded when needed) into a translate
// operation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/Cancellation.h"
#include "core/Error.h"
#include "Parlune/models/ModelDownload.h"
#include "Parlune/models/LocalTranslationModel.h"
#include "platform/language_model_runtime/Generation.h"

namespace parlune::speech {

enum class LocalTranslationErrorKind {
    unsupportedLanguage,
    emptyInput,
    inputTooLong,
    outputTooLong,
    invalidOutput,
    modelUnavailable,
};

class LocalTranslationError : public TypedError<LocalTranslationErrorKind> {
public:
    static LocalTranslationError unsupportedLanguage(const std::string& identifier);
    static LocalTranslationError of(LocalTranslationErrorKind kind); // every kind without a payload
    // The identifier as passed, for unsupportedLanguage.
    const std::string& identifier() const noexcept { return m_identifier; }

private:
    LocalTranslationError(LocalTranslationErrorKind kind, const std::string& message, std::string identifier = {})
        : TypedError(kind, message), m_identifier(std::move(identifier))
    {
    }
    std::string m_identifier;
};

// The base codes the model accepts.
const std::unordered_set<std::string>& supportedTranslationLanguages();

// The model's code for a language identifier ("zh_TW" → "zh-Hant", "en-US" → "en", "iw" → "he").
// Throws LocalTranslationError unsupportedLanguage carrying `identifier` as passed.
std::string translationLanguageCode(std::string_view identifier);

struct LocalTranslationRequest {
    std::string text; // exactly as passed, not trimmed
    std::string sourceLanguage;
    std::string targetLanguage;

    // Throws emptyInput for a text of only white space, then unsupportedLanguage (source first).
    static LocalTranslationRequest make(const std::string& text, std::string_view source, std::string_view target);
};

// The one user message whose typed content the model's chat template turns into the prompt.
nlohmann::json translationMessages(const LocalTranslationRequest& request);

struct TranslationLimits {
    std::size_t maxPromptTokens = 1536;
    int maxNewTokens = 512;
};

// Greedy, unpenalised, prefill in steps of 512, with `limits` as the token limit.
language_model::GenerateParameters translationParameters(const TranslationLimits& limits = {});

// Runs generation over `prompt` and streams its events; the default is the runtime's generate().
using TranslationGenerator = std::function<language_model::GenerationCompletion(
    std::span<const language_model::TokenId> prompt, const language_model::GenerateParameters& parameters,
    const CancellationToken& cancellation, const language_model::GenerationHandler& handler)>;

// Renders the request through the tokenizer's chat template, refuses prompts over the limit
// (inputTooLong), generates, and returns the trimmed output of a generation that ended at an end of
// sequence. Ending at the token limit is outputTooLong; a tool call, blank output or a stream without
// an end of sequence is invalidOutput; cancellation is CancelledError. Generation has stopped before
// anything is thrown.
std::string generateTranslation(const language_model::Tokenizer& tokenizer, const TranslationGenerator& generator,
                                const LocalTranslationRequest& request, const CancellationToken& cancellation,
                                const TranslationLimits& limits = {});

// What a loaded model does: translate one request, honouring cancellation.
using TranslateOperation = std::function<std::string(const LocalTranslationRequest&, const CancellationToken&)>;

// Generation that starts from a kept prompt prefix: the runtime's generate() with a PrefixCache and
// the number of leading prompt tokens worth keeping.
using PrefixGenerator = std::function<language_model::GenerationCompletion(
    std::span<const language_model::TokenId> prompt, const language_model::GenerateParameters& parameters,
    const CancellationToken& cancellation, const language_model::GenerationHandler& handler,
    language_model::PrefixCache& cache, std::size_t shared)>;

// The translate operation over a loaded model: one call at a time through generateTranslation, the
// state after a prompt's instructions (the tokens every request of its language pair begins with)
// kept for the pair's next request, so that a caption feeds its own tokens alone. `generate` defaults
// to the runtime's generate() over `context`.
TranslateOperation translationOperation(std::shared_ptr<const language_model::ModelContext> context,
                                        PrefixGenerator generate = {});

// Turns a model size (and the folder preparation found, if any) into a translate operation.
// Progress reports of a download reach `progress`.
using TranslationLoader = std::function<TranslateOperation(
    models::LocalTranslationModel model, const std::optional<std::filesystem::path>& folder,
    const CancellationToken& cancellation, const models::ModelDownload::ProgressHandler& progress)>;

// The default loader: without a folder, the model cache's complete copy (downloaded at its pinned
// revision into the hub's default cache when missing); then the model, with "<end_of_turn>" as a
// further end of sequence, loaded by the language-model runtime. Calls of the returned operation run
// one at a time.
TranslateOperation loadTranslationModel(models::LocalTranslationModel model,
                                        const std::optional<std::filesystem::path>& folder,
                                        const CancellationToken& cancellation,
                                        const models::ModelDownload::ProgressHandler& progress);

// The translate operation over a folder already on disk.
TranslateOperation loadTranslationModelFolder(const std::filesystem::path& folder);

} // namespace parlune::speech
