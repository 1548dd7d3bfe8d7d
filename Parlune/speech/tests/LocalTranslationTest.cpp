// Language codes, requests and generation outcomes of a local model translation. Generation runs
// over scripted event streams here; LocalTranslationRunTest runs a real model.

#include "Parlune/speech/LocalTranslation.h"
#include "Parlune/speech/tests/TranslationFixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace parlune::speech;
namespace lm = parlune::language_model;

namespace {

// Turns a thrown LocalTranslationError into its kind so that a test can compare it. Exceptions of
// other types pass through and fail the calling test. When f returns normally the failure is
// recorded here, and modelUnavailable merely gives the caller a value; no test in this document
// expects that kind.
template <typename F>
LocalTranslationErrorKind errorOf(F&& f)
{
    try {
        f();
    } catch (const LocalTranslationError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no MLXTranslationError";
    return LocalTranslationErrorKind::modelUnavailable;
}

TEST(TranslationLanguageCode, NormalisesIdentifiersToTheModelsCodes)
{
    // A Chinese region picks the script: TW and HK give Hant, SG gives Hans, and bare zh stays
    // undecided. An explicit script wins and drops the region, as in ZH-Hans-CN. Portuguese keeps
    // BR but maps AO to PT, the old codes iw, in and ji become he, id and yi, and case,
    // underscores and outer whitespace do not matter.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"zh_TW", "zh-Hant"},   {"ZH-Hans-CN", "zh-Hans"},
        {"zh-HK", "zh-Hant"},   {"zh-SG", "zh-Hans"},
        {"zh", "zh"},           {"sr-Latn-RS", "sr-Latn"},
        {"sr_Cyrl", "sr-Cyrl"}, {"sr", "sr"},
        {"pt_BR", "pt-BR"},     {"pt-AO", "pt-PT"},
        {"pt", "pt"},           {"iw", "he"},
        {"in", "id"},           {"ji", "yi"},
        {" en-US\n", "en"},     {"DE", "de"},
    };
    for (const auto& [identifier, code] : cases)
        EXPECT_EQ(translationLanguageCode(identifier), code) << identifier;
}

TEST(TranslationLanguageCode, RefusesUnknownAndMalformedIdentifiersNamingThemAsPassed)
{
    // "fil" and "xx" are well formed but unknown, "en-001" has a numeric region, and "en-", "-en"
    // and "en--US" each contain an empty subtag. None of them may fall back to plain "en".
    for (const char* identifier : {"fil", "en-001", "auto", "", "en-", "-en", "en--US", "xx"}) {
        // Caught by hand instead of through errorOf because the identifier carried by the error is
        // checked as well as its kind.
        try {
            translationLanguageCode(identifier);
            ADD_FAILURE() << identifier << " was accepted";
        } catch (const LocalTranslationError& e) {
            EXPECT_EQ(e.kind(), LocalTranslationErrorKind::unsupportedLanguage);
            EXPECT_EQ(e.identifier(), identifier);
        }
    }
    // Only the wording is checked here. This block records no failure if nothing is thrown, but
    // the loop above already fails when "auto" is accepted.
    try {
        translationLanguageCode("auto");
    } catch (const LocalTranslationError& e) {
        EXPECT_STREQ(e.what(), "TranslateGemma needs a supported, known language instead of \u2018auto\u2019.");
    }
    // Adding or removing a supported language has to change this number too.
    EXPECT_EQ(supportedTranslationLanguages().size(), 160u);
}

TEST(TranslationRequest, RefusesBlankTextBeforeLookingAtLanguagesAndKeepsTextUntrimmed)
{
    // Both languages are invalid as well, so getting emptyInput proves that the text is checked
    // before them.
    EXPECT_EQ(errorOf([] { LocalTranslationRequest::make(" \n\t", "auto", "auto"); }),
              LocalTranslationErrorKind::emptyInput);
    try {
        LocalTranslationRequest::make("hi", "auto", "fil");
        ADD_FAILURE();
    } catch (const LocalTranslationError& e) {
        EXPECT_EQ(e.identifier(), "auto"); // the source is checked first
    }
    // The codes are normalised while the request is made, de-DE to de and en_GB to en, but the
    // text keeps its outer spaces.
    const auto request = LocalTranslationRequest::make("  Guten Tag ", "de-DE", "en_GB");
    EXPECT_EQ(request.text, "  Guten Tag ");
    EXPECT_EQ(request.sourceLanguage, "de");
    EXPECT_EQ(request.targetLanguage, "en");

    // The request becomes one user turn whose content is a list with a single typed item, so the
    // language codes travel beside the text rather than inside it. Comparing parsed JSON leaves
    // key order and spacing out of the check.
    const auto message = translationMessages(request);
    ASSERT_EQ(message.size(), 1u);
    EXPECT_EQ(message[0]["role"], "user");
    EXPECT_EQ(message[0]["content"], nlohmann::json::parse(R"([{"type":"text","source_lang_code":"de",
        "target_lang_code":"en","text":"  Guten Tag "}])"));
}

// Plays a scripted event stream; stops early, as the runtime does, once its token is cancelled.
struct ScriptedGenerator {
    explicit ScriptedGenerator(std::vector<lm::GenerationEvent> script) : events(std::move(script)) {}
    std::vector<lm::GenerationEvent> events;
    // promptTokens and parameters describe the latest call of the generator.
    std::size_t promptTokens = 0;
    lm::GenerateParameters parameters;
    // Counted before the handler runs, so an event whose handler throws is included. It is not
    // reset between calls.
    std::size_t played = 0;

    // The returned function captures this, so the ScriptedGenerator must outlive it. In exchange,
    // the test can read what was recorded after the generation has ended.
    TranslationGenerator operator()()
    {
        return [this](std::span<const lm::TokenId> prompt, const lm::GenerateParameters& p,
                      const parlune::CancellationToken& token, const lm::GenerationHandler& handler) {
            promptTokens = prompt.size();
            parameters = p;
            for (const auto& event : events) {
                // The token is looked at before each event and not after the last one, so a cancel
                // during the final event no longer changes the ending.
                if (token.isCancelled()) {
                    lm::GenerationCompletion stopped{lm::StopReason::cancelled};
                    handler(lm::CompletionEvent{stopped});
                    return stopped;
                }
                ++played;
                handler(event);
            }
            // This value is the same whatever the script said about its ending. The outcomes the
            // tests expect therefore have to come from the events passed to the handler.
            return lm::GenerationCompletion{};
        };
    }
};

lm::GenerationEvent chunk(const char* text)
{
    return lm::ChunkEvent{text};
}
lm::GenerationEvent completion(lm::StopReason reason)
{
    return lm::CompletionEvent{{reason}};
}

class TranslationGeneration : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_GEMMA_TOKENIZER();
        // GoogleTest builds a new fixture object for each test, so the tokenizer is kept in a
        // static and loaded once by the first test that gets here.
        if (!s_tokenizer)
            s_tokenizer = std::make_unique<lm::Tokenizer>(lm::Tokenizer::load(fixtures::gemmaTokenizerFolder()));
    }
    // Valid once SetUp has loaded the tokenizer, since it dereferences the pointer without a
    // check.
    static const lm::Tokenizer& tokenizer() { return *s_tokenizer; }
    static inline std::unique_ptr<lm::Tokenizer> s_tokenizer;
    const LocalTranslationRequest request = LocalTranslationRequest::make("Good morning", "en", "de");
};

TEST_F(TranslationGeneration, ReturnsTrimmedOutputOfAGenerationEndedAtEndOfSequence)
{
    // Trimming has to follow joining: the chunks give "\n Guten Morgen \n", and its outer
    // whitespace goes. Trimming each chunk by itself would lose the space between the words and
    // give "GutenMorgen".
    ScriptedGenerator generator{{chunk("\n Guten "), chunk("Morgen \n"), completion(lm::StopReason::endOfSequence)}};
    EXPECT_EQ(generateTranslation(tokenizer(), generator(), request, {}), "Guten Morgen");
    EXPECT_EQ(generator.promptTokens, tokenizer().applyChatTemplate(translationMessages(request)).size());
    // These parameters are fixed by the translation itself. A temperature of 0 takes the likeliest
    // token at each step, and no penalty may be set that would shift that choice.
    EXPECT_EQ(generator.parameters.maxTokens, 512);
    EXPECT_EQ(generator.parameters.temperature, 0.0f);
    EXPECT_EQ(generator.parameters.prefillStepSize, 512);
    EXPECT_FALSE(generator.parameters.repetitionPenalty || generator.parameters.presencePenalty ||
                 generator.parameters.frequencyPenalty);
}

TEST_F(TranslationGeneration, EndingsOtherThanAnEndOfSequenceFail)
{
    struct Case {
        const char* name;
        std::vector<lm::GenerationEvent> events;
        LocalTranslationErrorKind error;
    };
    // Three of the cases carry usable text and must still fail: text cut off by the token limit,
    // text whose stream never reports a completion, and text with a tool call in the middle. The
    // blank case ends properly but has nothing left after trimming.
    const std::vector<Case> cases = {
        {"token limit",
         {chunk("Guten Morgen"), completion(lm::StopReason::length)},
         LocalTranslationErrorKind::outputTooLong},
        {"blank", {chunk(" \n "), completion(lm::StopReason::endOfSequence)}, LocalTranslationErrorKind::invalidOutput},
        {"no completion", {chunk("Guten Morgen")}, LocalTranslationErrorKind::invalidOutput},
        {"tool call",
         {chunk("Guten"), lm::ToolCallEvent{"{}"}, chunk("Morgen"), completion(lm::StopReason::endOfSequence)},
         LocalTranslationErrorKind::invalidOutput},
    };
    for (const auto& c : cases) {
        ScriptedGenerator generator{c.events};
        EXPECT_EQ(errorOf([&] { generateTranslation(tokenizer(), generator(), request, {}); }), c.error) << c.name;
    }
    // A tool call stops the generation at once.
    ScriptedGenerator tool{{lm::ToolCallEvent{"{}"}, chunk("more"), completion(lm::StopReason::endOfSequence)}};
    EXPECT_ANY_THROW(generateTranslation(tokenizer(), tool(), request, {}));
    // One event is counted whether the handler throws on the tool call or cancels the token,
    // because the script counts first and checks the token before the next event.
    EXPECT_EQ(tool.played, 1u);
}

TEST_F(TranslationGeneration, CancellationStopsTheGenerationAndIsReportedAsSuch)
{
    parlune::CancellationToken cancellation;
    ScriptedGenerator generator{{chunk("Guten"), chunk(" Morgen"), completion(lm::StopReason::endOfSequence)}};
    auto inner = generator();
    // The caller cancels while the first chunk is handled.
    TranslationGenerator cancelling = [&](std::span<const lm::TokenId> prompt, const lm::GenerateParameters& p,
                                          const parlune::CancellationToken& token,
                                          const lm::GenerationHandler& handler) {
        // The real handler sees the chunk before the cancel, so "Guten" has been received when the
        // script checks its token and stops. The token given to the generator must therefore
        // reflect a cancel of the caller's own token.
        return inner(prompt, p, token, [&](const lm::GenerationEvent& event) {
            handler(event);
            cancellation.cancel();
        });
    };
    // The text received so far is discarded: a cancelled translation throws instead of returning
    // "Guten".
    EXPECT_THROW(generateTranslation(tokenizer(), cancelling, request, cancellation), parlune::CancelledError);
    EXPECT_EQ(generator.played, 1u);

    parlune::CancellationToken before;
    before.cancel();
    ScriptedGenerator untouched{{completion(lm::StopReason::endOfSequence)}};
    EXPECT_THROW(generateTranslation(tokenizer(), untouched(), request, before), parlune::CancelledError);
    // Zero holds both when the generation is refused up front and when the script's own check
    // stops it before the first event.
    EXPECT_EQ(untouched.played, 0u);
}

TEST_F(TranslationGeneration, APromptOf1536TokensIsGeneratedAnd1537IsTooLong)
{
    // Grow the text a word at a time until the rendered prompt reaches each length exactly.
    const auto promptLength = [&](const std::string& text) {
        // Measures the whole rendered prompt, template included, because the limit applies to that
        // and not to the text alone.
        return tokenizer()
            .applyChatTemplate(translationMessages(LocalTranslationRequest::make(text, "en", "de")))
            .size();
    };
    std::string text = "word";
    while (promptLength(text) < 1536)
        text += " word";
    // The loop stops at the first length of 1536 or more. A word worth several tokens could jump
    // past the limit, and the test would then no longer sit on the boundary.
    ASSERT_EQ(promptLength(text), 1536u) << "one word is one token of this tokenizer";
    ScriptedGenerator fits{{chunk("Wort"), completion(lm::StopReason::endOfSequence)}};
    EXPECT_EQ(generateTranslation(tokenizer(), fits(), LocalTranslationRequest::make(text, "en", "de"), {}), "Wort");
    EXPECT_EQ(fits.promptTokens, 1536u);

    text += " word";
    ASSERT_EQ(promptLength(text), 1537u);
    ScriptedGenerator tooLong{{chunk("Wort"), completion(lm::StopReason::endOfSequence)}};
    EXPECT_EQ(errorOf([&] {
                  generateTranslation(tokenizer(), tooLong(), LocalTranslationRequest::make(text, "en", "de"), {});
              }),
              LocalTranslationErrorKind::inputTooLong);
    // The length is checked before generation, so the generator has played nothing.
    EXPECT_EQ(tooLong.played, 0u);
}

// The operation offers the runtime the tokens before a request's text, the same for every caption
// of a language pair and its own for another pair, through one cache kept between calls. The
// template puts instructions naming the pair before the text, as the model's own does.
TEST_F(TranslationGeneration, AnOperationOffersEachPairsInstructionsForKeeping)
{
    // Binary mode keeps the bytes of the JSON files unchanged. A file that cannot be opened reads
    // as an empty string.
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto folder = fixtures::gemmaTokenizerFolder();
    // Only the chat template is replaced; the vocabulary and configuration are those of the
    // fixture folder.
    lm::Tokenizer translator = lm::Tokenizer::fromJson(
        read(folder / "tokenizer.json"), read(folder / "tokenizer_config.json"),
        "{{ bos_token }}{% for message in messages %}<start_of_turn>user\n{% for item in message['content'] %}"
        "You are a professional translator from {{ item['source_lang_code'] }} to {{ item['target_lang_code'] }}. "
        "Produce only the translation. Translate the following text:\n\n\n{{ item['text'] | trim }}{% endfor %}"
        "<end_of_turn>\n{% endfor %}{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}");
    struct Call {
        // Copied, because a span does not own the tokens it refers to and the calls are compared
        // after they have returned. The cache is kept as a pointer just to compare identities.
        std::vector<lm::TokenId> prompt;
        std::size_t shared = 0;
        const lm::PrefixCache* cache = nullptr;
    };
    std::vector<Call> calls;
    // The model is null because the function passed below does the generating.
    auto context = std::make_shared<const lm::ModelContext>(lm::ModelContext{nullptr, translator, {}, {}});
    const TranslateOperation operation =
        translationOperation(context, [&](std::span<const lm::TokenId> prompt, const lm::GenerateParameters&,
                                          const parlune::CancellationToken&, const lm::GenerationHandler& handler,
                                          lm::PrefixCache& cache, std::size_t shared) {
            calls.push_back({{prompt.begin(), prompt.end()}, shared, &cache});
            handler(lm::ChunkEvent{"Hallo"});
            lm::GenerationCompletion done;
            handler(lm::CompletionEvent{done});
            return done;
        });
    for (const auto& [text, target] : {std::pair{"Good morning", "de"}, {"See you tomorrow", "de"}, {"Hello", "fr"}})
        EXPECT_EQ(operation(LocalTranslationRequest::make(text, "en", target), {}), "Hallo");
    ASSERT_EQ(calls.size(), 3u);
    // Works the expected count out independently: decode the prompt, cut it where the text starts,
    // encode that part again and count its tokens.
    const auto before = [&](const Call& c, const char* text) {
        // The prompt's tokens up to where the text's own begin.
        const std::string rendered = translator.decode(c.prompt, false);
        const std::size_t at = rendered.find(text);
        return translator.encode(rendered.substr(0, at), false).size();
    };
    EXPECT_EQ(calls[0].shared, before(calls[0], "Good morning"));
    EXPECT_EQ(calls[1].shared, calls[0].shared);
    // Equal counts do not prove equal tokens, so the shared part of both German prompts is
    // compared token by token.
    EXPECT_TRUE(
        std::equal(calls[0].prompt.begin(), calls[0].prompt.begin() + long(calls[0].shared), calls[1].prompt.begin()));
    EXPECT_EQ(calls[2].shared, before(calls[2], "Hello"));
    EXPECT_NE(lm::commonPrefix(calls[2].prompt, calls[0].prompt), calls[2].shared) << "fr's instructions are not de's";
    EXPECT_TRUE(calls[0].cache == calls[1].cache && calls[1].cache == calls[2].cache);
    // Guards the checks above against passing on a tiny prefix; with zero shared tokens the
    // comparison of the two prompts would hold trivially.
    EXPECT_GT(calls[0].shared, 20u);
}

} // namespace
