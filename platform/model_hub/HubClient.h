#pragma once

// A client of the model hub's HTTP API over libcurl: the file listing of a repository at a
// revision and a snapshot download into a destination folder through the hub cache.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Cancellation.h"
#include "platform/model_hub/HubCache.h"
#include "platform/model_hub/HubRepoId.h"

namespace parlune::hub {

struct HubClientConfiguration {
    std::string endpoint = "https://huggingface.co"; // no trailing slash
    std::optional<std::string> token;                // sent as a bearer token to the endpoint only

    // HF_ENDPOINT overrides the endpoint; HF_TOKEN, when set and not empty, is the token.
    static HubClientConfiguration fromEnvironment();
};

// One file of a repository as the hub lists it.
struct HubFile {
    std::string path; // relative to the repository root, checked safe
    std::int64_t size = 0;
    std::string gitBlobId;             // SHA-1 of the git blob ("blob <size>\0<bytes>")
    std::optional<std::string> sha256; // files kept in large-file storage carry their SHA-256

    // The name of the file's blob in the cache: the SHA-256 when known, else the git blob id.
    const std::string& etag() const { return sha256 ? *sha256 : gitBlobId; }
};

struct RepoListing {
    std::string commit; // the revision resolved to its commit hash
    std::vector<HubFile> files;
};

// Progress of a snapshot download in bytes. Reports only ever grow.
struct HubProgress {
    std::int64_t completedUnitCount = 0;
    std::int64_t totalUnitCount = 0;
    double fractionCompleted() const
    {
        return totalUnitCount > 0 ? double(completedUnitCount) / double(totalUnitCount) : 0.0;
    }
};

struct SnapshotOptions {
    std::vector<std::string> patterns; // fnmatch patterns on the repository path; empty: every file
    int maxConcurrentFiles = 8;
    // Called from a reporting thread of its own, never from a transfer: a slow handler delays only
    // later reports, never the download. Exceptions it throws are dropped.
    std::function<void(const HubProgress&)> progress;
    CancellationToken cancellation;
};

class HubClient {
public:
    explicit HubClient(HubCache cache,
                       HubClientConfiguration configuration = HubClientConfiguration::fromEnvironment());

    const HubCache& cache() const noexcept { return m_cache; }
    const HubClientConfiguration& configuration() const noexcept { return m_configuration; }

    // GET /api/models/{repo}/revision/{revision}?blobs=true. Throws HubError or CancelledError.
    RepoListing listFiles(const HubRepoId& repo, std::string_view revision,
                          const CancellationToken& cancellation = {}) const;

    // Downloads every listed file matching the patterns into the cache (verified against the size
    // and hash the hub lists, reusing blobs already cached), records the snapshot and, for a branch,
    // its ref, and places a real copy of each file at destination/<path>. Returns when every file
    // is in place; throws HubError, CancelledError, or std::filesystem errors of the destination.
    RepoListing snapshotDownload(const HubRepoId& repo, std::string_view revision,
                                 const std::filesystem::path& destination, const SnapshotOptions& options) const;

private:
    HubCache m_cache;
    HubClientConfiguration m_configuration;
};

} // namespace parlune::hub
