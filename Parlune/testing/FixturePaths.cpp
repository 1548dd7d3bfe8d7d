/*
 * Resolves the fixture cache directory from the environment at each call and looks files up in it.
 */
#include "Parlune/testing/FixturePaths.h"

#include <cstdlib>

namespace parlune::testing {

std::filesystem::path fetchedFixturesDirectory()
{
    // An empty variable counts as unset and falls through to the next choice.
    if (const char* dir = std::getenv("PARLUNE_FIXTURES_DIR"); dir && *dir)
        return dir;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
        return std::filesystem::path(cache) / "parlune-fixtures";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/tmp") / ".cache" / "parlune-fixtures";
}

std::optional<std::filesystem::path> fetchedFixture(const std::filesystem::path& relative)
{
    std::filesystem::path path = fetchedFixturesDirectory() / relative;
    // With an error_code, a path that cannot be examined gives nothing instead of an exception.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return std::nullopt;
    return path;
}

} // namespace parlune::testing
