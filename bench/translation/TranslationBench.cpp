// A final caption's local translation as a person waits for it, at the real TranslateGemma 4B
// dimensions with random 4-bit weights made in memory, on 2, 4 and 8 threads: from the caption
// turning final to its translation ready to show. The translation worker's path is taken whole:
// the request made from a 20-word caption, the manager's gate and its waiter thread, the chat
// template, the prompt's encoding, prefill, greedy tokens and the text back on the main thread,
// normalised as the caption takes it. Random weights never end a sentence, so the answer is cut
// where the caption's German translation ends (its token count with the real tokenizer, and the end
// of turn), and counted as ended there. `PrefixInTurns` takes the model's call with and without the
// state kept after the prompt's instructions, in turns. The Gemma 3 tokenizer comes from the fixture cache
// (scripts/deps/tokenizer.sh); PARLUNE_FIXTURES_DIR overrides its place.
//
//   bench_translation --benchmark_filter='CaptionToTranslation/threads:4'

#include "Parlune/async/Await.h"
#include "Parlune/captions/ParagraphNormalizer.h"
#include "Parlune/speech/LocalTranslation.h"
#include "Parlune/speech/LocalTranslationManager.h"
#include "bench/common/RandomWeights.h"
#include "bench/common/Runs.h"
#include "core/SerialExecutor.h"
#include "platform/language_model_runtime/ModelFactory.h"
#include "tensor/kernels/Kernels.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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

// 20 words, and what the model would answer.
constexpr const char* kCaption = "Let's compare the quarterly numbers with the plan from January, because the "
                                 "marketing budget went up by almost twenty percent.";
constexpr const char* kTranslation = "Vergleichen wir die Quartalszahlen mit dem Plan vom Januar, denn das "
                                     "Marketingbudget ist um fast zwanzig Prozent gestiegen.";

// What the last call's model run took.
struct Breakdown {
    double promptSeconds = 0, answerSeconds = 0;
    int reusedTokens = 0;
    std::vector<TokenId> tokens;
};

struct Loaded {
    std::shared_ptr<ModelContext> context;
    int answerTokens = 0; // the translation's tokens and the end of turn
    std::shared_ptr<Breakdown> breakdown;
    std::shared_ptr<speech::LocalTranslationManager> manager;
    std::shared_ptr<parlune::SerialExecutor> waiter; // the worker's thread for the blocking manager
};

std::optional<Loaded>& loaded()
{
    static std::optional<Loaded> value;
    return value;
}

// The loaded model's operation, as the model folder's loader makes it, with the answer cut; with
// `keepPrefix` false no prompt prefix is kept (as before the operation kept one).
speech::TranslateOperation cutOperation(std::shared_ptr<ModelContext> context, int answerTokens,
                                        std::shared_ptr<Breakdown> breakdown, bool keepPrefix = true)
{
    return speech::translationOperation(
        context, [context, answerTokens, breakdown,
                  keepPrefix](std::span<const TokenId> prompt, const GenerateParameters& parameters,
                              const parlune::CancellationToken& token, const GenerationHandler& handler,
                              PrefixCache& cache, std::size_t shared) {
            GenerateParameters cut = parameters;
            cut.maxTokens = std::min(parameters.maxTokens, answerTokens);
            breakdown->tokens.clear();
            return generate(
                *context, prompt, cut, token,
                [&](const GenerationEvent& event) {
                    if (const auto* t = std::get_if<TokenEvent>(&event))
                        breakdown->tokens.push_back(t->id);
                    if (const auto* done = std::get_if<CompletionEvent>(&event)) {
                        breakdown->promptSeconds = done->info.promptSeconds;
                        breakdown->answerSeconds = done->info.generateSeconds;
                        breakdown->reusedTokens = done->info.reusedPromptTokens;
                        if (done->info.stopReason == StopReason::length && done->info.generatedTokens == answerTokens) {
                            CompletionEvent ended = *done;
                            ended.info.stopReason = StopReason::endOfSequence;
                            handler(ended);
                            return;
                        }
                    }
                    handler(event);
                },
                cache, keepPrefix ? shared : 0);
        });
}

bool prepare(benchmark::State& state)
{
    if (loaded())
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
    const int answerTokens = int(tokenizer.encode(kTranslation, false).size()) + 1;
    auto context =
        std::make_shared<ModelContext>(ModelContext{std::move(model), std::move(tokenizer), config, std::move(eos)});
    auto breakdown = std::make_shared<Breakdown>();
    auto manager = std::make_shared<speech::LocalTranslationManager>(
        [context, answerTokens,
         breakdown](parlune::models::LocalTranslationModel, const std::optional<std::filesystem::path>&,
                    const parlune::CancellationToken&, const parlune::models::ModelDownload::ProgressHandler&) {
            return cutOperation(context, answerTokens, breakdown);
        });
    // Loaded before the recording, as model preparation does.
    manager->acquireOperation();
    manager->load(parlune::models::LocalTranslationModel::compact4B, std::nullopt, {});
    manager->releaseOperation();
    loaded().emplace(Loaded{context, answerTokens, breakdown, manager, std::make_shared<parlune::SerialExecutor>()});
    return true;
}

struct Shown {
    std::string text;
    Clock::time_point at;
};

// The worker's call as the recording services make it, resumed on the main thread.
QCoro::Task<Shown> translateCaption(Loaded& l, std::string caption)
{
    auto job = [manager = l.manager, caption] { return manager->translate(caption, "en", "de"); };
    const std::optional<std::string> translation = co_await parlune::async::onExecutor(*l.waiter, job);
    Shown shown{parlune::normalizedParagraphs(translation.value_or(std::string())), {}};
    shown.at = Clock::now();
    co_return shown;
}

void CaptionToTranslation(benchmark::State& state)
{
    if (!prepare(state))
        return;
    const int threads = int(state.range(0));
    parlune::tensor::kernels::setThreadCount(threads);
    Loaded& l = *loaded();
    // One untimed call: the first after a change of the thread count starts the pool's threads.
    benchmark::DoNotOptimize(QCoro::waitFor(translateCaption(l, kCaption)));

    double seconds = 0, prompt = 0, answer = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const Shown shown = QCoro::waitFor(translateCaption(l, kCaption));
        benchmark::DoNotOptimize(shown.text);
        seconds += std::chrono::duration<double>(shown.at - start).count();
        prompt += l.breakdown->promptSeconds;
        answer += l.breakdown->answerSeconds;
    }
    const double n = double(state.iterations());
    state.counters["threads"] = threads;
    state.counters["caption_to_translation_s"] = seconds / n;
    // The wait's parts: the prompt fed (the state made or copied, up to the first token's logits), the
    // answer's tokens, and the rest (the request, the template and its encoding, the hand-offs to the
    // worker and back, the text's normalisation).
    state.counters["prompt_s"] = prompt / n;
    state.counters["answer_s"] = answer / n;
    state.counters["other_s"] = (seconds - prompt - answer) / n;
    state.counters["prompt_tokens"] = double(
        l.context->tokenizer
            .applyChatTemplate(speech::translationMessages(speech::LocalTranslationRequest::make(kCaption, "en", "de")))
            .size());
    state.counters["reused_prompt_tokens"] = l.breakdown->reusedTokens;
    state.counters["answer_tokens"] = l.answerTokens;
}

// The model's call with and without the kept instructions, in turns (`rounds` of each, medians), and
// whether both gave the same tokens every time.
void PrefixInTurns(benchmark::State& state)
{
    if (!prepare(state))
        return;
    const int threads = int(state.range(0));
    parlune::tensor::kernels::setThreadCount(threads);
    Loaded& l = *loaded();
    auto withBreakdown = std::make_shared<Breakdown>(), withoutBreakdown = std::make_shared<Breakdown>();
    const speech::TranslateOperation with = cutOperation(l.context, l.answerTokens, withBreakdown, true);
    const speech::TranslateOperation without = cutOperation(l.context, l.answerTokens, withoutBreakdown, false);
    const auto request = speech::LocalTranslationRequest::make(kCaption, "en", "de");
    with(request, {});
    without(request, {});
    std::vector<double> a, b, pa, pb;
    bool same = true;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            auto t0 = Clock::now();
            with(request, {});
            a.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            pa.push_back(withBreakdown->promptSeconds);
            t0 = Clock::now();
            without(request, {});
            b.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            pb.push_back(withoutBreakdown->promptSeconds);
            same = same && withBreakdown->tokens == withoutBreakdown->tokens;
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["threads"] = threads;
    state.counters["kept_s"] = median(a);
    state.counters["fed_whole_s"] = median(b);
    state.counters["kept_prompt_s"] = median(pa);
    state.counters["fed_whole_prompt_s"] = median(pb);
    state.counters["kept_over_whole"] = median(a) / median(b);
    state.counters["reused_prompt_tokens"] = withBreakdown->reusedTokens;
    state.counters["same_tokens"] = same ? 1 : 0;
}

} // namespace

BENCHMARK(CaptionToTranslation)->Apply([](benchmark::internal::Benchmark* b) {
    parlune::bench::repeatOverThreads(b, 7);
});
BENCHMARK(PrefixInTurns)->ArgName("threads")->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    return parlune::bench::runBenchmarks(argc, argv);
}
