// One meeting-notes job at the real Qwen 3.5 4B dimensions with random 4-bit weights made in memory,
// for a generated 30-minute transcript (180 turns, about 4 500 words): the split of the transcript
// into parts that fit the 8192-token window (every candidate measured with the real tokenizer and
// chat template), then the first part's prefill and a run of greedy output tokens. Reports the time
// per prompt token and per output token. Random weights never end their notes, so the output run is
// cut at a fixed count rather than the 1536-token response limit; the per-token times are what the
// full answer costs per token. The Qwen tokenizer comes from the fixture cache (scripts/deps/tokenizer.sh);
// PARLUNE_FIXTURES_DIR overrides its place.

#include "Parlune/intelligence/LocalNotesModel.h"
#include "Parlune/intelligence/NotesEngineCore.h"
#include "bench/common/RandomWeights.h"
#include "platform/system_language_model/SystemLanguageModel.h"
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

using namespace parlune::intelligence;
namespace lm = parlune::language_model;
using Clock = std::chrono::steady_clock;

constexpr int kOutputTokens = 24;

// The model's own kind of template: ChatML with the thinking switch.
constexpr const char* kTemplate =
    "{% for message in messages %}<|im_start|>{{ message['role'] }}\n{{ message['content'] }}<|im_end|>\n{% endfor "
    "%}{% if add_generation_prompt %}<|im_start|>assistant\n{% if enable_thinking is defined and enable_thinking is "
    "false %}<think>\n\n</think>\n\n{% else %}<think>\n{% endif %}{% endif %}";

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// 180 turns, one every 10 s, of 25 words each.
std::string thirtyMinuteTranscript()
{
    static const char* words[] = {"budget",  "quarter",   "hiring",  "release", "customer", "review", "we",
                                  "should",  "the",       "plan",    "next",    "week",     "Sarah",  "agreed",
                                  "numbers", "marketing", "send",    "figures", "Friday",   "risk",   "timeline",
                                  "and",     "maybe",     "because", "team"};
    std::string text;
    std::uint64_t s = 7;
    for (int turn = 0; turn < 180; ++turn) {
        const int seconds = turn * 10;
        char header[64];
        std::snprintf(header, sizeof header, "[T%d | 14:%02d:%02d] Speaker %d\n", turn + 1, seconds / 60, seconds % 60,
                      turn % 3 + 1);
        if (turn)
            text += "\n\n";
        text += header;
        for (int w = 0; w < 25; ++w) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            text += (w ? " " : "") + std::string(words[(s >> 33) % 25]);
        }
        text += ".";
    }
    return text;
}

struct Loaded {
    std::shared_ptr<RuntimeNotesModel> model;
    std::string transcript;
};

std::optional<Loaded>& loaded()
{
    static std::optional<Loaded> value;
    return value;
}

bool prepare(benchmark::State& state)
{
    if (loaded())
        return true;
    const char* dir = std::getenv("PARLUNE_FIXTURES_DIR");
    const auto folder = std::filesystem::path(dir ? dir : PARLUNE_DEFAULT_FIXTURES_DIR) / "tokenizer-qwen3-3.7.2";
    if (!std::filesystem::exists(folder / "tokenizer.json")) {
        state.SkipWithError("tokenizer fixture missing (run scripts/install-deps)");
        return false;
    }
    lm::Tokenizer tokenizer = lm::Tokenizer::fromJson(
        readFile(folder / "tokenizer.json"), readFile(folder / "tokenizer_config.json"), std::string(kTemplate));
    const lm::ModelConfig config = parlune::bench::qwen35_4b();
    std::shared_ptr<const lm::LanguageModel> model = lm::createModel(config, parlune::bench::randomWeights(config));
    std::vector<lm::TokenId> eos;
    if (auto id = tokenizer.tokenToId("<|im_end|>"))
        eos.push_back(*id);
    loaded().emplace(Loaded{std::make_shared<RuntimeNotesModel>(
                                lm::ModelContext{std::move(model), std::move(tokenizer), config, std::move(eos)}),
                            thirtyMinuteTranscript()});
    return true;
}

void NotesJob(benchmark::State& state)
{
    if (!prepare(state))
        return;
    const int threads = state.range(0) > 0 ? int(state.range(0)) : int(std::thread::hardware_concurrency());
    parlune::tensor::kernels::setThreadCount(threads);
    Loaded& l = *loaded();
    NotesEngineCore core(parlune::system_language_model::systemLanguageModel());
    core.setLocalModel(l.model);
    const int budget = localContextWindow - responseLimit(MeetingIntelligenceTask::transcriptNotes) - reservedTokens -
                       continuationHeaderTokens;

    double splitSeconds = 0, promptSeconds = 0, outputSeconds = 0;
    std::size_t parts = 0, promptTokens = 0, transcriptTokens = 0;
    int generated = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto pieces =
            addContinuationHeaders(core.splitToBudget(l.transcript, MeetingIntelligenceTask::transcriptNotes, "",
                                                      MeetingIntelligenceProvider::localModel, budget, {}));
        splitSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        parts = pieces.size();
        transcriptTokens = l.model->tokenCount(l.transcript);

        const auto prompt =
            l.model->chatTokens(chatMessages({MeetingIntelligenceTask::transcriptNotes, pieces.front(), ""}));
        promptTokens = prompt.size();
        lm::GenerateParameters parameters;
        parameters.maxTokens = kOutputTokens;
        parameters.temperature = 0;
        const auto done = l.model->generate(prompt, parameters, {}, [](const lm::GenerationEvent&) {});
        promptSeconds += done.promptSeconds;
        outputSeconds += done.generateSeconds;
        generated = done.generatedTokens;
    }
    const double n = double(state.iterations());
    state.counters["threads"] = threads;
    state.counters["transcript_tokens"] = double(transcriptTokens);
    state.counters["parts"] = double(parts);
    state.counters["split_s"] = splitSeconds / n;
    state.counters["part_prompt_tokens"] = double(promptTokens);
    state.counters["prompt_ms_per_token"] = 1e3 * promptSeconds / n / double(promptTokens);
    state.counters["output_tokens"] = generated;
    state.counters["output_ms_per_token"] = generated > 0 ? 1e3 * outputSeconds / n / generated : 0;
}

} // namespace

// Args: threads (0 = all).
BENCHMARK(NotesJob)->Arg(4)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
