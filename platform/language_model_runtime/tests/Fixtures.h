/*
 * Writes a tiny model folder of either family for a test and deletes it when the test's object
 * goes away. The constructor picks an unused path and has the matching writer fill it; tests then
 * load from path() while the object lives.
 */
#pragma once

#include "tools/make-test-lm/TestLanguageModels.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace parlune::language_model::testing {

enum class Family { gemma3, qwen3_5 };

// Also serves as the name of parameterised tests, so it must keep to letters, digits and
// underscores.
inline std::string familyName(Family f)
{
    return f == Family::gemma3 ? "gemma3" : "qwen3_5";
}

// A fresh folder under the temporary directory, removed with the object.
class TempModel {
public:
    explicit TempModel(Family family, const test_models::FixtureOptions& options = {})
    {
        static std::atomic<int> counter{0};
        m_path = std::filesystem::temp_directory_path() / ("parlune-lm-" + std::to_string(::getpid()) + "-" +
                                                           std::to_string(counter++) + "-" + familyName(family));
        // A process id can come round again, so a folder left by an earlier run is cleared before
        // writing.
        std::filesystem::remove_all(m_path);
        if (family == Family::gemma3)
            test_models::writeTinyGemma3(m_path, options);
        else
            test_models::writeTinyQwen35(m_path, options);
    }
    ~TempModel() { std::filesystem::remove_all(m_path); }
    // Two owners of one path would each delete it, the first while the other still needs it.
    TempModel(const TempModel&) = delete;
    TempModel& operator=(const TempModel&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace parlune::language_model::testing
