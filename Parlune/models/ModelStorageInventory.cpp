/*
 * Measures disk use by first building a list of definitions, each a future entry with the paths
 * that belong to it, and then walking those paths. Every path is resolved before it is measured
 * and must lie within a scope of some definition, so links between entries are followed and links
 * out of them are not. Sizes are keyed by device and inode: a file reached from two entries counts
 * in both, but once in the total. Trouble on the way sets a partial flag and the walk goes on with
 * the next path; a cancellation ends it.
 */
#include "Parlune/models/ModelStorageInventory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "Parlune/models/ModelCache.h"
#include "Parlune/models/LocalTranslationModel.h"

namespace parlune::models {
namespace {

namespace fs = std::filesystem;

// A path that belongs to an entry, compared as text. Both sides must therefore be standardized,
// with no trailing slash.
struct Scope {
    std::string path; // standardized, links not resolved
    // False for a single file, where nothing but the exact path matches.
    bool isDirectory = true;

    bool contains(const std::string& candidate) const
    {
        if (candidate == path)
            return true;
        // The slash test keeps siblings apart: "/c/models--a" contains "/c/models--a/blobs" but
        // not "/c/models--ab", although both begin with the same text.
        return isDirectory && candidate.size() > path.size() && candidate.compare(0, path.size(), path) == 0 &&
               candidate[path.size()] == '/';
    }
};

// What is known of an entry before measuring. The roots need not exist on disk.
struct Definition {
    std::string id;
    std::string title;
    std::string purpose;
    std::int64_t estimate = 0;
    std::vector<Scope> roots;
    // Set when the search for the roots was itself incomplete; it is merged with the flag from the
    // measurement.
    bool isPartial = false;
};

// Tells files apart regardless of their names, so hard links and different paths to one file
// compare equal.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Mixes both numbers into one value. Collisions cost time but not correctness, since equality
// compares device and inode.
struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& id) const noexcept
    {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode) * 1000003u ^
                                          static_cast<std::uint64_t>(id.device));
    }
};

using SizeMap = std::unordered_map<FileIdentity, std::int64_t, FileIdentityHash>;

// Works on the text alone and never touches the disk. lexically_normal keeps a trailing slash, so
// "/a/b/../c/" first becomes "/a/c/" and the loop makes it "/a/c"; the size test leaves "/" as it
// is.
std::string standardized(const fs::path& path)
{
    auto text = fs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Resolves every link of the longest prefix that exists and keeps the rest as it is, so that a
// dangling or looping link stays a link for lstat to report.
std::string resolved(const std::string& path)
{
    fs::path remaining;
    fs::path current = path;
    while (!current.empty()) {
        char buffer[PATH_MAX];
        // realpath fails when any component is missing, so the last name moves to remaining and
        // the parent is tried. With "/c" present and "/c/x" absent, "/c/x/y" fails, "/c/x" fails,
        // "/c" resolves, and "x/y" is appended to the result.
        if (::realpath(current.c_str(), buffer) != nullptr)
            return standardized(remaining.empty() ? fs::path(buffer) : fs::path(buffer) / remaining);
        // The root is its own parent, so without this stop the loop would never end. A relative
        // path ends it by running empty.
        if (!current.has_relative_path())
            break;
        remaining = remaining.empty() ? current.filename() : current.filename() / remaining;
        current = current.parent_path();
    }
    return standardized(path);
}

bool inAnyScope(const std::vector<Scope>& scopes, const std::string& path)
{
    return std::any_of(scopes.begin(), scopes.end(), [&](const Scope& s) { return s.contains(path); });
}

// Lists the names of a folder's direct entries, hidden ones included. Returns errno on failure.
int listFolder(const std::string& folder, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(folder.c_str());
    // Zero means success to the callers, so a failed open must never return it.
    if (dir == nullptr)
        return errno != 0 ? errno : EIO;
    // readdir returns null both at the end and on failure, and errno alone tells the two apart. It
    // is cleared before each call because the work on a name may also set it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno. Names read before a failure stay in the
    // list.
    const int error = errno;
    ::closedir(dir);
    return error;
}

// Finds the entries of a folder whose names start with the prefix. The second member is true when
// the list may be incomplete.
std::pair<std::vector<Scope>, bool> stagingScopes(const fs::path& folder, const std::string& prefix,
                                                  const CancellationToken& cancellation)
{
    if (cancellation.isCancelled())
        return {{}, true};
    const auto plain = standardized(folder);
    // A staging folder that is, or lies under, a link is not followed.
    if (resolved(plain) != plain)
        return {{}, true};
    std::vector<std::string> names;
    // A folder that does not exist simply holds no staging data; any other error makes the result
    // partial.
    if (const int error = listFolder(plain, names); error != 0)
        return {{}, error != ENOENT};
    std::vector<Scope> scopes;
    for (const auto& name : names) {
        if (name.starts_with(prefix))
            scopes.push_back(Scope{standardized(fs::path(plain) / name), true});
    }
    return {scopes, false};
}

// Walks the roots depth first with an explicit stack and returns each regular file once with its
// size. The second member is true when something could not be measured.
std::pair<SizeMap, bool> measureRoots(const std::vector<Scope>& roots, const std::vector<Scope>& allScopes,
                                      const CancellationToken& cancellation)
{
    SizeMap sizes;
    bool partial = false;
    std::set<std::pair<dev_t, ino_t>> visited;
    // Kept to tell a root that is absent from an entry that vanished during the walk.
    std::set<std::string> rootPaths;
    std::vector<std::string> stack;
    for (const auto& root : roots) {
        rootPaths.insert(root.path);
        stack.push_back(root.path);
    }
    while (!stack.empty()) {
        if (cancellation.isCancelled()) {
            partial = true;
            break;
        }
        const auto u = std::move(stack.back());
        stack.pop_back();
        // From here on the resolved path is used for the scope test, for lstat and for the
        // children; the original path matters only for the question whether it was a root.
        const auto r = resolved(u);
        // A link that leads outside every known folder is not followed.
        if (!inAnyScope(allScopes, r)) {
            partial = true;
            continue;
        }
        struct stat st {};
        if (::lstat(r.c_str(), &st) != 0) {
            // A missing root means the model was not downloaded, which is a complete answer of
            // zero bytes. A listed entry that has disappeared, or any other error, leaves a gap.
            if (!(errno == ENOENT && rootPaths.contains(u)))
                partial = true;
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            // emplace keeps the first record, so a snapshot link and the blob it points to, both
            // resolved to one inode, add the size once.
            sizes.emplace(FileIdentity{st.st_dev, st.st_ino}, std::max<std::int64_t>(st.st_size, 0));
        } else if (S_ISDIR(st.st_mode)) {
            // Stops a folder from being walked twice, which also ends cycles made by links.
            if (!visited.insert({st.st_dev, st.st_ino}).second)
                continue;
            std::vector<std::string> names;
            // The names read before the failure are still measured, so the sum stays a lower
            // bound.
            if (listFolder(r, names) != 0)
                partial = true;
            for (const auto& name : names)
                stack.push_back(r + "/" + name);
        } else if (S_ISLNK(st.st_mode)) {
            partial = true; // dangling or looping
        }
    }
    return {sizes, partial};
}

// For "org/name" the scopes under the cache are "parlune/org_name", "models--org--name", and the
// latter name again below ".metadata" and ".locks".
std::vector<Scope> repositoryScopes(const std::string& c, const std::string& repository)
{
    auto underscored = repository;
    std::replace(underscored.begin(), underscored.end(), '/', '_');
    std::string dashed;
    for (char ch : repository)
        dashed += ch == '/' ? std::string("--") : std::string(1, ch);
    return {
        Scope{standardized(fs::path(c) / "parlune" / underscored), true},
        Scope{standardized(fs::path(c) / ("models--" + dashed)), true},
        Scope{standardized(fs::path(c) / ".metadata" / ("models--" + dashed)), true},
        Scope{standardized(fs::path(c) / ".locks" / ("models--" + dashed)), true},
    };
}

std::vector<Scope> previousWhisperScopes(const std::string& l, const std::string& size)
{
    return {
        Scope{standardized(fs::path(l) / ("ggml-" + size + ".bin")), false},
        Scope{standardized(fs::path(l) / ("ggml-" + size + "-encoder.mlmodelc")), true},
        Scope{standardized(fs::path(l) / ("ggml-" + size + "-encoder.mlmodelc.zip")), false},
    };
}

} // namespace

ModelStorageInventory::Snapshot ModelStorageInventory::makeSnapshot(const fs::path& cacheRoot,
                                                                    const fs::path& legacyModelsFolder,
                                                                    const CancellationToken& cancellation)
{
    // Both bases are resolved first because the walk compares resolved paths with the scopes. If
    // the cache lay behind a link and kept its unresolved name, its files would fall outside every
    // scope and go uncounted.
    const auto c = resolved(standardized(fs::absolute(cacheRoot)));
    const auto l = resolved(standardized(fs::absolute(legacyModelsFolder)));

    using Model = ModelCache::Model;
    std::vector<Definition> definitions;
    const auto addModel = [&](std::string id, std::string title, std::string purpose, const Model& model) {
        definitions.push_back({std::move(id), std::move(title), std::move(purpose), model.estimatedDownloadBytes(),
                               repositoryScopes(c, model.repositoryID()), false});
    };
    addModel("speech", "Nemotron 3.5 ASR · 0.6B · 8-bit", "Local streaming transcription", Model::speech());
    addModel("speakers", "Sortformer v2.1 · FP16", "Optional speaker labels", Model::speakers());
    for (const auto size : {LocalTranslationModel::compact4B, LocalTranslationModel::quality12B}) {
        const std::string sizeTitle = size == LocalTranslationModel::compact4B ? "4B" : "12B";
        addModel("translation-" + std::string(toString(size)), "TranslateGemma · " + sizeTitle + " · 4-bit",
                 "Local text translation", Model::translation(size));
    }
    // This model is not taken from ModelCache::Model; its estimate and repository are given here.
    definitions.push_back({"notes", "Qwen3.5 · 4B · 4-bit", "Local meeting notes and context", 3100000000,
                           repositoryScopes(c, "mlx-community/Qwen3.5-4B-MLX-4bit"), false});

    Definition whisper{"previous-whisper",
                       "Previous Whisper downloads",
                       "Unused by Parlune; existing files are preserved",
                       0,
                       {},
                       false};
    // Four sizes with three paths each give this entry twelve roots.
    for (const char* size : {"tiny", "base", "small", "medium"}) {
        for (auto& scope : previousWhisperScopes(l, size))
            whisper.roots.push_back(std::move(scope));
    }
    definitions.push_back(std::move(whisper));

    auto [preparing, preparingPartial] = stagingScopes(fs::path(c) / "parlune", ".preparing-", cancellation);
    auto [coreml, coremlPartial] = stagingScopes(l, ".coreml-", cancellation);
    preparing.insert(preparing.end(), coreml.begin(), coreml.end());
    const bool stagingPartial = preparingPartial || coremlPartial;
    // An unreadable staging folder yields an entry even without roots, so that the partial flag
    // has a place to show.
    if (!preparing.empty() || stagingPartial) {
        definitions.push_back({"temporary-downloads", "Temporary model downloads",
                               "Preparation and CoreML extraction files", 0, std::move(preparing), stagingPartial});
    }

    // Gathered after the last definition is added and before the first measurement, since a link
    // in one entry may lead into the folder of any other.
    std::vector<Scope> allScopes;
    for (const auto& definition : definitions)
        allScopes.insert(allScopes.end(), definition.roots.begin(), definition.roots.end());

    Snapshot snapshot;
    SizeMap global;
    for (const auto& definition : definitions) {
        auto [sizes, partial] = measureRoots(definition.roots, allScopes, cancellation);
        Entry entry{definition.id,
                    definition.title,
                    definition.purpose,
                    definition.estimate,
                    0,
                    partial || definition.isPartial};
        for (const auto& [identity, size] : sizes) {
            entry.storedBytes += size;
            // A file of 10 bytes reached from two entries adds 10 to each storedBytes but is
            // inserted here once, so the total grows by 10.
            global.emplace(identity, size);
        }
        snapshot.isPartialMeasurement = snapshot.isPartialMeasurement || entry.isPartialMeasurement;
        // Leaves out the old downloads when there are none. An incomplete measurement keeps the
        // entry, because zero bytes is then no proof of absence.
        if (entry.id == "previous-whisper" && entry.storedBytes <= 0 && !entry.isPartialMeasurement)
            continue;
        snapshot.entries.push_back(std::move(entry));
    }
    for (const auto& [identity, size] : global)
        snapshot.totalBytes += size;
    return snapshot;
}

} // namespace parlune::models
