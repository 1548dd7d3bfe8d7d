#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlune::hub {

// A model repository on the hub: "namespace/name". Both parts use the hub's alphabet (letters,
// digits, '-', '_', '.'), do not start or end with '-' or '.', and contain neither "--" nor "..",
// so that the cache folder name "models--namespace--name" maps back to exactly one repository.
struct HubRepoId {
    std::string owner;
    std::string name;

    static std::optional<HubRepoId> parse(std::string_view text);

    std::string text() const { return owner + "/" + name; }
    // The repository's folder name in the hub cache.
    std::string cacheFolderName() const { return "models--" + owner + "--" + name; }

    friend bool operator==(const HubRepoId&, const HubRepoId&) = default;
};

// A revision is a 40-character lower-case hexadecimal commit, or a branch or tag name.
bool isCommitHash(std::string_view revision);
// Branch or tag names usable as a path below the cache's refs folder (e.g. "main", "refs/pr/1").
bool isSafeRevision(std::string_view revision);

} // namespace parlune::hub
