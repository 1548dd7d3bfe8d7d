#pragma once

// Where test fixtures live: files shipped beside the tests, and the cache of fetched fixtures
// (scripts/deps/*.sh) that is never committed.

#include <filesystem>
#include <optional>

namespace parlune::testing {

// PARLUNE_FIXTURES_DIR when set, else $XDG_CACHE_HOME/parlune-fixtures or ~/.cache/parlune-fixtures.
std::filesystem::path fetchedFixturesDirectory();

// `relative` inside the fetched fixtures, or nothing when it was not fetched on this machine (the test
// then skips and says which script fetches it).
std::optional<std::filesystem::path> fetchedFixture(const std::filesystem::path& relative);

} // namespace parlune::testing
