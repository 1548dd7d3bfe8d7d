// Validation must cost the same for a small and a huge weights file (it reads headers only);
// a slow progress handler must not slow the download down.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Parlune/models/ModelCache.h"
#include "Parlune/models/ModelStorageInventory.h"
#include "Parlune/models/tests/ModelFixtures.h"
#include "platform/model_hub/HubClient.h"
#include "platform/model_hub/testing/FakeHub.h"

namespace fs = std::filesystem;
using namespace parlune::models;
using namespace parlune::models::fixtures;

namespace {

// A speaker model whose one tensor spans `bytes` of data; the data region is sparse, so a
// gigabyte costs no disk and no write time.
void writeSparseModel(const fs::path& folder, std::size_t bytes)
{
    auto files = modelFiles(ModelCache::Model::speakers());
    const std::string header = R"({"w":{"dtype":"U8","shape":[)" + std::to_string(bytes) + R"(],"data_offsets":[0,)" +
                               std::to_string(bytes) + "]}}";
    // The header declares one U8 tensor, so its shape and the end of its data offsets are both the
    // byte count. The length prefix is built from this same header string, and the file size
    // computed below relies on that too.
    files["model.safetensors"] = withHeaderLength(header.size(), header);
    writeFiles(folder, files);
    const auto weights = folder / "model.safetensors";
    const int fd = ::open(weights.c_str(), O_WRONLY);
    // Extending the file leaves a hole for the tensor data. The size has to reach the end that the
    // header declares: 8 bytes of length prefix, the JSON, then the data. For 1 MiB that is 8 + 65
    // + 1048576 = 1048649 bytes.
    if (fd < 0 || ::ftruncate(fd, off_t(8 + header.size() + bytes)) != 0)
        std::abort();
    ::close(fd);
}

void BM_IsComplete(benchmark::State& state)
{
    TemporaryFolder temp;
    writeSparseModel(temp.path(), std::size_t(state.range(0)));
    for (auto _ : state) {
        const bool complete = ModelCache::isComplete(temp.path(), ModelCache::Model::speakers());
        if (!complete)
            state.SkipWithError("fixture is not complete");
        benchmark::DoNotOptimize(complete);
    }
    state.SetLabel(std::to_string(state.range(0) >> 20) + " MiB of weights");
}
// The sizes are 1 MiB and 4 GiB, labelled 1 and 4096 MiB. The 64-bit cast is needed because
// shifting a 32-bit int by 32 is undefined.
BENCHMARK(BM_IsComplete)->Arg(1 << 20)->Arg(std::int64_t(1) << 32)->Unit(benchmark::kMicrosecond);

void BM_InventoryScan(benchmark::State& state)
{
    TemporaryFolder temp;
    const auto folder = temp.path() / "cache/parlune/mlx-community_nemotron-3.5-asr-streaming-0.6b-8bit/main";
    Files files;
    // The index in the file name keeps the paths unique while the remainder spreads them over ten
    // subfolders, so 1000 files give 100 in each.
    for (int i = 0; i < state.range(0); ++i)
        files["sub" + std::to_string(i % 10) + "/file" + std::to_string(i)] = "x";
    writeFiles(folder, files);
    for (auto _ : state)
        benchmark::DoNotOptimize(ModelStorageInventory::makeSnapshot(temp.path() / "cache", temp.path() / "legacy"));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InventoryScan)->Arg(1000)->Unit(benchmark::kMillisecond);

// Eight 4 MiB files over loopback, with no handler or one that sleeps 20 ms per report.
void BM_SnapshotDownload(benchmark::State& state)
{
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    parlune::hub::testing::FakeHub hub;
    std::map<std::string, std::string> files;
    // Each part is filled with its own letter, 'a' to 'h', so no two files have the same content.
    for (int i = 0; i < 8; ++i)
        files["part" + std::to_string(i) + ".safetensors"] = std::string(4 << 20, char('a' + i));
    hub.addRepository("owner/model", "3333333333333333333333333333333333333333", files);
    const bool slowHandler = state.range(0) != 0;
    for (auto _ : state) {
        // A new folder and client for each iteration, set up off the clock, keep files from an
        // earlier download from being reused.
        state.PauseTiming();
        TemporaryFolder temp;
        parlune::hub::HubClient client(parlune::hub::HubCache(temp.path() / "cache"),
                                       parlune::hub::HubClientConfiguration{hub.endpoint(), std::nullopt});
        parlune::hub::SnapshotOptions options;
        if (slowHandler)
            options.progress = [](const parlune::hub::HubProgress&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            };
        state.ResumeTiming();
        client.snapshotDownload({"owner", "model"}, "main", temp.path() / "dest", options);
    }
    // One iteration moves 8 * 4 MiB = 33554432 bytes.
    state.SetBytesProcessed(state.iterations() * 8 * (4 << 20));
    state.SetLabel(slowHandler ? "handler sleeping 20 ms per report" : "no handler");
}
// Wall time is what counts here: a sleeping handler or a wait on the socket uses almost no CPU
// time, so CPU time would hide the delay being measured.
BENCHMARK(BM_SnapshotDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
