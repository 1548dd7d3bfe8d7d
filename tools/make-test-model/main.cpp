// make-test-model: writes speech model folders with seeded random weights.
//
//   make-test-model fixtures <folder>               the tiny fixture set (plain, bfloat16, 8-bit,
//                                                   two shards, one broken folder per load failure)
//   make-test-model tiny <folder> [options]         one tiny model
//   make-test-model full-size <folder> [options]    the published dimensions, 8-bit by default
//   make-test-model load <folder> [--float32] [--touch]  loads a folder through the real loader and
//                                                   reports the time taken and the peak memory
//
// Options: --seed N, --bf16, --q8, --float (no quantisation), --shards N

#include "tools/make-test-model/TestModelWriter.h"

#include "streaming_recognizer/NemotronASRModel.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

using namespace parlune::asr;

namespace {

int usage()
{
    std::fprintf(
        stderr,
        "usage: make-test-model fixtures|tiny|full-size|load <folder> [--seed N] [--bf16] [--q8] [--float] [--shards N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string mode = argv[1];
    const std::filesystem::path folder = argv[2];
    if (mode == "load") {
        bool wide = false, touch = false;
        for (int i = 3; i < argc; ++i) {
            wide = wide || std::string(argv[i]) == "--float32";
            touch = touch || std::string(argv[i]) == "--touch";
        }
        try {
            const auto start = std::chrono::steady_clock::now();
            auto model = NemotronASRModel::loadModel(folder, wide ? parlune::tensor::DType::float32
                                                                  : parlune::tensor::DType::bfloat16);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (touch) {
                // Reads every stored byte once, so that mapped weights count as resident, as they do
                // once a session has run through the whole model.
                unsigned long long sum = 0;
                for (const auto& [path, p] : model->parameters()) {
                    const auto* bytes = static_cast<const unsigned char*>(p.rawData());
                    for (std::size_t i = 0; i < p.nbytes(); i += 64)
                        sum += bytes[i];
                }
                std::printf("touched every parameter page (checksum %llu)\n", sum);
            }
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            std::printf("loaded %s: %zu parameters arrays, %lld blocks of width %lld, in %.2f s, peak RSS %.0f MiB\n",
                        folder.c_str(), model->parameters().size(),
                        static_cast<long long>(model->encoderConfig.nLayers),
                        static_cast<long long>(model->encoderConfig.dModel), seconds, usage.ru_maxrss / 1024.0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "make-test-model: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    testmodel::WriteOptions options;
    bool fullSize = mode == "full-size";
    if (fullSize) {
        options.floatType = parlune::tensor::DType::bfloat16;
        options.quantization = QuantizationSettings{64, 8, std::nullopt};
    }
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seed" && i + 1 < argc)
            options.seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--shards" && i + 1 < argc)
            options.shards = std::atoi(argv[++i]);
        else if (a == "--bf16")
            options.floatType = parlune::tensor::DType::bfloat16;
        else if (a == "--q8")
            options.quantization = QuantizationSettings{fullSize ? 64 : 32, 8, std::nullopt};
        else if (a == "--float")
            options.quantization.reset();
        else
            return usage();
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        if (mode == "fixtures")
            testmodel::writeFixtureSet(folder);
        else if (mode == "tiny")
            testmodel::writeModel(folder, testmodel::tinyConfig(), options);
        else if (fullSize)
            testmodel::writeModel(folder, testmodel::fullSizeConfig(), options);
        else
            return usage();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("wrote %s in %.1f s\n", folder.c_str(), seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make-test-model: %s\n", e.what());
        return 1;
    }
    return 0;
}
