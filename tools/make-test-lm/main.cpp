// make-test-lm FAMILY FOLDER [SEED]: writes a tiny seeded model folder (FAMILY gemma3 or qwen3_5).

#include "tools/make-test-lm/TestLanguageModels.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

// The exit status tells callers what went wrong: 2 for a wrong call (too few arguments or an
// unknown family), 1 for an exception thrown while writing, 0 for success.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s gemma3|qwen3_5 FOLDER [SEED]\n", argv[0]);
        return 2;
    }
    parlune::test_models::FixtureOptions options;
    // Without SEED the default from FixtureOptions stays. strtoull gives 0 for text that does not
    // begin with a number, so such an argument selects seed 0.
    if (argc > 3)
        options.seed = std::strtoull(argv[3], nullptr, 10);
    try {
        const std::string family = argv[1];
        if (family == "gemma3")
            parlune::test_models::writeTinyGemma3(argv[2], options);
        else if (family == "qwen3_5")
            parlune::test_models::writeTinyQwen35(argv[2], options);
        else {
            std::fprintf(stderr, "unknown family %s\n", argv[1]);
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make-test-lm: %s\n", e.what());
        return 1;
    }
    return 0;
}
