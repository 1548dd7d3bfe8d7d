/*
 * Translates a caption with a local language model, one generation per request.
 * LocalTranslationRequest::make reduces free-form language identifiers to codes,
 * translationMessages wraps them with the text for the chat template, and generateTranslation
 * checks the prompt's length, gathers the streamed text and judges how the run ended.
 * translationOperation binds this to a loaded model and keeps a session between calls, holding a
 * lock, a prefix cache and the opening tokens shared by prompts of the current language pair. The
 * load functions build that operation from a given or downloaded folder.
 */
#include "Parlune/speech/LocalTranslation.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <vector>

#include <unicode/uchar.h>

#include "core/Text.h"
#include "Parlune/models/ModelCache.h"
#include "platform/language_model_runtime/ModelFactory.h"
#include "platform/model_hub/HubCache.h"

namespace parlune::speech {

namespace lm = language_model;

LocalTranslationError LocalTranslationError::unsupportedLanguage(const std::string& identifier)
{
    return LocalTranslationError(
        LocalTranslationErrorKind::unsupportedLanguage,
        "TranslateGemma needs a supported, known language instead of \u2018" + identifier + "\u2019.", identifier);
}

LocalTranslationError LocalTranslationError::of(LocalTranslationErrorKind kind)
{
    // unsupportedLanguage leaves the switch and reaches the throw, because its message needs the
    // identifier that only the other factory receives.
    switch (kind) {
    case LocalTranslationErrorKind::unsupportedLanguage: break;
    case LocalTranslationErrorKind::emptyInput: return {kind, "There is no text to translate."};
    case LocalTranslationErrorKind::inputTooLong:
        return {kind, "This caption exceeds TranslateGemma's context. Use a shorter caption window."};
    case LocalTranslationErrorKind::outputTooLong:
        return {kind, "The translation exceeded its length limit. Use a shorter caption window."};
    case LocalTranslationErrorKind::invalidOutput:
        return {kind, "TranslateGemma did not produce a complete translation."};
    case LocalTranslationErrorKind::modelUnavailable: return {kind, "The local translation model is not loaded."};
    }
    throw std::logic_error("unsupportedLanguage carries the identifier");
}

const std::unordered_set<std::string>& supportedTranslationLanguages()
{
    // Built on the first call; C++ makes the initialisation of a local static thread-safe. The
    // line breaks inside the literal matter, since without them the last code of one row would
    // fuse with the first of the next.
    static const std::unordered_set<std::string> codes = [] {
        static constexpr const char* kCodes =
            "aa ab af ak am an ar as az ba be bg bm bn bo br bs ca ce co cs cv cy da de dv dz ee el en\n"
            "eo es et eu fa ff fi fo fr fy ga gd gl gn gu gv ha he hi hr ht hu hy ia id ie ig ii ik\n"
            "io is it iu ja jv ka ki kk kl km kn ko ks ku kw ky la lb lg ln lo lt lu lv mg mi mk ml\n"
            "mn mr ms mt my nb nd ne nl nn no nr nv ny oc om or os pa pl ps pt qu rm rn ro ru rw sa\n"
            "sc sd se sg si sk sl sn so sq sr ss st su sv sw ta te tg th ti tk tl tn to tr ts tt ug\n"
            "uk ur uz ve vi vo wa wo xh yi yo za zh zu";
        std::unordered_set<std::string> out;
        std::istringstream in(kCodes);
        for (std::string code; in >> code;)
            out.insert(code);
        return out;
    }();
    return codes;
}

namespace {

std::vector<std::string> splitKeepingEmpty(const std::string& s, char separator)
{
    // Empty pieces are kept so that the caller can refuse them: "en--us" gives "en", "" and "us".
    // An empty string gives one empty piece, so the result has at least one element.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(separator, start);
        pieces.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return pieces;
        start = at + 1;
    }
}

bool allLetters(const std::string& piece)
{
    // Tests code points rather than bytes, so a letter outside ASCII is judged whole. An empty
    // piece passes, which is why the caller tests for that separately.
    const std::u32string points = text::toUtf32(piece);
    return std::all_of(points.begin(), points.end(), [](char32_t c) { return u_isalpha(UChar32(c)) != 0; });
}

} // namespace

// Trims, unifies separators and lowercases before splitting, so " PT_br " becomes "pt" and "br"
// and comes out as "pt-BR". Subtags that no branch below looks at are dropped: "en-US" gives "en".
std::string translationLanguageCode(std::string_view identifier)
{
    // Reports the identifier as the caller wrote it, not the normalised form.
    const auto fail = [&] { return LocalTranslationError::unsupportedLanguage(std::string(identifier)); };
    std::string normalised = text::trimmed(identifier);
    std::replace(normalised.begin(), normalised.end(), '_', '-');
    normalised = text::lowercased(normalised);

    const std::vector<std::string> pieces = splitKeepingEmpty(normalised, '-');
    if (std::any_of(pieces.begin(), pieces.end(), [](const std::string& p) { return p.empty() || !allLetters(p); }))
        throw fail();

    // Retired codes are mapped before the lookup, because the supported set holds only their
    // replacements and "iw" would otherwise be refused.
    std::string base = pieces.front();
    if (base == "iw")
        base = "he";
    else if (base == "in")
        base = "id";
    else if (base == "ji")
        base = "yi";
    if (!supportedTranslationLanguages().contains(base))
        throw fail();

    const auto has = [&](std::initializer_list<const char*> wanted) {
        return std::any_of(pieces.begin(), pieces.end(), [&](const std::string& p) {
            return std::any_of(wanted.begin(), wanted.end(), [&](const char* w) { return p == w; });
        });
    };
    // A script subtag outranks a region: "zh-Hans-TW" gives "zh-Hans" although TW alone would give
    // "zh-Hant". Without either, the script stays open as plain "zh".
    if (base == "zh") {
        if (has({"hans"}))
            return "zh-Hans";
        if (has({"hant"}) || has({"tw", "hk", "mo"}))
            return "zh-Hant";
        if (has({"cn", "sg"}))
            return "zh-Hans";
        return "zh";
    }
    if (base == "sr")
        return has({"latn"}) ? "sr-Latn" : has({"cyrl"}) ? "sr-Cyrl" : "sr";
    // Any further subtag other than "br" selects the European form, so "pt-AO" gives "pt-PT"; only
    // a bare "pt" stays undecided.
    if (base == "pt")
        return has({"br"}) ? "pt-BR" : pieces.size() >= 2 ? "pt-PT" : "pt";
    return base;
}

LocalTranslationRequest LocalTranslationRequest::make(const std::string& text, std::string_view source,
                                                      std::string_view target)
{
    // Blank text is reported before the languages are looked at. Otherwise the text goes into the
    // request unchanged, surrounding spaces included.
    if (text::isBlank(text))
        throw LocalTranslationError::of(LocalTranslationErrorKind::emptyInput);
    std::string sourceCode = translationLanguageCode(source);
    std::string targetCode = translationLanguageCode(target);
    return {text, std::move(sourceCode), std::move(targetCode)};
}

nlohmann::json translationMessages(const LocalTranslationRequest& request)
{
    // One user message whose content is a list with a single item. The explicit array calls fix
    // those two levels as lists, where nlohmann::json would otherwise guess between object and
    // array from the braces.
    return nlohmann::json::array({{{"role", "user"},
                                   {"content", nlohmann::json::array({{{"type", "text"},
                                                                       {"source_lang_code", request.sourceLanguage},
                                                                       {"target_lang_code", request.targetLanguage},
                                                                       {"text", request.text}}})}}});
}

lm::GenerateParameters translationParameters(const TranslationLimits& limits)
{
    lm::GenerateParameters p;
    p.maxTokens = limits.maxNewTokens;
    p.prefillStepSize = 512;
    // Temperature 0 asks for the likeliest token at each step rather than a random draw. The
    // penalties stay unset because they would push the model away from words that a faithful
    // translation has to repeat.
    p.temperature = 0.0f;
    p.topP = 1.0f;
    p.topK = 0;
    p.minP = 0.0f;
    p.repetitionPenalty.reset();
    p.presencePenalty.reset();
    p.frequencyPenalty.reset();
    p.repetitionContextSize = 20;
    return p;
}

std::string generateTranslation(const lm::Tokenizer& tokenizer, const TranslationGenerator& generator,
                                const LocalTranslationRequest& request, const CancellationToken& cancellation,
                                const TranslationLimits& limits)
{
    cancellation.throwIfCancelled();
    const std::vector<lm::TokenId> prompt = tokenizer.applyChatTemplate(translationMessages(request));
    // The count covers the whole templated prompt, not just the caption, and a prompt exactly at
    // the limit is accepted.
    if (prompt.size() > limits.maxPromptTokens)
        throw LocalTranslationError::of(LocalTranslationErrorKind::inputTooLong);
    cancellation.throwIfCancelled();

    // The generation stops at the caller's cancellation, and also at the first event that decides
    // the outcome early (a tool call).
    CancellationToken generation;
    // Runs at once if the caller has already cancelled. It is declared after generation and so
    // destroyed first, which keeps the callback from touching a dead token.
    std::stop_callback forward(cancellation.stopToken(), [&generation] { generation.cancel(); });
    std::string output;
    bool complete = false;
    std::optional<LocalTranslationErrorKind> failure;
    bool cancelled = false;
    generator(prompt, translationParameters(limits), generation, [&](const lm::GenerationEvent& event) {
        // The first outcome stands. After a tool call stops the run, a completion marked cancelled
        // may still arrive, and without this check it would turn invalidOutput into a
        // cancellation.
        if (failure || cancelled)
            return;
        if (cancellation.isCancelled()) {
            cancelled = true;
            generation.cancel();
        } else if (const auto* chunk = std::get_if<lm::ChunkEvent>(&event)) {
            output += chunk->text;
        } else if (std::holds_alternative<lm::ToolCallEvent>(event)) {
            failure = LocalTranslationErrorKind::invalidOutput;
            generation.cancel();
        } else if (const auto* done = std::get_if<lm::CompletionEvent>(&event)) {
            // Only a natural end marks the text complete. Reaching maxNewTokens is a failure, so a
            // cut-off translation is never returned.
            switch (done->info.stopReason) {
            case lm::StopReason::endOfSequence: complete = true; break;
            case lm::StopReason::length: failure = LocalTranslationErrorKind::outputTooLong; break;
            case lm::StopReason::cancelled: cancelled = true; break;
            }
        }
    });
    // The generator has returned, so generation has stopped whatever happens next.
    if (cancelled || cancellation.isCancelled())
        throw CancelledError();
    // Comes after the cancellation check, so a caller who cancelled gets CancelledError even when
    // a failure was recorded too.
    if (failure)
        throw LocalTranslationError::of(*failure);
    std::string result = text::trimmed(output);
    // complete is still false if the generator returned without a completion event, and output of
    // nothing but white space is refused as well.
    if (!complete || result.empty())
        throw LocalTranslationError::of(LocalTranslationErrorKind::invalidOutput);
    return result;
}

TranslateOperation translationOperation(std::shared_ptr<const lm::ModelContext> context, PrefixGenerator generate)
{
    if (!generate)
        generate = [context](std::span<const lm::TokenId> prompt, const lm::GenerateParameters& parameters,
                             const CancellationToken& cancellation, const lm::GenerationHandler& handler,
                             lm::PrefixCache& cache, std::size_t shared) {
            return lm::generate(*context, prompt, parameters, cancellation, handler, cache, shared);
        };
    struct Session {
        std::mutex lock; // one call at a time
        lm::PrefixCache cache;
        std::string source, target;
        std::vector<lm::TokenId> instructions; // of the language pair above
    };
    // Held by shared pointer, so copies of the returned operation use the same lock and cache.
    auto session = std::make_shared<Session>();
    return [context, generate, session](const LocalTranslationRequest& request, const CancellationToken& cancellation) {
        // Held through the whole generation, because the cache and the instruction tokens belong
        // to one run at a time.
        std::lock_guard hold(session->lock);
        Session& s = *session;
        if (s.instructions.empty() || s.source != request.sourceLanguage || s.target != request.targetLanguage) {
            // What two texts' prompts of this pair have in common.
            auto probe = [&](const char* text) {
                return context->tokenizer.applyChatTemplate(
                    translationMessages({text, request.sourceLanguage, request.targetLanguage}));
            };
            // The texts differ so that the shared prefix ends where the caption begins: prompts A
            // B C 1 D and A B C 2 D share three tokens. Both probes run before the session
            // changes, so a throw here leaves the old pair intact.
            const std::vector<lm::TokenId> one = probe("1"), two = probe("2");
            s.instructions.assign(one.begin(), one.begin() + std::ptrdiff_t(lm::commonPrefix(one, two)));
            s.source = request.sourceLanguage;
            s.target = request.targetLanguage;
        }
        const TranslationGenerator generator =
            [&](std::span<const lm::TokenId> prompt, const lm::GenerateParameters& parameters,
                const CancellationToken& token, const lm::GenerationHandler& handler) {
                // Measured against the actual prompt instead of taking the stored length, since
                // the caption's first characters may change how the last instruction token is
                // split. If 40 tokens are stored but the prompt departs after 39, the generator is
                // told 39.
                return generate(prompt, parameters, token, handler, s.cache, lm::commonPrefix(prompt, s.instructions));
            };
        return generateTranslation(context->tokenizer, generator, request, cancellation);
    };
}

TranslateOperation loadTranslationModelFolder(const std::filesystem::path& folder)
{
    lm::ModelConfiguration configuration;
    configuration.directory = folder;
    // Makes the end of the model's turn count as the end of the sequence, the one stop that
    // generateTranslation accepts as complete. Otherwise the run could continue to the token limit
    // and fail as outputTooLong.
    configuration.extraEOSTokens = {"<end_of_turn>"};
    return translationOperation(std::make_shared<const lm::ModelContext>(lm::loadModelContext(configuration)));
}

TranslateOperation loadTranslationModel(models::LocalTranslationModel model,
                                        const std::optional<std::filesystem::path>& folder,
                                        const CancellationToken& cancellation,
                                        const models::ModelDownload::ProgressHandler& progress)
{
    std::filesystem::path directory;
    // A given folder is used as it is, with no download and no progress reports.
    if (folder)
        directory = *folder;
    else
        directory = models::ModelDownload::prepare(models::ModelCache::Model::translation(model),
                                                   hub::HubCache::defaultCache(), progress, cancellation);
    // The last point where cancellation can prevent the load, since loadTranslationModelFolder
    // takes no token.
    cancellation.throwIfCancelled();
    return loadTranslationModelFolder(directory);
}

} // namespace parlune::speech
