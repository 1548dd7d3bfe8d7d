/*
 * Finds the tokenizer folder under the directory named by PARLUNE_FIXTURES_DIR and gives tests a
 * guard to run before they load it. The guard macro asks the presence check, which builds on the
 * folder path, so the environment is read afresh at each use.
 */
#pragma once

// The real Gemma 3 tokenizer from the fixture cache (scripts/deps/tokenizer.sh). A missing fixture
// fails the test in CI (CI=true) and skips it elsewhere.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace parlune::speech::fixtures {

inline std::filesystem::path gemmaTokenizerFolder()
{
    // With the variable unset the result is a relative path, looked up from the working directory.
    const char* dir = std::getenv("PARLUNE_FIXTURES_DIR");
    return std::filesystem::path(dir ? dir : "") / "tokenizer-gemma3-3.7.2";
}

inline bool gemmaTokenizerPresent()
{
    return std::filesystem::exists(gemmaTokenizerFolder() / "tokenizer.json");
}

} // namespace parlune::speech::fixtures

// Use it directly in a test body: FAIL and GTEST_SKIP return from the enclosing function, so
// inside a helper they would end only the helper. CI must be exactly "true"; a value such as "1"
// skips.
#define REQUIRE_GEMMA_TOKENIZER()                                                                                      \
    do {                                                                                                               \
        if (!parlune::speech::fixtures::gemmaTokenizerPresent()) {                                                     \
            const char* ci = std::getenv("CI");                                                                        \
            if (ci && std::string(ci) == "true")                                                                       \
                FAIL() << "tokenizer fixture missing at " << parlune::speech::fixtures::gemmaTokenizerFolder();        \
            GTEST_SKIP() << "tokenizer fixture missing at " << parlune::speech::fixtures::gemmaTokenizerFolder();      \
        }                                                                                                              \
    } while (false)
