/*
 * Works out where a repository's files lie in the local hub cache, from environment variables and
 * the directory tree alone. A lookup goes from revision to commit hash, through a file under refs
 * unless the revision already is a hash, and from there to a path under snapshots. Unsafe,
 * unrecorded or absent input gives an empty optional.
 */
#include "platform/model_hub/HubCache.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/Paths.h"
#include "platform/model_hub/HubPath.h"

namespace parlune::hub {
namespace {

std::optional<std::string> nonEmptyEnvironment(const char* name)
{
    // A variable set to an empty string counts as unset, so the next fallback is tried.
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

} // namespace

HubCache HubCache::defaultCache()
{
    if (auto hubCache = nonEmptyEnvironment("HF_HUB_CACHE"))
        return HubCache(std::filesystem::path(*hubCache));
    if (auto home = nonEmptyEnvironment("HF_HOME"))
        return HubCache(std::filesystem::path(*home) / "hub");
    return HubCache(paths::cacheHome() / "huggingface" / "hub");
}

std::filesystem::path HubCache::repoFolder(const HubRepoId& repo) const
{
    return m_directory / repo.cacheFolderName();
}

std::optional<std::string> HubCache::resolveRevision(const HubRepoId& repo, std::string_view revision) const
{
    if (isCommitHash(revision))
        return std::string(revision);
    if (!isSafeRevision(revision))
        return std::nullopt;
    std::ifstream in(repoFolder(repo) / "refs" / std::string(revision), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string commit;
    std::getline(in, commit);
    // getline keeps a carriage return and trailing blanks, which would make the hash check fail.
    while (!commit.empty() && (commit.back() == '\r' || commit.back() == ' ' || commit.back() == '\t'))
        commit.pop_back();
    if (!isCommitHash(commit))
        return std::nullopt;
    return commit;
}

std::optional<std::filesystem::path> HubCache::cachedFile(const HubRepoId& repo, std::string_view revision,
                                                          std::string_view path) const
{
    // Checked before the join, since the path is appended to the snapshot folder as it stands.
    if (!isSafeRelativePath(path))
        return std::nullopt;
    const auto commit = resolveRevision(repo, revision);
    if (!commit)
        return std::nullopt;
    auto file = repoFolder(repo) / "snapshots" / *commit / std::filesystem::path(std::string(path));
    std::error_code ec;
    // is_regular_file follows the snapshot link, so a link whose blob is gone does not count.
    if (!std::filesystem::is_regular_file(file, ec))
        return std::nullopt;
    return file;
}

} // namespace parlune::hub
