#pragma once

// The hub's standard cache layout:
//   <cache>/models--owner--name/blobs/<etag>            file contents, named by their hash
//   <cache>/models--owner--name/snapshots/<commit>/<path>  relative links into blobs
//   <cache>/models--owner--name/refs/<branch>          the commit the branch pointed at

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/model_hub/HubRepoId.h"

namespace parlune::hub {

class HubCache {
public:
    explicit HubCache(std::filesystem::path directory) : m_directory(std::move(directory)) {}

    // HF_HUB_CACHE, else HF_HOME/hub, else the XDG cache home's huggingface/hub (the places other
    // hub clients use, so downloads are shared with them).
    static HubCache defaultCache();

    const std::filesystem::path& directory() const noexcept { return m_directory; }
    std::filesystem::path repoFolder(const HubRepoId& repo) const;

    // A commit hash stays as it is; a branch name is looked up in the repository's refs.
    // Absent when the branch is not recorded or the record is not a commit hash.
    std::optional<std::string> resolveRevision(const HubRepoId& repo, std::string_view revision) const;

    // The cached location of one file of the repository at a revision, only when the file is
    // present (a snapshot entry whose target exists). Never touches the network.
    std::optional<std::filesystem::path> cachedFile(const HubRepoId& repo, std::string_view revision,
                                                    std::string_view path) const;

private:
    std::filesystem::path m_directory;
};

} // namespace parlune::hub
