/*
 * Checks how requirements list and compare models, and which folders ModelCache accepts as a
 * complete copy. The fixture writes a model's files into a temporary cache, either in the
 * application's own layout or as a hub snapshot of links. The tests then change one condition,
 * such as the revision, the recorded ref or the set of required models, and look at the folder
 * that comes back.
 */
#include "Parlune/models/ModelCache.h"
#include "Parlune/models/tests/ModelFixtures.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>
#include <unordered_set>

namespace fs = std::filesystem;
using namespace parlune::models;
using namespace parlune::models::fixtures;
using Model = ModelCache::Model;
using parlune::hub::HubCache;

namespace {

// Forty hexadecimal digits, the form of a full commit id, and different from the revision expected
// in the own layout test below.
const std::string someCommit = "abcdefabcdefabcdefabcdefabcdefabcdefabcd";

class ModelCacheTest : public ::testing::Test {
protected:
    // Each call makes a new HubCache over the same folder, so files written between two calls are
    // there for the second.
    HubCache cache() const { return HubCache(temp.path()); }

    // Without a revision the files go where ownLayoutFolder points. With one, the last path
    // component is exchanged, which gives a full set of files under another revision.
    fs::path installOwn(const Model& model, const std::string& revision = {})
    {
        auto folder = ModelCache::ownLayoutFolder(model, cache());
        if (!revision.empty())
            folder = folder.parent_path() / revision;
        writeFiles(folder, modelFiles(model));
        return folder;
    }

    // The hub cache's layout: blobs, a snapshot of links, and optionally the branch's ref.
    fs::path installSnapshot(const Model& model, const std::string& commit, bool recordBranch)
    {
        const auto repoFolder = temp.path() / ("models--" + [&] {
                                    // A copy, because replace changes the string in place.
                                    // "org/name" becomes "org--name".
                                    auto id = model.repositoryID();
                                    return id.replace(id.find('/'), 1, "--");
                                }());
        const auto snapshot = repoFolder / "snapshots" / commit;
        int n = 0;
        for (const auto& [name, contents] : modelFiles(model)) {
            const auto blob = "blob" + std::to_string(n++);
            writeFiles(repoFolder / "blobs", {{blob, contents}});
            fs::create_directories(snapshot);
            // The link target is relative to the snapshot folder: two steps up from
            // "snapshots/<commit>" is the repository folder, where "blobs" lies.
            fs::create_symlink("../../blobs/" + blob, snapshot / name);
        }
        // Without this file the snapshot is complete, but nothing says that the main branch points
        // to its commit.
        if (recordBranch)
            writeFiles(repoFolder / "refs", {{"main", commit}});
        return snapshot;
    }

    TemporaryFolder temp;
};

} // namespace

TEST(ModelRequirements, ListModelsInFixedOrderAndCompareAllFields)
{
    // Everything is required, so the list shows the full order: speech, speakers, translation.
    const ModelRequirements all{true, true, true, LocalTranslationModel::quality12B};
    EXPECT_EQ(all.models(), (std::vector<Model>{Model::speech(), Model::speakers(),
                                                Model::translation(LocalTranslationModel::quality12B)}));
    EXPECT_TRUE((ModelRequirements{}.models().empty()));
    EXPECT_EQ((ModelRequirements{false, false, true, LocalTranslationModel::compact4B}.models()),
              std::vector<Model>{Model::translation(LocalTranslationModel::compact4B)});

    // The two values differ in the translation size alone, and neither asks for translation.
    const ModelRequirements a{true, false, false, LocalTranslationModel::compact4B};
    const ModelRequirements b{true, false, false, LocalTranslationModel::quality12B};
    EXPECT_NE(a, b) << "the translation size counts even when translation is not required";
    std::unordered_set<ModelRequirements> set{a, b};
    EXPECT_EQ(set.size(), 2u);

    EXPECT_NE(Model::translation(LocalTranslationModel::compact4B),
              Model::translation(LocalTranslationModel::quality12B));
    // Three insertions, two of them equal, must leave two elements; this needs equal models to
    // have equal hashes.
    std::unordered_set<Model> models{Model::speech(), Model::speech(),
                                     Model::translation(LocalTranslationModel::compact4B)};
    EXPECT_EQ(models.size(), 2u);
    EXPECT_EQ(translationModelFromString("quality12B"), LocalTranslationModel::quality12B);
    EXPECT_EQ(toString(LocalTranslationModel::compact4B), "compact4B");
    // Names are matched with their case, so a capital first letter gives no value.
    EXPECT_FALSE(translationModelFromString("Compact4B"));
}

TEST(ModelRequirements, ThePreferenceStoresTranslationSizeIsTheCataloguesOwn)
{
    // Every size the preference store offers goes into the catalogue unconverted and names its own
    // repository there; the stored names read back through either side.
    static_assert(std::is_same_v<parlune::models::LocalTranslationModel, parlune::LocalTranslationModel>);
    std::set<std::string> repositories;
    for (const parlune::LocalTranslationModel size : parlune::allCases<parlune::LocalTranslationModel>()) {
        const Model model = Model::translation(size);
        EXPECT_EQ(model.translationModel, size);
        repositories.insert(model.repositoryID());
        EXPECT_EQ(translationModelFromString(parlune::rawValue(size)), size);
    }
    // Two sizes sharing a repository would shrink the set to one. Adding a size with its own
    // repository makes the count three, and this number must then change too.
    EXPECT_EQ(repositories.size(), 2u);
}

TEST_F(ModelCacheTest, OwnLayoutIsFoundOnlyAtTheCatalogueRevision)
{
    const auto translation = Model::translation(LocalTranslationModel::compact4B);
    // The path is written out in full to pin the layout: "parlune", the repository id with its
    // slash as an underscore, then the revision.
    EXPECT_EQ(ModelCache::ownLayoutFolder(translation, cache()),
              temp.path() / "parlune/mlx-community_translategemma-4b-it-4bit/5788ec08c047f3f2e17808101b8d9566ac930d58");
    // The files are the same as in the accepted copy further down, so the folder's revision is the
    // one reason to refuse it.
    installOwn(translation, someCommit);
    EXPECT_FALSE(ModelCache::cachedDirectory(translation, cache())) << "an older revision is not the pinned one";
    const auto folder = installOwn(translation);
    EXPECT_EQ(ModelCache::cachedDirectory(translation, cache()), folder);
}

TEST_F(ModelCacheTest, HubSnapshotOfABranchNeedsItsRecordedRef)
{
    const auto snapshot = installSnapshot(Model::speech(), someCommit, false);
    EXPECT_FALSE(ModelCache::cachedDirectory(Model::speech(), cache()));
    // Two parents up from the snapshot is the repository folder. Adding the ref is the only change
    // between the refusal above and the match below.
    writeFiles(snapshot.parent_path().parent_path() / "refs", {{"main", someCommit}});
    EXPECT_EQ(ModelCache::cachedDirectory(Model::speech(), cache()), snapshot);
}

TEST_F(ModelCacheTest, InvalidOwnCopyFallsBackToTheHubSnapshot)
{
    const auto own = installOwn(Model::speakers());
    // The own copy stays in place with a configuration that names another model type, so the
    // lookup has to pass over it to reach the snapshot.
    writeFiles(own, {{"config.json", R"({"model_type":"other"})"}});
    const auto snapshot = installSnapshot(Model::speakers(), someCommit, true);
    EXPECT_EQ(ModelCache::cachedDirectory(Model::speakers(), cache()), snapshot);
}

TEST_F(ModelCacheTest, ResolveNeedsEveryRequiredModel)
{
    installOwn(Model::speakers());
    installOwn(Model::translation(LocalTranslationModel::compact4B));
    // Speech is the one model not installed, and its absence gives no result at all instead of a
    // record with two folders.
    EXPECT_FALSE(CachedModelDirectories::resolve({true, true, true, LocalTranslationModel::compact4B}, cache()));

    // The speakers model is on disk as well, but it was not asked for and its field must stay
    // empty.
    const auto onlyTranslation =
        CachedModelDirectories::resolve({false, false, true, LocalTranslationModel::compact4B}, cache());
    ASSERT_TRUE(onlyTranslation);
    EXPECT_FALSE(onlyTranslation->speech);
    EXPECT_FALSE(onlyTranslation->speakers);
    EXPECT_EQ(onlyTranslation->translation,
              ModelCache::ownLayoutFolder(Model::translation(LocalTranslationModel::compact4B), cache()));
    // The installed smaller translation model does not stand in for the larger one.
    EXPECT_FALSE(CachedModelDirectories::resolve({false, false, true, LocalTranslationModel::quality12B}, cache()));

    const auto nothing = CachedModelDirectories::resolve({}, cache());
    ASSERT_TRUE(nothing) << "nothing required is an empty record, not a missing one";
    EXPECT_EQ(*nothing, CachedModelDirectories{});
}
