// A generated folder of 20 000 files (200 folders of 100, text of 2 KiB each, a tenth of them not
// text) is scanned and every accepted file read; 5 000 file summaries are ranked against a query.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Parlune/context/ContextRetrieval.h"
#include "Parlune/context/FileReading.h"
#include "Parlune/context/FolderScan.h"

namespace fs = std::filesystem;
using namespace parlune::context;

namespace {

// The word list is built on the first call and shared by everything that makes text here, so the
// files, the summaries and the query draw on the same 4,000 words and can have terms in common.
// The fixed seed gives the same list in every run.
const std::vector<std::string>& vocabulary()
{
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        std::mt19937 random(3);
        for (int i = 0; i < 4000; ++i) {
            std::string word;
            // The bound is drawn again at every check, so a word has 4 to 9 letters, and each
            // check uses up a number from the generator: drawing the length once beforehand would
            // change every word after the first.
            for (int k = 0; k < 4 + static_cast<int>(random() % 6); ++k)
                word += static_cast<char>('a' + random() % 26);
            w.push_back(word);
        }
        return w;
    }();
    return words;
}

// Whole words are added until the size is reached, so the result can run over by up to 9 bytes:
// 2048 asked for gives 2048 to 2057. Zero gives an empty string.
std::string sentence(std::mt19937& random, std::size_t bytes)
{
    std::string out;
    while (out.size() < bytes)
        out += vocabulary()[random() % vocabulary().size()] + " ";
    return out;
}

// The folder is made on the first call and reused by later ones, so the benchmarks scan the same
// files and main can remove them by the same path.
const fs::path& tree()
{
    static const fs::path root = [] {
        std::string name = (fs::temp_directory_path() / "parlune-bench-context-XXXXXX").string();
        // mkdtemp writes the unique name over the X's in place, so name holds the real path from
        // here on.
        if (!::mkdtemp(name.data()))
            std::abort();
        std::mt19937 random(1);
        for (int d = 0; d < 200; ++d) {
            const fs::path dir = fs::path(name) / ("area" + std::to_string(d / 20)) / ("part" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < 100; ++f) {
                // The test for 10 comes first, so file30 is .bin although 3 divides it. Each
                // folder gets 10 .bin, 30 .py and 60 .md files.
                const char* ext = f % 10 == 0 ? ".bin" : f % 3 == 0 ? ".py" : ".md";
                std::ofstream(dir / ("file" + std::to_string(f) + ext)) << sentence(random, 2048);
            }
        }
        return fs::path(name);
    }();
    return root;
}

void BM_ScanFolder(benchmark::State& state)
{
    // Asking for the tree before the loop keeps the writing of its files out of the measured time.
    const auto root = tree().string();
    std::size_t files = 0;
    for (auto _ : state) {
        const auto manifest = scanContextFolder(root);
        files = manifest.sources.size();
        benchmark::DoNotOptimize(files);
    }
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ScanFolder)->Unit(benchmark::kMillisecond);

void BM_ScanAndReadEveryFile(benchmark::State& state)
{
    const auto root = tree().string();
    for (auto _ : state) {
        const auto manifest = scanContextFolder(root);
        ContextMemory memory;
        memory.folderPath = manifest.folderPath;
        memory.bookmarkData = manifest.bookmarkData;
        std::size_t read = 0;
        for (const auto& source : manifest.sources)
            read += readContextFileInput(source, memory).has_value();
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ScanAndReadEveryFile)->Unit(benchmark::kMillisecond);

void BM_RankSummaries(benchmark::State& state)
{
    std::mt19937 random(2);
    std::vector<ContextMemory> memories(10);
    for (int m = 0; m < 10; ++m) {
        memories[m].id.bytes[0] = static_cast<std::uint8_t>(m);
        memories[m].name = "Folder" + std::to_string(m);
        memories[m].folderPath = "/data/folder" + std::to_string(m);
        memories[m].indexState = ContextIndexState{};
        for (int f = 0; f < 500; ++f) {
            ContextSource s{"docs/file" + std::to_string(f) + ".md", 100, 1.0, {}};
            memories[m].sources.push_back(s);
            memories[m].fileSummaries.push_back({s, std::string(64, 'a'), sentence(random, 600), 1, false, {}});
        }
    }
    // Drawn after the summaries from the same generator, so changing their number or length
    // changes the query too.
    const std::string query = sentence(random, 20000); // a long transcript: its last 8 000 characters count
    for (auto _ : state)
        benchmark::DoNotOptimize(retrieval::rank(query, memories, static_cast<long long>(state.range(0))));
}
BENCHMARK(BM_RankSummaries)->Arg(6)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // With an error code passed in, a failed removal does not throw and the exit status stays 0.
    std::error_code ignored;
    if (!tree().empty())
        fs::remove_all(tree(), ignored);
    return 0;
}
