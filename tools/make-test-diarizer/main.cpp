// make-test-diarizer: writes speaker model folders with seeded random weights.
//
//   make-test-diarizer tiny <folder> [options]        a tiny model of the real structure
//   make-test-diarizer full-size <folder> [options]   the published dimensions
//   make-test-diarizer load <folder>                  loads a folder through the real loader and
//                                                     reports the time taken and the peak memory
//
// Options: --seed N, --float32 (float16 otherwise, as published)

#include "tools/make-test-diarizer/TestDiarizerWriter.h"

#include "platform/speaker_diarization/SortformerModel.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

using namespace parlune::diarization;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: make-test-diarizer tiny|full-size|load <folder> [--seed N] [--float32]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string mode = argv[1];
    const std::filesystem::path folder = argv[2];
    try {
        const auto start = std::chrono::steady_clock::now();
        if (mode == "load") {
            auto model = loadSortformerModel(folder);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            std::printf("loaded %s: %zu parameter arrays, %lld blocks of width %lld, in %.2f s, peak RSS %.0f MiB\n",
                        folder.c_str(), model->parameters().size(),
                        static_cast<long long>(model->config.encoder.nLayers),
                        static_cast<long long>(model->config.encoder.dModel), seconds, usage.ru_maxrss / 1024.0);
            return 0;
        }
        testmodel::WriteOptions options;
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--seed" && i + 1 < argc)
                options.seed = std::strtoull(argv[++i], nullptr, 10);
            else if (a == "--float32")
                options.floatType = parlune::tensor::DType::float32;
            else
                return usage();
        }
        if (mode == "tiny")
            testmodel::writeModel(folder, testmodel::tinyConfig(), options);
        else if (mode == "full-size")
            testmodel::writeModel(folder, testmodel::fullSizeConfig(), options);
        else
            return usage();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("wrote %s in %.1f s\n", folder.c_str(), seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make-test-diarizer: %s\n", e.what());
        return 1;
    }
    return 0;
}
