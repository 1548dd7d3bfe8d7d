/*
 * Builds what the diarizer tests share: a tiny model written to disk, loaded back and paired with
 * a reference network over the same weights, plus synthetic audio. Scratch folders hang off one
 * temporary root, created on first use and removed at exit. The model is built once per process,
 * on the first call that asks for it.
 */
#include "platform/speaker_diarization/tests/TinyModels.h"

#include "tools/make-test-diarizer/TestDiarizerWriter.h"

#include <cmath>
#include <cstdlib>
#include <random>

#include <unistd.h>

namespace parlune::diarization {

namespace fs = std::filesystem;

namespace {

// Removes the process's scratch folders at exit.
struct ScratchRoot {
    fs::path path;
    ScratchRoot()
    {
        // mkdtemp overwrites the X's in place, so the path has to sit in a writable string.
        std::string pattern = (fs::temp_directory_path() / "parlune-diarizer-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
    }
    ~ScratchRoot()
    {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

ScratchRoot& scratchRoot()
{
    static ScratchRoot root;
    return root;
}

} // namespace

fs::path scratchFolder(const std::string& name)
{
    const fs::path p = scratchRoot().path / name;
    // Asking for a name again empties its folder, and "tiny" already holds the shared model.
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

const TinyModel& tinyModel()
{
    // Building this creates the scratch root first, so at exit the model is destroyed before its
    // folder is deleted.
    static const TinyModel tiny = [] {
        TinyModel t;
        t.folder = scratchFolder("tiny");
        testmodel::WriteOptions options;
        options.seed = 7;
        const SortformerConfig config = testmodel::tinyConfig();
        const tensor::ArrayMap weights = testmodel::checkpointWeights(config, options);
        testmodel::writeModel(t.folder, config, weights);
        t.model = loadSortformerModel(t.folder, SortformerProducts::float32);
        t.reference = std::make_unique<reference::Network>(config, weights);
        return t;
    }();
    return tiny;
}

std::vector<float> testAudio(std::size_t samples, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pick(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> v(samples);
    // At 16000 samples a second, 4800 make 0.3 s; 10000 samples give stretches of 4800, 4800 and
    // 400.
    for (std::size_t step = 0; step < samples; step += 4800) {
        const float level = pick(rng) < 0.3f ? 0.0f : 0.6f * pick(rng);
        const float hertz = 120.0f + 2500.0f * pick(rng);
        for (std::size_t i = step; i < std::min(samples, step + 4800); ++i)
            v[i] = level * std::sin(2.0f * 3.14159265f * hertz * static_cast<float>(i) / 16000.0f) + noise(rng);
    }
    return v;
}

} // namespace parlune::diarization
