// Load time and encode/decode throughput of the Gemma 3 tokenizer (262k pieces, 515k merges).
// The tokenizer comes from the fixture cache filled by scripts/deps/tokenizer.sh; PARLUNE_FIXTURES_DIR
// overrides its place.

#include "platform/language_model/Tokenizer.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace parlune::language_model;

namespace {

std::filesystem::path fixture(const char* name)
{
    const char* dir = std::getenv("PARLUNE_FIXTURES_DIR");
    return std::filesystem::path(dir ? dir : PARLUNE_DEFAULT_FIXTURES_DIR) / name;
}

std::filesystem::path gemmaFolder()
{
    return fixture("tokenizer-gemma3-3.7.2");
}
std::filesystem::path qwenFolder()
{
    return fixture("tokenizer-qwen3-3.7.2");
}

bool have(benchmark::State& state, const std::filesystem::path& folder)
{
    if (std::filesystem::exists(folder / "tokenizer.json"))
        return true;
    state.SkipWithError("tokenizer fixture missing (run scripts/install-deps)");
    return false;
}

bool haveGemma(benchmark::State& state)
{
    return have(state, gemmaFolder());
}

const Tokenizer& gemma()
{
    static const Tokenizer t = Tokenizer::load(gemmaFolder());
    return t;
}

// About 64 KiB of caption-like text in several scripts, one caption a line.
const std::string& corpus()
{
    static const std::string text = [] {
        const char* lines[] = {
            "So the plan for next quarter is to ship the new onboarding flow before the conference.",
            "Können wir die Zahlen bis Freitag noch einmal überprüfen, bevor wir sie verschicken?",
            "Le budget prévu pour 2027 reste inchangé, sauf pour l'équipe d'infrastructure.",
            "来週の会議では、新しい翻訳機能のデモを行う予定です。",
            "我们需要在月底之前完成所有的测试，并且准备好发布说明。",
            "Okay — I'll send the notes afterwards 🙂 and we can follow up on Thursday at 3:30 pm.",
        };
        std::string s;
        for (std::size_t i = 0; s.size() < 64 * 1024; ++i) {
            s += lines[i % std::size(lines)];
            s += '\n';
        }
        return s;
    }();
    return text;
}

void BM_Gemma3Load(benchmark::State& state)
{
    if (!haveGemma(state))
        return;
    for (auto _ : state) {
        auto t = Tokenizer::load(gemmaFolder());
        benchmark::DoNotOptimize(t.vocabularySize());
    }
}
BENCHMARK(BM_Gemma3Load)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reference for the load figure, measured in the same run: only parsing tokenizer.json into a
// generic JSON tree, which is where a naive loader would start.
void BM_Gemma3JsonTreeParseOnly(benchmark::State& state)
{
    if (!haveGemma(state))
        return;
    std::ifstream in(gemmaFolder() / "tokenizer.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (auto _ : state) {
        auto tree = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(tree.size());
    }
}
BENCHMARK(BM_Gemma3JsonTreeParseOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Gemma3Encode(benchmark::State& state)
{
    if (!haveGemma(state))
        return;
    const auto& t = gemma();
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto ids = t.encode(corpus());
        tokens = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_Gemma3Encode)->Unit(benchmark::kMillisecond);

// One long stretch without newlines: a single BPE word of 64 KiB, the worst case for the merge loop.
void BM_Gemma3EncodeOneLongWord(benchmark::State& state)
{
    if (!haveGemma(state))
        return;
    const auto& t = gemma();
    std::string text = corpus();
    for (auto& c : text)
        if (c == '\n')
            c = ' ';
    for (auto _ : state) {
        auto ids = t.encode(text);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Gemma3EncodeOneLongWord)->Unit(benchmark::kMillisecond);

void BM_Gemma3Decode(benchmark::State& state)
{
    if (!haveGemma(state))
        return;
    const auto& t = gemma();
    auto ids = t.encode(corpus(), false);
    for (auto _ : state) {
        auto text = t.decode(ids);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(BM_Gemma3Decode)->Unit(benchmark::kMillisecond);

// Byte-level BPE (regex split, byte table, per-word cache) on the Qwen 3 tokenizer, for comparison.
void BM_Qwen3Load(benchmark::State& state)
{
    if (!have(state, qwenFolder()))
        return;
    for (auto _ : state) {
        auto t = Tokenizer::load(qwenFolder());
        benchmark::DoNotOptimize(t.vocabularySize());
    }
}
BENCHMARK(BM_Qwen3Load)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Qwen3Encode(benchmark::State& state)
{
    if (!have(state, qwenFolder()))
        return;
    static const Tokenizer t = Tokenizer::load(qwenFolder());
    for (auto _ : state) {
        auto ids = t.encode(corpus());
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(BM_Qwen3Encode)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
