// One caption translated end to end by the local translation path — request, chat template, prompt
// encoding, prefill and 30 greedy tokens — at the real TranslateGemma 4B dimensions with random 4-bit
// weights made in memory, at 1, 4 and all threads. Reports the time to the first generated token and
// the total. The Gemma 3 tokenizer comes from the fixture cache (scripts/deps/tokenizer.sh);
// PARLUNE_FIXTURES_DIR overrides its place. Random weights never end a sentence, so every run stops
// at its 30 token limit.

#include "Parlune/speech/LocalTranslation.h"
#include "bench/common/RandomWeights.h"
#include "platform/language_model_runtime/ModelFactory.h"
#include "tensor/kernels/Kernels.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace parlune::language_model;
namespace speech = parlune::speech;
using Clock = std::chrono::steady_clock;

using parlune::bench::randomWeights;
using parlune::bench::translategemma_4b;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A chat template that reads the typed members of the message, in the form of the model's own.
constexpr const char* kTemplate =
    "{{ bos_token }}{% for message in messages %}<start_of_turn>user\n"
    "{% for item in message['content'] %}You are a professional translator from {{ item['source_lang_code'] }} "
    "to {{ item['target_lang_code'] }}. Produce only the translation, without any explanations or "
    "commentary. Translate the following text:\n\n\n{{ item['text'] | trim }}{% endfor %}<end_of_turn>\n"
    "{% endfor %}{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}";

// About 60 tokens of caption: with the template's own text, a prompt of about 90 tokens.
constexpr const char* kCaption =
    "So the next thing we want to look at is how the quarterly numbers compare with what we planned in "
    "January, because the marketing budget went up by almost twenty percent and nobody has explained why. "
    "Maybe Sarah can walk us through it after the break.";

std::optional<ModelContext>& context()
{
    static std::optional<ModelContext> loaded;
    return loaded;
}

bool prepare(benchmark::State& state)
{
    if (context())
        return true;
    const char* dir = std::getenv("PARLUNE_FIXTURES_DIR");
    const auto folder = std::filesystem::path(dir ? dir : PARLUNE_DEFAULT_FIXTURES_DIR) / "tokenizer-gemma3-3.7.2";
    if (!std::filesystem::exists(folder / "tokenizer.json")) {
        state.SkipWithError("tokenizer fixture missing (run scripts/install-deps)");
        return false;
    }
    Tokenizer tokenizer = Tokenizer::fromJson(readFile(folder / "tokenizer.json"),
                                              readFile(folder / "tokenizer_config.json"), std::string(kTemplate));
    const ModelConfig config = translategemma_4b();
    std::shared_ptr<const LanguageModel> model = createModel(config, randomWeights(config));
    std::vector<TokenId> eos;
    for (const char* token : {"<eos>", "<end_of_turn>"})
        if (auto id = tokenizer.tokenToId(token))
            eos.push_back(*id);
    context().emplace(ModelContext{std::move(model), std::move(tokenizer), config, std::move(eos)});
    return true;
}

void TranslateCaption(benchmark::State& state)
{
    if (!prepare(state))
        return;
    const int threads = state.range(0) > 0 ? int(state.range(0)) : int(std::thread::hardware_concurrency());
    parlune::tensor::kernels::setThreadCount(threads);
    const ModelContext& ctx = *context();

    double firstTokenSeconds = 0, totalSeconds = 0;
    std::size_t promptTokens = 0;
    int generated = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::optional<Clock::time_point> firstToken;
        const speech::TranslationGenerator generator =
            [&](std::span<const TokenId> prompt, const GenerateParameters& parameters,
                const parlune::CancellationToken& cancellation, const GenerationHandler& handler) {
                promptTokens = prompt.size();
                return generate(ctx, prompt, parameters, cancellation, [&](const GenerationEvent& event) {
                    if (std::holds_alternative<TokenEvent>(event) && !firstToken)
                        firstToken = Clock::now();
                    if (const auto* done = std::get_if<CompletionEvent>(&event))
                        generated = done->info.generatedTokens;
                    handler(event);
                });
            };
        const auto request = speech::LocalTranslationRequest::make(kCaption, "en", "de");
        try {
            benchmark::DoNotOptimize(speech::generateTranslation(ctx.tokenizer, generator, request, {}, {1536, 30}));
        } catch (const speech::LocalTranslationError& e) {
            if (e.kind() != speech::LocalTranslationErrorKind::outputTooLong)
                throw;
        }
        const auto end = Clock::now();
        firstTokenSeconds += std::chrono::duration<double>(firstToken.value_or(end) - start).count();
        totalSeconds += std::chrono::duration<double>(end - start).count();
    }
    const double n = double(state.iterations());
    state.counters["threads"] = threads;
    state.counters["prompt_tokens"] = double(promptTokens);
    state.counters["generated_tokens"] = generated;
    state.counters["first_token_ms"] = 1e3 * firstTokenSeconds / n;
    state.counters["total_ms"] = 1e3 * totalSeconds / n;
}

} // namespace

// Args: threads (0 = all).
BENCHMARK(TranslateCaption)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
