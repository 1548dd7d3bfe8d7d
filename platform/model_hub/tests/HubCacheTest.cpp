/*
 * Exercises path and revision lookup in an on-disk model cache, without network access, by
 * building the folder layout by hand and asking HubCache what it finds. A lookup goes from branch
 * name through a refs file to a commit, then to a snapshot entry that links to a blob. Each test
 * gets its own temporary root, so the order of steps matters only within a test. The last test
 * covers the helper that prepares destination paths.
 */
#include "platform/model_hub/HubCache.h"
#include "platform/model_hub/HubError.h"
#include "platform/model_hub/HubPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace parlune::hub;

namespace {

// Forty lowercase hex digits, the full form that counts as a commit; a shorter string would be
// looked up as a branch.
const char* commit = "0123456789abcdef0123456789abcdef01234567";

class HubCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id plus test name keeps parallel test processes out of each other's folders.
        root = fs::temp_directory_path() / ("hub-cache-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // The temporary stream closes at the end of its statement, so the text is on disk when this
    // returns.
    void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    fs::path root;
    HubRepoId repo{"owner", "model"};
};

} // namespace

TEST_F(HubCacheTest, BranchResolvesThroughRefsAndCommitStaysAsItIs)
{
    HubCache cache(root);
    // The cache is still empty here, which shows that a full commit needs no refs file.
    EXPECT_EQ(cache.resolveRevision(repo, commit), commit);
    EXPECT_FALSE(cache.resolveRevision(repo, "main"));
    // The trailing newline must be stripped, or the result would not equal the bare commit.
    write(root / "models--owner--model/refs/main", std::string(commit) + "\n");
    EXPECT_EQ(cache.resolveRevision(repo, "main"), commit);
    write(root / "models--owner--model/refs/broken", "not a commit");
    EXPECT_FALSE(cache.resolveRevision(repo, "broken"));
    // From the refs folder this path leads back to refs/main, which exists and holds a valid
    // commit, so only a check of the name itself can refuse it.
    EXPECT_FALSE(cache.resolveRevision(repo, "../refs/main"));
}

TEST_F(HubCacheTest, CachedFileOnlyWhenItsSnapshotEntryReachesABlob)
{
    HubCache cache(root);
    const auto snapshot = root / "models--owner--model/snapshots" / commit;
    write(root / "models--owner--model/refs/main", commit);
    fs::create_directories(snapshot);
    EXPECT_FALSE(cache.cachedFile(repo, "main", "config.json"));

    // A relative link target counts from the folder holding the link: two levels up from
    // snapshots/<commit> is the repository folder, and blobs/abc lies below that.
    fs::create_symlink("../../blobs/abc", snapshot / "config.json");
    EXPECT_FALSE(cache.cachedFile(repo, "main", "config.json")) << "a dangling snapshot link is not a cached file";

    write(root / "models--owner--model/blobs/abc", "{}");
    // The answer is the snapshot path, not the blob it links to, so callers keep the file's real
    // name.
    EXPECT_EQ(cache.cachedFile(repo, "main", "config.json"), snapshot / "config.json");
    EXPECT_EQ(cache.cachedFile(repo, commit, "config.json"), snapshot / "config.json");
    EXPECT_FALSE(cache.cachedFile(repo, "other-branch", "config.json"));
    EXPECT_FALSE(cache.cachedFile(repo, "main", "../../refs/main"));
}

TEST_F(HubCacheTest, DefaultCacheFollowsTheEnvironmentInOrder)
{
    const auto restore = [](const char* name, const char* old) {
        if (old)
            ::setenv(name, old, 1);
        else
            ::unsetenv(name);
    };
    const char* oldHubCache = std::getenv("HF_HUB_CACHE");
    const char* oldHome = std::getenv("HF_HOME");
    const char* oldXdg = std::getenv("XDG_CACHE_HOME");
    // Values are copied because later setenv calls may invalidate what getenv returned; afterwards
    // the old pointers serve only to tell unset from set.
    const std::string savedHubCache = oldHubCache ? oldHubCache : "";
    const std::string savedHome = oldHome ? oldHome : "";
    const std::string savedXdg = oldXdg ? oldXdg : "";

    ::unsetenv("HF_HUB_CACHE");
    ::unsetenv("HF_HOME");
    ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
    // Variables are added from weakest to strongest, so each new one must override those already
    // set. The suffix shrinks too: huggingface/hub, then hub, then nothing.
    EXPECT_EQ(HubCache::defaultCache().directory(), fs::path("/x/cache/huggingface/hub"));
    ::setenv("HF_HOME", "/x/home", 1);
    EXPECT_EQ(HubCache::defaultCache().directory(), fs::path("/x/home/hub"));
    ::setenv("HF_HUB_CACHE", "/x/hubcache", 1);
    EXPECT_EQ(HubCache::defaultCache().directory(), fs::path("/x/hubcache"));

    restore("HF_HUB_CACHE", oldHubCache ? savedHubCache.c_str() : nullptr);
    restore("HF_HOME", oldHome ? savedHome.c_str() : nullptr);
    restore("XDG_CACHE_HOME", oldXdg ? savedXdg.c_str() : nullptr);
}

TEST_F(HubCacheTest, PreparedPathsRefuseLinksBelowTheRoot)
{
    fs::create_directories(root / "dest");
    fs::create_directories(root / "elsewhere");
    // The link's target is inside the same temporary root, yet it must still be refused, because
    // it leaves dest.
    fs::create_directory_symlink(root / "elsewhere", root / "dest/linked");
    EXPECT_THROW(prepareSafeFilePath(root / "dest", "linked/file.json"), HubError);
    EXPECT_THROW(prepareSafeFilePath(root / "dest", "../file.json"), HubError);
    EXPECT_EQ(prepareSafeFilePath(root / "dest", "new/folder/file.json"), root / "dest/new/folder/file.json");
    EXPECT_TRUE(fs::is_directory(root / "dest/new/folder"));
}
